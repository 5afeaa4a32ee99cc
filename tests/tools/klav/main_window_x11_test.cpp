// The main window's children on X11 (a private Xvfb), seen through the server's own notices
// to a second connection: a child is shown as it is made, so none may be made or moved over
// the title band's buttons, where it would take a click meant for them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "platform/window.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/scoped_window_backend.h"
#include "tests/tools/klav/main_window_harness.h"
#include "tools/klav/main_window_internal.h"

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

TEST(MainWindowX11Children, none_is_ever_placed_over_the_close_button) {
  private_xvfb server("1280x1024x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  watcher = XOpenDisplay(server.display().c_str());
  ASSERT_NE(watcher, nullptr);
  klav_stub::install();
  ScopedWindowBackend backend(platform_backend::x11);  // the found one again at the end
  ASSERT_TRUE(backend.chosen());
  klav_state().widescreen = false;
  klav_state().login_window = nullptr;
  main_window_reset_for_tests();
  main_window_actions_replace(&main_window_harness::recording_actions());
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

}  // namespace
