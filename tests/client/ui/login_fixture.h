// tests/client/ui/login_fixture.h: a login window under a stand-in main window on the
// headless backend (which takes the submitted addresses and closes the login window when it
// is destroyed, as the client's does), with the log lines kept by level.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/ui/login_window.h"
#include "shared/misc/log_output.h"
#include "shared/timer/timer.h"
#include "tests/client/call/klav_service_stub.h"

namespace login_test {

struct Line {
  int32_t level;
  std::string text;
};
inline std::mutex lines_mutex;
inline std::vector<Line> lines;
inline int keep_line(void*, int32_t, int32_t level, int64_t, const char* text) {
  std::lock_guard lock(lines_mutex);
  lines.push_back({level, text});
  return 0;
}
// keep_line on the log output and the timer thread, once per program: a sink cannot be taken
// away again, and a second keep_line would keep every line twice.
inline bool keep_lines_once() {
  static const bool started = [] {
    log_output_add_sink(keep_line, nullptr, 0);
    return timer_init() == 0;
  }();
  return started;
}
inline std::vector<std::string> lines_at(int32_t level) {
  std::lock_guard lock(lines_mutex);
  std::vector<std::string> found;
  for (const Line& line : lines)
    if (line.level == level) found.push_back(line.text);
  return found;
}

// The main window's part: it takes the submitted addresses and, when destroyed, closes the
// login window as the client's main window does.
struct Parent {
  std::vector<std::string> addresses;
  bool destroyed = false;
  platform_window* login = nullptr;
};
inline Parent* parent_record = nullptr;

inline intptr_t parent_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  if (message == CM_CALL_ADDRESS && parent_record)
    parent_record->addresses.emplace_back(reinterpret_cast<const char*>(lparam));
  if (message == platform_wm_destroy && parent_record) {
    parent_record->destroyed = true;
    destroy_login_window(parent_record->login);
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

// The main window's stand-in (of `parent_class`, whose procedure is parent_procedure) and its
// login window where the client puts it, recorded in `parent`; false when either could not
// be made.
inline bool make_login_windows(const platform_window_class& parent_class, Parent* parent,
                               platform_window** main, platform_window** login) {
  *parent = Parent{};
  parent_record = parent;
  *main = platform_window_create_with(&parent_class, platform_window_kind::top_level, nullptr,
                                      {0, 0, 832, 694}, "main", nullptr);
  if (*main == nullptr) return false;
  *login = create_login_window(*main, 8, 38, 800, 600);
  if (*login == nullptr) return false;
  parent->login = *login;
  return true;
}

class LoginWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    klav_stub::install();
    ASSERT_TRUE(keep_lines_once());
  }
  void SetUp() override {
    if (platform_window_backend() != platform_backend::headless)
      ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    ASSERT_GE(app_log_init_category(), 0);  // another suite of the program may have reset it
    {
      std::lock_guard lock(lines_mutex);
      lines.clear();
    }
    static const platform_window_class kParent{"LoginParent", parent_procedure, 0};
    ASSERT_TRUE(make_login_windows(kParent, &parent_, &main_, &login_));
  }
  void TearDown() override {
    if (!parent_.destroyed) platform_window_destroy(main_);
    parent_record = nullptr;
  }
  void set_state(uint32_t state, const char* status = nullptr) {
    platform_window_send(login_, CM_SET_STATE, state, reinterpret_cast<intptr_t>(status));
  }
  void type(const std::string& text) {
    platform_window* edit = nullptr;
    for (platform_window* child : platform_window_children(login_))
      if (platform_window_id(child) == login_address_edit_id) edit = child;
    ASSERT_NE(edit, nullptr);
    for (char c : text) platform_window_send(edit, platform_wm_char, uint8_t(c), 0);
  }
  void click() {
    platform_window_send(login_, platform_wm_command, uintptr_t(login_button_id), 0);
  }
  login_window_view view() const { return login_window_view_of(login_); }

  Parent parent_;
  platform_window* main_ = nullptr;
  platform_window* login_ = nullptr;
};

}  // namespace login_test
