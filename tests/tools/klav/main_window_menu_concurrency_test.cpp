// The main window's pop-up menu on the headless backend, driven from another thread as a
// user would while the menu's modal loop runs on the window's thread: a right click in the
// video area, or the display's posted right click, opens it at the click's screen point, and
// a pick runs its command.
#include <gtest/gtest.h>

#include <thread>

#include "platform/window.h"
#include "tests/tools/klav/main_window_harness.h"
#include "tools/klav/main_window_internal.h"

namespace {

using main_window_harness::action_log;
using main_window_harness::dispatch_all;
using main_window_harness::MainWindowTest;

// The window's painter measures the items: all of one height (no separators).
int32_t item_height() {
  const platform_menu_item item{6, 0, "Next local layout"};
  return main_window_menu_painter.measure(nullptr, &item).y;
}

// Runs the window's messages (the modal menu among them) while `steps` act on the menu's
// window from another thread once it is shown; the menu's rectangle as shown.
template <typename Steps>
platform_rect with_menu_shown(Steps steps) {
  platform_menu* menu = main_window_state_get().menu;
  platform_rect shown_at{};
  std::thread user([&] {
    platform_window* shown = nullptr;
    while ((shown = platform_menu_window(menu)) == nullptr) std::this_thread::yield();
    shown_at = platform_window_rectangle(shown);
    steps(shown);
  });
  dispatch_all();
  user.join();
  dispatch_all();
  return shown_at;
}

class MainWindowMenuTest : public MainWindowTest {};

TEST_F(MainWindowMenuTest, a_right_click_in_the_video_opens_the_menu_there_and_a_pick_runs) {
  action_log().calls.clear();
  // The window is at (100, 50): client (400, 300) is the screen's (500, 350).
  platform_window_headless_button(window_, platform_mouse_button::right, true, 400, 300);
  platform_window_headless_button(window_, platform_mouse_button::right, false, 400, 300);
  const platform_rect shown = with_menu_shown([](platform_window* menu_window) {
    // "Next local layout" is the sixth item.
    const int32_t y = 5 * item_height() + item_height() / 2;
    platform_window_headless_button(menu_window, platform_mouse_button::left, true, 20, y);
    platform_window_headless_button(menu_window, platform_mouse_button::left, false, 20, y);
  });
  EXPECT_EQ(shown.left, 500);
  EXPECT_EQ(shown.top, 350);
  EXPECT_EQ(action_log().calls, std::vector<std::string>{"next_layout"});
}

TEST_F(MainWindowMenuTest, the_displays_right_click_opens_it_and_escape_picks_nothing) {
  action_log().calls.clear();
  platform_window_post(window_, platform_wm_ncrbuttonup, 1, platform_make_lparam(300, 200));
  const platform_rect shown = with_menu_shown([](platform_window* menu_window) {
    platform_window_headless_key(menu_window, platform_vk_escape, 0x1B);
  });
  EXPECT_EQ(shown.left, 300);
  EXPECT_EQ(shown.top, 200);
  EXPECT_TRUE(action_log().calls.empty());
}

TEST_F(MainWindowMenuTest, a_right_click_on_the_frame_opens_nothing) {
  platform_window_headless_button(window_, platform_mouse_button::right, true, 400, 680);
  platform_window_headless_button(window_, platform_mouse_button::right, false, 400, 680);
  dispatch_all();
  EXPECT_EQ(platform_menu_window(main_window_state_get().menu), nullptr);
}

TEST_F(MainWindowMenuTest, show_menu_at_opens_it_at_a_point_of_the_video_area) {
  main_window_show_menu_at(10, 20);
  const platform_rect shown = with_menu_shown([](platform_window* menu_window) {
    platform_window_headless_key(menu_window, platform_vk_escape, 0x1B);
  });
  // The window at (100, 50), its video area at (8, 58).
  EXPECT_EQ(shown.left, 100 + 8 + 10);
  EXPECT_EQ(shown.top, 50 + 58 + 20);
}

}  // namespace
