// The login window under a private X server, with the server's own tools as the oracles:
// xdotool types into the main window as a user would and presses Tab, and what xwd reads
// back of the login window, its edit and its button in the connecting state is the canvas
// the drawing made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/window.h"
#include "tests/client/ui/login_fixture.h"
#include "tests/support/message_pump.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/x11_window_id.h"

namespace login_test {
namespace {

// Runs the thread's messages until `done` holds; the deadline only guards a hang.
bool pump_until(const std::function<bool()>& done) { return message_pump_until(done); }

platform_window* child_with_id(platform_window* parent, int32_t id) {
  for (platform_window* child : platform_window_children(parent))
    if (platform_window_id(child) == id) return child;
  return nullptr;
}

class LoginWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    klav_stub::install();
    ASSERT_TRUE(keep_lines_once());
    ASSERT_GE(app_log_init_category(), 0);
    if (!server_.running()) GTEST_SKIP() << server_.failure();
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
    make_windows();
  }
  void make_windows() {
    static const platform_window_class kParent{"LoginParentX11", parent_procedure, 0};
    ASSERT_TRUE(make_login_windows(kParent, &parent_, &main_, &login_));
    edit_ = child_with_id(login_, login_address_edit_id);
    button_ = child_with_id(login_, login_button_id);
    ASSERT_NE(edit_, nullptr);
    ASSERT_NE(button_, nullptr);
  }
  void TearDown() override {
    if (main_ != nullptr && !parent_.destroyed) platform_window_destroy(main_);
    parent_record = nullptr;
    pump_until([] { return true; });
    if (server_.running()) EXPECT_TRUE(platform_window_use_backend(platform_backend::headless));
  }
  // The login window connecting to a typed address, painted, without the focus (no caret).
  void show_connecting() {
    set_state(CLS_NEED_ADDRESS);
    platform_window_send(login_, CM_CALL_ADDRESS, 0, reinterpret_cast<intptr_t>("demo@127.0.0.1"));
    set_state(CLS_CONNECTING, "Connecting you to your conference...");
    platform_window_set_focus(nullptr);
    ASSERT_TRUE(pump_until([&] { return login_window_view_of(login_).background_cached; }));
    pump_until([] { return true; });
  }
  static std::vector<uint32_t> canvas_of(platform_window* window) {
    int32_t stride = 0;
    const uint32_t* pixels = platform_window_pixels(window, &stride);
    platform_rect r = platform_window_client_rectangle(window);
    std::vector<uint32_t> canvas;
    for (int32_t y = 0; y < r.bottom; ++y)
      canvas.insert(canvas.end(), pixels + y * stride, pixels + y * stride + r.right);
    return canvas;
  }
  void set_state(uint32_t state, const char* status = nullptr) {
    platform_window_send(login_, CM_SET_STATE, state, reinterpret_cast<intptr_t>(status));
  }
  // Whether the server shows `window` as its canvas, outside `skipped` (client rectangles).
  ::testing::AssertionResult shows_canvas(platform_window* window,
                                          const std::vector<platform_rect>& skipped) {
    platform_rect r = platform_window_client_rectangle(window);
    std::vector<uint8_t> shot = xvfb_screenshot(server_.display(), x11_window_id(window), scratch_.path());
    if (shot.size() != size_t(r.right) * size_t(r.bottom) * 4)
      return ::testing::AssertionFailure() << "screenshot of " << shot.size() << " bytes";
    int32_t stride = 0;
    const uint32_t* canvas = platform_window_pixels(window, &stride);
    int32_t compared = 0;
    for (int32_t y = 0; y < r.bottom; ++y)
      for (int32_t x = 0; x < r.right; ++x) {
        bool skip = false;
        for (const platform_rect& s : skipped)
          skip = skip || (x >= s.left && x < s.right && y >= s.top && y < s.bottom);
        if (skip) continue;
        const uint8_t* p = &shot[size_t(y * r.right + x) * 4];
        uint32_t seen = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        if (seen != (canvas[y * stride + x] & 0xFFFFFF))
          return ::testing::AssertionFailure()
                 << "at " << x << "," << y << " the server shows " << std::hex << seen
                 << ", the canvas " << canvas[y * stride + x];
        ++compared;
      }
    return ::testing::AssertionSuccess() << compared << " pixels";
  }

  private_xvfb server_{"1024x768x24"};
  scratch_directory scratch_;
  Parent parent_;
  platform_window* main_ = nullptr;
  platform_window* login_ = nullptr;
  platform_window* edit_ = nullptr;
  platform_window* button_ = nullptr;
};

TEST_F(LoginWindowX11, TypedTextLandsInTheFocusedEditAndTabMovesToTheButton) {
  set_state(CLS_NEED_ADDRESS);
  ASSERT_TRUE(pump_until([] { return true; }));
  EXPECT_EQ(platform_window_focus(), edit_);
  // xdotool's type takes the rest of its arguments as the text: it goes in a call of its own.
  ASSERT_EQ(
      oracle_tool_run({"xdotool", "windowfocus", "--sync", x11_window_id(main_), "type", "demo@127.0.0.1"},
                      nullptr),
      0);
  EXPECT_TRUE(pump_until([&] { return login_window_view_of(login_).address == "demo@127.0.0.1"; }))
      << login_window_view_of(login_).address;
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Tab"}, nullptr), 0);
  EXPECT_TRUE(pump_until([&] { return platform_window_focus() == button_; }));
  // Shift+Tab, held Shift and all, goes back to the edit and, round the two, to the button.
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "shift+Tab"}, nullptr), 0);
  EXPECT_TRUE(pump_until([&] { return platform_window_focus() == edit_; }));
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "shift+Tab"}, nullptr), 0);
  EXPECT_TRUE(pump_until([&] { return platform_window_focus() == button_; }));
  // Return on the button submits what was typed.
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Return"}, nullptr), 0);
  EXPECT_TRUE(pump_until([&] { return !parent_.addresses.empty(); }));
  EXPECT_EQ(parent_.addresses, std::vector<std::string>{"demo@127.0.0.1"});
}

TEST_F(LoginWindowX11, ConnectingStateOnTheScreenIsTheCanvas) {
  show_connecting();
  // The login window's own pixels (its children show their own canvases).
  std::vector<platform_rect> children;
  for (platform_window* child : platform_window_children(login_)) {
    platform_point origin{0, 0};
    platform_window_map_points(child, login_, &origin, 1);
    platform_rect r = platform_window_client_rectangle(child);
    children.push_back({origin.x, origin.y, origin.x + r.right, origin.y + r.bottom});
  }
  ASSERT_EQ(children.size(), 3u);
  EXPECT_TRUE(shows_canvas(login_, children));
  EXPECT_TRUE(shows_canvas(edit_, {}));
  EXPECT_TRUE(shows_canvas(button_, {}));
  // The canvas holds the state's texts: the status line in the login window, "Cancel" on the
  // button, the address in the edit.
  bool status = false;
  for (const platform_text_call& call : platform_window_text_calls(button_))
    status = status || call.text == "Cancel";
  EXPECT_TRUE(status);
  EXPECT_EQ(login_window_view_of(login_).address, "demo@127.0.0.1");
  // The headless backend draws the same canvases.
  std::vector<uint32_t> on_x11[] = {canvas_of(login_), canvas_of(edit_), canvas_of(button_)};
  platform_window_destroy(main_);
  main_ = nullptr;
  pump_until([] { return true; });
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  make_windows();
  show_connecting();
  std::vector<uint32_t> headless[] = {canvas_of(login_), canvas_of(edit_), canvas_of(button_)};
  // Drawn, not blank: the login window's grey (224, 224, 224), the button's frame grey.
  auto holds = [](const std::vector<uint32_t>& canvas, uint32_t colour) {
    return std::count_if(canvas.begin(), canvas.end(),
                         [&](uint32_t p) { return (p & 0xFFFFFF) == colour; }) > 0;
  };
  EXPECT_TRUE(holds(on_x11[0], 0xE0E0E0));
  EXPECT_TRUE(holds(on_x11[2], 0x7E7E7E));
  const char* names[] = {"login window", "edit", "button"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(headless[i].size(), on_x11[i].size());
    size_t differing = 0;
    for (size_t p = 0; p < headless[i].size(); ++p)
      differing += (headless[i][p] & 0xFFFFFF) != (on_x11[i][p] & 0xFFFFFF);
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
}  // namespace login_test
