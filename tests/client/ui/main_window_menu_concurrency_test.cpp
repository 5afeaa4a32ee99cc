// The main window's pop-up menu on the headless backend, driven from another thread as a
// user would while the menu's modal loop runs on the window's thread: a right click in the
// video area, or the display's posted right click, opens it at the click's screen point, and
// a pick runs its command; its border, read from the menu's canvas.
#include <gtest/gtest.h>

#include <thread>

#include "client/ui/main_window_internal.h"
#include "platform/window.h"
#include "tests/client/ui/main_window_harness.h"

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

// The menu's canvas as shown: a 1-pixel ring of the outline's grey round the items, whose
// light grey starts inside it; the items lie one pixel in, so the sixth is still where a
// user aims.
TEST_F(MainWindowMenuTest, a_one_pixel_outline_grey_border_rings_the_items) {
  main_window_show_menu_at(10, 20);
  std::vector<uint32_t> canvas;
  int32_t width = 0, height = 0;
  (void)with_menu_shown([&](platform_window* menu_window) {
    EXPECT_TRUE(platform_window_wait_idle(menu_window));  // painted, and nothing is drawing
    const platform_rect r = platform_window_client_rectangle(menu_window);
    width = r.right;
    height = r.bottom;
    int32_t stride = 0;
    const uint32_t* pixels = platform_window_pixels(menu_window, &stride);
    for (int32_t y = 0; y < height; ++y)
      canvas.insert(canvas.end(), pixels + y * stride, pixels + y * stride + width);
    platform_window_headless_key(menu_window, platform_vk_escape, 0x1B);
  });
  // Eleven items of one height, no separators, inside the ring.
  EXPECT_EQ(height, 11 * item_height() + 2);
  ASSERT_EQ(canvas.size(), size_t(width) * size_t(height));
  auto at = [&](int32_t x, int32_t y) { return canvas[size_t(y * width + x)] & 0xFFFFFF; };
  for (int32_t x = 0; x < width; ++x) {
    ASSERT_EQ(at(x, 0), main_window_menu_border_colour) << x;
    ASSERT_EQ(at(x, height - 1), main_window_menu_border_colour) << x;
  }
  for (int32_t y = 0; y < height; ++y) {
    ASSERT_EQ(at(0, y), main_window_menu_border_colour) << y;
    ASSERT_EQ(at(width - 1, y), main_window_menu_border_colour) << y;
  }
  // The first row and the last column inside the ring are the items' (no ink there).
  for (int32_t x = 1; x < width - 1; ++x) ASSERT_EQ(at(x, 1), main_window_menu_colour) << x;
  for (int32_t y = 1; y < height - 1; ++y)
    ASSERT_EQ(at(width - 2, y), main_window_menu_colour) << y;
  EXPECT_EQ(main_window_menu_border, 1);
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
