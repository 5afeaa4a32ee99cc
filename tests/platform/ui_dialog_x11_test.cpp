// Dialogs and message boxes as the window manager sees them, on a private X server with and
// without openbox: xprop reads what each tells it (its owner, its type, its states, its one
// size), and under openbox what openbox then offers for it (_NET_WM_ALLOWED_ACTIONS) and its
// frame's close (Alt+F4, openbox's own binding, sends WM_DELETE_WINDOW).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/ui.h"
#include "platform/window.h"
#include "tests/platform/ui_dialog_fixture.h"
#include "tests/support/box_text_engine.h"
#include "tests/support/message_pump.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_openbox.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/x11_wait.h"
#include "tests/support/x11_window_id.h"

namespace {

using namespace ui_dialog_test;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What every owned dialog and box tells the window manager: transient for its owner, a
// dialog, out of the task list and the pager, its size both its smallest and its largest.
void expect_owned_dialog(const std::string& properties, const std::string& owner,
                         const std::string& size) {
  EXPECT_TRUE(contains(properties, "WM_TRANSIENT_FOR(WINDOW): window id # " + owner))
      << properties;
  EXPECT_TRUE(contains(properties, "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DIALOG"))
      << properties;
  EXPECT_TRUE(contains(properties, "_NET_WM_STATE_SKIP_TASKBAR")) << properties;
  EXPECT_TRUE(contains(properties, "_NET_WM_STATE_SKIP_PAGER")) << properties;
  EXPECT_TRUE(contains(properties, "program specified minimum size: " + size)) << properties;
  EXPECT_TRUE(contains(properties, "program specified maximum size: " + size)) << properties;
}

class UiDialogX11 : public PlatformDialogTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PlatformDialogTest::SetUp();
    platform_clock_use_real();  // the server's and openbox's time
    if (!server_.running()) GTEST_SKIP() << server_.failure();
    if (GetParam()) {
      manager_ = std::make_unique<private_openbox>();
      if (!manager_->running()) GTEST_SKIP() << manager_->failure();
    }
    ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
    platform_window_set_text_renderer(&kBoxEngine);
  }
  void TearDown() override {
    platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
    if (server_.running()) EXPECT_TRUE(platform_window_use_backend(platform_backend::headless));
    manager_.reset();
    PlatformDialogTest::TearDown();
  }
  bool under_openbox() const { return GetParam(); }
  // xdotool's words that give `window` the keys.
  std::vector<std::string> keys_to(const std::string& window, const char* key) const {
    return {"xdotool", under_openbox() ? "windowactivate" : "windowfocus", "--sync", window, "key",
            key};
  }

  private_xvfb server_{"800x600x24"};
  std::unique_ptr<private_openbox> manager_;
};

// A dialog and a box over an owner. Under openbox the fixed dialog is offered neither
// maximising nor resizing, and its frame's close closes it as Cancel does. A dialog that
// stands alone (the sharing dialog's style) names no owner.
TEST_P(UiDialogX11, DialogsAndBoxesAreOwnedDialogsOfOneSize) {
  platform_window* owner =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "owner");
  ASSERT_NE(owner, nullptr);
  const std::string owner_id = x11_window_id(owner);
  char owner_hex[32];
  std::snprintf(owner_hex, sizeof owner_hex, "0x%llx",
                static_cast<unsigned long long>(platform_window_native_id(owner)));

  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, owner, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  const std::string dialog_id = x11_window_id(platform_dialog_window(dialog));
  const std::string dialog_properties = x11_xprop_when(dialog_id, [&](const std::string& p) {
    return !under_openbox() || contains(p, "_NET_WM_ALLOWED_ACTIONS");
  });
  expect_owned_dialog(dialog_properties, owner_hex, "250 by 70");
  if (under_openbox()) {
    EXPECT_TRUE(contains(dialog_properties, "_NET_WM_ACTION_CLOSE")) << dialog_properties;
    EXPECT_FALSE(contains(dialog_properties, "_NET_WM_ACTION_MAXIMIZE")) << dialog_properties;
    EXPECT_FALSE(contains(dialog_properties, "_NET_WM_ACTION_RESIZE")) << dialog_properties;
  }

  // The box waits for its user on this thread; another reads it, then answers with Escape.
  std::string box_properties;
  std::thread user([&] {
    const std::string box = x11_window_named("Question");
    if (box.empty()) return;
    box_properties = x11_xprop_when(box, [&](const std::string& p) {
      return !under_openbox() || contains(p, "_NET_WM_ALLOWED_ACTIONS");
    });
    (void)oracle_tool_run(keys_to(box, "Escape"), nullptr);
  });
  const int32_t answer = platform_message_box(owner, "Go on?", "Question", platform_mb_okcancel);
  user.join();
  EXPECT_EQ(answer, platform_id_cancel);
  ASSERT_FALSE(box_properties.empty());
  expect_owned_dialog(box_properties, owner_hex, "");

  if (under_openbox()) {
    // The frame's close: openbox asks the dialog to close (WM_DELETE_WINDOW), which is Cancel.
    ASSERT_EQ(oracle_tool_run(keys_to(dialog_id, "alt+F4"), nullptr), 0);
    ASSERT_TRUE(message_pump_until([&] { return seen.destroyed == 1; }));
    EXPECT_EQ(seen.commands.back(), std::make_pair(platform_id_cancel, kClicked));
  } else {
    platform_dialog_end(dialog, platform_id_cancel);
    message_pump_drain();
  }

  platform_dialog_template alone_template = kTemplate;
  alone_template.style = platform_dialog_stands_alone;
  Seen alone_seen;
  platform_dialog* alone =
      platform_dialog_create_modeless(alone_template, owner, kProcedures, &alone_seen);
  ASSERT_NE(alone, nullptr);
  const std::string alone_properties = x11_xprop(x11_window_id(platform_dialog_window(alone)));
  EXPECT_FALSE(contains(alone_properties, "WM_TRANSIENT_FOR")) << alone_properties;
  EXPECT_FALSE(contains(alone_properties, "_NET_WM_STATE_SKIP_TASKBAR")) << alone_properties;
  EXPECT_TRUE(contains(alone_properties, "_NET_WM_WINDOW_TYPE_DIALOG")) << alone_properties;
  platform_dialog_end(alone, platform_id_cancel);
  message_pump_drain();
  platform_window_destroy(owner);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, UiDialogX11, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("under_openbox")
                                             : std::string("without_a_window_manager");
                         });

}  // namespace
