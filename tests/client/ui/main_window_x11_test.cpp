// The main window's children on X11 (a private Xvfb), seen through the server's own notices
// to a second connection: a child is shown as it is made, so none may be made or moved over
// the title band's buttons, where it would take a click meant for them. The display, made
// before the call is up at the window's top-left, waits hidden until the call's layout
// places it: an xdotool click on the close button meanwhile closes the window.
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client/call/klav_token.h"
#include "client/ui/main_window_internal.h"
#include "client/ui/sharing_dialog.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "tests/client/ui/main_window_harness.h"
#include "tests/support/box_text_engine.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/scoped_window_backend.h"
#include "video/display_layer/display_layer.h"

namespace {

using main_window_harness::dispatch_all;
using main_window_harness::kStart;

constexpr int32_t kWidth = 816;

Display* watcher = nullptr;

// Watches the window's children from before it makes the first one.
intptr_t watched_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                           intptr_t lparam) {
  if (message == platform_wm_create && watcher != nullptr) {
    XSelectInput(watcher, Window(platform_window_native_id(window)), SubstructureNotifyMask);
    XSync(watcher, False);
  }
  return main_window_procedure(window, message, wparam, lparam);
}

const platform_window_class kWatchedClass{"KlavWindowClass", watched_procedure, 0};

using main_window_harness::placed_display;
using main_window_harness::placing_actions;

// The main window's state as a start of the client has it, the window's actions `actions`.
void prepare_main_window(const main_window_actions* actions) {
  klav_stub::install();
  klav_state().widescreen = false;
  klav_state().login_window = nullptr;
  main_window_reset_for_tests();
  main_window_actions_replace(actions);
}

TEST(MainWindowX11Children, none_is_ever_placed_over_the_close_button) {
  private_xvfb server("1280x1024x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  watcher = XOpenDisplay(server.display().c_str());
  ASSERT_NE(watcher, nullptr);
  ScopedWindowBackend backend(platform_backend::x11);  // the found one again at the end
  ASSERT_TRUE(backend.chosen());
  prepare_main_window(&main_window_harness::recording_actions());
  platform_window* window = platform_window_create_with(&kWatchedClass, platform_window_kind::popup,
                                                        nullptr, kStart, "main", nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(klav_state().login_window, nullptr);
  const Window login = Window(platform_window_native_id(klav_state().login_window));
  // The close button's middle, in the main window's coordinates as the notices give them.
  const int32_t close_x = kWidth - 20, close_y = 16;
  XSync(watcher, False);
  std::vector<std::string> over;
  int32_t login_notices = 0;
  while (XPending(watcher) > 0) {
    XEvent event;
    XNextEvent(watcher, &event);
    Window child = None;
    int32_t x = 0, y = 0, width = 0, height = 0;
    if (event.type == CreateNotify) {
      const XCreateWindowEvent& e = event.xcreatewindow;
      child = e.window, x = e.x, y = e.y, width = e.width, height = e.height;
    } else if (event.type == ConfigureNotify) {
      const XConfigureEvent& e = event.xconfigure;
      child = e.window, x = e.x, y = e.y, width = e.width, height = e.height;
    } else {
      continue;
    }
    login_notices += child == login;
    if (close_x >= x && close_x < x + width && close_y >= y && close_y < y + height)
      over.push_back(std::to_string(child) + ": " + std::to_string(width) + "x" +
                     std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y));
  }
  // The login window was heard of (its making at least): the watch saw the children.
  EXPECT_GE(login_notices, 1);
  EXPECT_EQ(over, std::vector<std::string>{});
  platform_window_destroy(window);
  dispatch_all();
  main_window_actions_replace(nullptr);
  klav_services_replace(nullptr);
  XCloseDisplay(watcher);
  watcher = nullptr;
}

class MainWindowX11Display : public ::testing::Test {
 protected:
  MainWindowX11Display() : server_("1280x1024x24") {}
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << server_.failure();
    watcher = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(backend_.chosen());
    prepare_main_window(&placing_actions());
    window_ =
        platform_window_create_with(&main_window_harness::kMainClass, platform_window_kind::popup,
                                    nullptr, kStart, "main", nullptr);
    ASSERT_NE(window_, nullptr);
    dispatch_all();
    void* parent = window_;
    placed_display = display_layer_create(800, 600, "Display Window", 0, &parent);
    ASSERT_NE(placed_display, nullptr);
    display_id_ = Window(platform_window_native_id(
        *static_cast<platform_window**>(display_layer_window_handle(placed_display))));
  }
  void TearDown() override {
    if (window_ != nullptr && platform_window_exists(window_)) platform_window_destroy(window_);
    dispatch_all();
    if (placed_display != nullptr) placing_actions().close_display();
    main_window_actions_replace(nullptr);
    klav_services_replace(nullptr);
    if (watcher != nullptr) XCloseDisplay(watcher);
    watcher = nullptr;
  }
  XWindowAttributes display_attributes() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(watcher, display_id_, &attributes);
    return attributes;
  }

  private_xvfb server_;
  ScopedWindowBackend backend_{platform_backend::x11};  // after the server, gone before it
  platform_window* window_ = nullptr;
  Window display_id_ = None;
};

TEST_F(MainWindowX11Display, the_close_button_takes_a_click_before_the_call_places_the_display) {
  EXPECT_EQ(display_attributes().map_state, IsUnmapped);
  // The close button's middle: the window is at (100, 50).
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(100 + kWidth - 20),
                             std::to_string(50 + 16), "click", "1"},
                            nullptr),
            0);
  // Pumped until the click has closed the window (it goes at once); the bound guards a hang.
  EXPECT_TRUE(eventually(
      [&] {
        dispatch_all();
        return !platform_window_exists(window_);
      },
      60'000));
  EXPECT_TRUE(main_window_harness::has_log("WM_CLOSE fired"));
  EXPECT_EQ(placed_display, nullptr);  // closed before its parent went
}

TEST_F(MainWindowX11Display, the_call_shows_the_display_over_the_video_area) {
  EXPECT_EQ(display_attributes().map_state, IsUnmapped);
  (void)platform_window_send(window_, CM_CALL_UP, 0, 0);
  dispatch_all();
  const XWindowAttributes shown = display_attributes();
  EXPECT_EQ(shown.map_state, IsViewable);
  EXPECT_EQ(shown.x, 8);
  EXPECT_EQ(shown.y, 58);
  EXPECT_EQ(shown.width, 800);
  EXPECT_EQ(shown.height, 600);
}

// --- The far end takes the token while we share ---

// The real token, sharing dialog and their window actions over the stand-in services, whose
// posts also reach the window, as the product's reach its main window.
const main_window_actions& sharing_actions() {
  static const main_window_actions table = [] {
    main_window_actions a = main_window_harness::recording_actions();
    const main_window_actions& real = main_window_actions_real();
    a.start_sharing = real.start_sharing;
    a.stop_sharing = real.stop_sharing;
    a.start_content = real.start_content;
    a.sharing_dialog = real.sharing_dialog;
    a.end_sharing_dialog = real.end_sharing_dialog;
    return a;
  }();
  return table;
}

const klav_services& posting_services() {
  static const klav_services table = [] {
    klav_services s = klav_stub::table();
    s.post_main = [](uint32_t message, uintptr_t wparam, intptr_t lparam) {
      (void)klav_stub::table().post_main(message, wparam, lparam);
      platform_window* window = klav_state().main_window;
      return window && platform_window_post(window, message, wparam, lparam);
    };
    return s;
  }();
  return table;
}

// On an X server the sharing dialog waits for its user. The far end asks for the token while
// it runs: the source is detached before the grant, the dialog ends, the window comes back,
// and the token, now the far end's, is never released by us.
TEST(MainWindowX11Sharing, the_far_ends_request_closes_the_dialog_and_brings_the_window_back) {
  private_xvfb server("1280x1024x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ScopedWindowBackend backend(platform_backend::x11);
  ASSERT_TRUE(backend.chosen());
  const scoped_box_text text;  // on a screen, a dialog is shown only with a text engine
  prepare_main_window(&sharing_actions());
  klav_services_replace(&posting_services());
  klav_token_reset_for_tests();
  klav_state().connection_handle.store(7);
  platform_window* window = platform_window_create_with(
      &main_window_harness::kMainClass, platform_window_kind::popup, nullptr, kStart, "main",
      nullptr);
  ASSERT_NE(window, nullptr);
  klav_state().main_window = window;
  dispatch_all();

  klav_token_start_sharing();
  on_presentation_token_grant(nullptr, 7, 1);  // posts the sharing command to the window
  std::thread far_end([] {
    // The SIP thread's request comes once the dialog runs; the bound only guards a hang.
    eventually([] { return sharing_dialog_running(); }, 60'000);
    on_presentation_token_request(nullptr, 7, 0);
  });
  dispatch_all();  // the sharing command: the dialog runs here until the request ends it
  far_end.join();
  dispatch_all();

  EXPECT_FALSE(sharing_dialog_running());
  EXPECT_TRUE(platform_window_visible(window));
  EXPECT_FALSE(platform_window_minimised(window));
  EXPECT_FALSE(klav_token_sharing());
  const std::vector<std::string> calls = klav_stub::calls();
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("set_content_source 1"), at("set_content_source 0"));
  EXPECT_LT(at("set_content_source 0"), at("grantH239Token 1"));
  EXPECT_LT(at("grantH239Token 1"), std::ptrdiff_t(calls.size()));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "releaseH239Token"), 0);
  EXPECT_TRUE(main_window_harness::has_log("destroy sharing dialog"));

  platform_window_destroy(window);
  dispatch_all();
  klav_state().main_window = nullptr;
  main_window_actions_replace(nullptr);
  klav_services_replace(nullptr);
}

}  // namespace
