// The main window on the headless backend: its geometry as data (frame, regions, the
// full-screen fit with its bars, sizing by edge, hit-testing, the work-area fit) against
// figures worked out by hand; then the window itself with stand-ins for the call's services
// and media control: creation, dragging its edges, full screen on a 1280x1024 desktop, its
// keys (the far-end camera frames read back by the H.281 parser), its menu and commands, and
// a real display that waits hidden until the call's layout places it.
#include "client/ui/main_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/app/klav.h"
#include "client/ui/image_control.h"
#include "client/ui/login_window.h"
#include "client/ui/main_window_internal.h"
#include "client/ui/main_window_layout.h"
#include "platform/window.h"
#include "shared/h281/h281.h"
#include "tests/client/ui/main_window_harness.h"
#include "video/display_layer/display_layer.h"

namespace {

using main_window_harness::action_log;
using main_window_harness::dispatch_all;
using main_window_harness::has_log;
using main_window_harness::kStart;
using main_window_harness::MainWindowTest;
using main_window_harness::same;
using main_window_harness::text;
using main_window_harness::WidescreenMainWindowTest;

constexpr main_window_metrics kNarrow{17, 21, false};
// The third value picks the shape, 16:9 here and 4:3 in kNarrow. The first two are the band and
// title heights, so the frame is the same for both: 8 left and right, 17 + 21 + 20 = 58 above and
// 36 below, or 16 x 94 in total.
constexpr main_window_metrics kWide{17, 21, true};

// --- Geometry as data ---

TEST(MainWindowLayout, the_start_sizes_frame_the_video_area_at_8_and_band_plus_title_plus_20) {
  // 800 + 2 x 8 wide; 600 + 17 + 21 + 20 above, 36 below.
  EXPECT_EQ(main_window_creation_size(false).x, 816);
  EXPECT_EQ(main_window_creation_size(false).y, 694);
  // Widescreen starts from a 1024 x 576 video area: 1024 + 16 = 1040 wide and 576 + 94 = 670 high.
  EXPECT_EQ(main_window_creation_size(true).x, 1040);
  EXPECT_EQ(main_window_creation_size(true).y, 670);
  // The far edges are the window's size less the frame: 816 - 8 = 808 and 694 - 36 = 658.
  // Rectangles are half-open, so right minus left is the 800 of the video.
  EXPECT_TRUE(same(main_window_video_area(kNarrow, 816, 694), {8, 58, 808, 658}));
  EXPECT_TRUE(same(main_window_video_area(kWide, 1040, 670), {8, 58, 1032, 634}));
  // A window smaller than its frame has an empty video area.
  const platform_rect tiny = main_window_video_area(kNarrow, 10, 50);
  // 10 - 16 and 50 - 94 are both negative. The area must collapse to zero rather than turn inside
  // out, because callers take right - left as a width.
  EXPECT_EQ(tiny.right - tiny.left, 0);
  EXPECT_EQ(tiny.bottom - tiny.top, 0);
}

TEST(MainWindowLayout, sizing_keeps_the_aspect_from_the_dragged_edge_and_the_opposite_edges_stay) {
  // One drag: the rectangle the user's pointer proposes and the one the window must take instead.
  // Whichever dimension does not lead is recomputed from the other, so its proposed value is
  // dropped.
  struct Case {
    const char* name;
    main_window_metrics metrics;
    // The dragged edge decides which dimension leads. Top and bottom take the height and derive
    // the width; left, right and top-left take the width. For top-left, 656 - 16 = 640 wide gives
    // 480 high, and the proposed height of 700 is ignored.
    uintptr_t edge;
    platform_rect proposed;
    // The edges opposite the dragged one keep their place, so a drag never shifts the window. For
    // top-left the bottom stays at 800 and the top becomes 800 - (480 + 94) = 226. The minimum is
    // applied to the video and the frame is added after: 320 + 16 = 336 by 240 + 94 = 334, or 272
    // by 238 in widescreen.
    platform_rect expected;
  };
  // Frame: 16 wide, 94 high. Window at (100, 50).
  const Case cases[] = {
      {"bottom to a 600 video height gives 800 wide",
       kNarrow,
       platform_wmsz_bottom,
       {100, 50, 400, 50 + 600 + 94},
       {100, 50, 100 + 816, 50 + 694}},
      {"right to a 500 video width gives 375 high",
       kNarrow,
       platform_wmsz_right,
       {100, 50, 100 + 516, 300},
       {100, 50, 100 + 516, 50 + 375 + 94}},
      {"top: the bottom stays, the width follows",
       kNarrow,
       platform_wmsz_top,
       {100, 200, 900, 200 + 300 + 94},
       {100, 200, 100 + 400 + 16, 200 + 394}},
      {"left: the right edge stays",
       kNarrow,
       platform_wmsz_left,
       {300, 50, 300 + 656, 400},
       {300, 50, 956, 50 + 480 + 94}},
      {"top-left: right and bottom stay",
       kNarrow,
       platform_wmsz_topleft,
       {200, 100, 200 + 656, 800},
       {200, 800 - 574, 856, 800}},
      {"never below 320x240",
       kNarrow,
       platform_wmsz_right,
       {100, 50, 100 + 100, 100},
       {100, 50, 100 + 336, 50 + 334}},
      {"bottom never below 240 high",
       kNarrow,
       platform_wmsz_bottom,
       {100, 50, 100 + 900, 50 + 100},
       {100, 50, 100 + 336, 50 + 334}},
      {"widescreen bottom: 16:9",
       kWide,
       platform_wmsz_bottom,
       {100, 50, 400, 50 + 576 + 94},
       {100, 50, 100 + 1040, 50 + 670}},
      {"widescreen never below 256x144",
       kWide,
       platform_wmsz_bottomright,
       {100, 50, 150, 60},
       {100, 50, 100 + 272, 50 + 238}},
  };
  for (const Case& c : cases) {
    const platform_rect got = main_window_sizing(c.metrics, c.edge, c.proposed);
    // EXPECT lets the remaining cases run after a failure, and the case's name with the rectangle
    // received tells which one broke.
    EXPECT_TRUE(same(got, c.expected)) << c.name << ": " << text(got);
  }
}

TEST(MainWindowLayout, full_screen_fits_the_picture_with_black_bars) {
  // A desktop size with the picture centred in it. The picture fills one dimension completely, and
  // the other is the one that leaves room for bars.
  struct Case {
    bool widescreen;
    int32_t width, height;
    platform_rect picture;
    int32_t bar_count;
    // Top then bottom, or left then right. Each bar ends exactly where the picture begins, such as
    // 152 in the first case, so no row is left unpainted or painted twice. With a bar count of 0
    // these stay empty and are not compared.
    platform_rect first_bar, second_bar;
  };
  const Case cases[] = {
      // 1280 x 9/16 = 720: (1024 - 720) / 2 = 152 above and below.
      {true, 1280, 1024, {0, 152, 1280, 872}, 2, {0, 0, 1280, 152}, {0, 872, 1280, 1024}},
      // 1280 x 3/4 = 960: 32 above and below.
      {false, 1280, 1024, {0, 32, 1280, 992}, 2, {0, 0, 1280, 32}, {0, 992, 1280, 1024}},
      // 1080 x 4/3 = 1440 < 1920: bars of 240 at the sides.
      {false, 1920, 1080, {240, 0, 1680, 1080}, 2, {0, 0, 240, 1080}, {1680, 0, 1920, 1080}},
      // An exact fit has no bars.
      {true, 1920, 1080, {0, 0, 1920, 1080}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const main_window_fit fit = main_window_fit_full_screen(c.widescreen, c.width, c.height);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_TRUE(same(fit.picture, c.picture)) << text(fit.picture);
    // Asserted, not just expected: the bars are read by index below, so a wrong count must end the
    // test first.
    ASSERT_EQ(fit.bar_count, c.bar_count);
    if (c.bar_count == 2) {
      EXPECT_TRUE(same(fit.bars[0], c.first_bar)) << text(fit.bars[0]);
      EXPECT_TRUE(same(fit.bars[1], c.second_bar)) << text(fit.bars[1]);
    }
  }
}

// Works on a small window so that each pixel can be checked. The frame region is what remains of
// the window once the video is taken out.
TEST(MainWindowLayout, the_rounded_region_cuts_the_corners_and_the_frame_region_the_video) {
  const int32_t width = 120, height = 100;
  const main_window_region window = main_window_rounded_region(width, height);
  // This is the video area of a 120 x 100 window with the usual frame: 120 - 8 = 112 and 100 - 36
  // = 64. It is only 6 rows high, which still leaves frame on all four sides.
  const platform_rect video{8, 58, 112, 64};
  const main_window_region frame = main_window_region_subtract(window, video);
  // The corners' own pixels are outside; the edges' middles and the centre inside.
  const platform_point outside[] = {
      {0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}, {1, 0}, {0, 1}};
  for (const platform_point& p : outside)
    EXPECT_FALSE(main_window_region_contains(window, p.x, p.y)) << p.x << "," << p.y;
  // The point (4, 4) keeps the rounding shallow: (0, 0), (1, 0) and (0, 1) are cut away, but a few
  // pixels along the diagonal the window is already solid.
  const platform_point inside[] = {
      {width / 2, 0},          {0, height / 2}, {width - 1, height / 2},
      {width / 2, height - 1}, {4, 4},          {width / 2, height / 2}};
  for (const platform_point& p : inside)
    EXPECT_TRUE(main_window_region_contains(window, p.x, p.y)) << p.x << "," << p.y;
  // The region is symmetric, its rectangles never overlap, and the frame region is the
  // window region less the video area, pixel by pixel.
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const bool in_window = main_window_region_contains(window, x, y);
      // Compares each pixel with the one half a turn away, (x, y) with (119 - x, 99 - y), so
      // opposite corners must be cut alike.
      EXPECT_EQ(in_window, main_window_region_contains(window, width - 1 - x, height - 1 - y));
      // Left and top count as inside, right and bottom as outside, the same convention the
      // region's rectangles follow.
      const bool in_video =
          x >= video.left && x < video.right && y >= video.top && y < video.bottom;
      EXPECT_EQ(main_window_region_contains(frame, x, y), in_window && !in_video) << x << "," << y;
      // Counts how many of the frame's rectangles hold this pixel. The contains check cannot
      // reveal an overlap, since it answers true for one rectangle or for two.
      int32_t covering = 0;
      for (int32_t i = 0; i < frame.count; ++i) {
        const platform_rect& r = frame.rectangles[i];
        covering += x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      }
      // Stops at the first overlap instead of reporting one failure for each shared pixel.
      ASSERT_LE(covering, 1) << x << "," << y;
    }
  }
}

TEST(MainWindowLayout, hit_test_codes_of_the_frame) {
  // A point and the code it must give. The points are relative to the window's own corner, whereas
  // the hit-test message sent to a real window further down carries screen coordinates.
  struct Case {
    // The button of the top-right group under the point, found by the caller beforehand: 0 is
    // close, 1 is minimise and -1 is none.
    int32_t x, y, top_right_item;
    intptr_t code;
  };
  // An 816 x 694 window: the top band ends at 58.
  const Case cases[] = {
      {0, 0, -1, platform_ht_topleft},
      {815, 0, -1, platform_ht_topright},
      {0, 693, -1, platform_ht_bottomleft},
      {815, 693, -1, platform_ht_bottomright},
      {2, 300, -1, platform_ht_left},
      {813, 300, -1, platform_ht_right},
      {400, 1, -1, platform_ht_top},
      {400, 692, -1, platform_ht_bottom},
      {400, 30, -1, platform_ht_caption},
      {400, 57, -1, platform_ht_caption},
      {400, 58, -1, platform_ht_client},
      {400, 660, -1, platform_ht_client},
      {790, 10, 0, platform_ht_close},
      {770, 10, 1, platform_ht_minbutton},
      // The buttons hit-test only in the top band.
      {790, 300, 0, platform_ht_client},
  };
  // The boundaries are tried from both sides: y 57 is the last caption row and y 58 the first
  // client row. The strip under the video, such as y 660, is client too, so clicks there reach the
  // window's own buttons and do not start a move.
  for (const Case& c : cases)
    EXPECT_EQ(main_window_hit_test(kNarrow, 816, 694, c.x, c.y, c.top_right_item), c.code)
        << c.x << "," << c.y;
}

// The answer is a window size, frame included. The full width is tried first, and the height takes
// over when the window would come out too tall.
TEST(MainWindowLayout, the_largest_window_of_the_aspect_that_fits_a_work_area) {
  // 1280 x 1024: the 4:3 width 1264 would need 948 + 94 > 1024, so the height rules:
  // 930 high, 1240 wide.
  EXPECT_EQ(main_window_fit_work_area(kNarrow, 1280, 1024).x, 1256);
  // The video is 1024 - 94 = 930 high, so 930 x 4/3 = 1240 wide, and with the frame 1256 x 1024.
  EXPECT_EQ(main_window_fit_work_area(kNarrow, 1280, 1024).y, 1024);
  // 16:9 in 1280 x 1024: 1264 wide, 711 high.
  EXPECT_EQ(main_window_fit_work_area(kWide, 1280, 1024).x, 1280);
  // Here the width rules, because 711 + 94 = 805 is within 1024. 1264 x 9/16 is exactly 711.
  EXPECT_EQ(main_window_fit_work_area(kWide, 1280, 1024).y, 711 + 94);
  // A tiny area still gets the smallest window.
  EXPECT_EQ(main_window_fit_work_area(kNarrow, 100, 100).x, 336);
}

// --- The window ---

TEST_F(MainWindowTest, creation_gives_the_display_the_video_area_and_the_manager_the_size_rules) {
  EXPECT_EQ(action_log().calls, std::vector<std::string>{"display 800x600 at 8,58"});
  const platform_size_hints hints = platform_window_size_hints(window_);
  // The smallest video plus the frame: 320 + 16 and 240 + 94, the same floor the sizing function
  // applies to a drag.
  EXPECT_EQ(hints.min_width, 336);
  EXPECT_EQ(hints.min_height, 334);
  // The base is the frame, which is taken off before the 4:3 ratio is applied: (816 - 16) : (694 -
  // 94) is 800 : 600. Without it the ratio would be held for the whole window and the video would
  // drift from 4:3.
  EXPECT_EQ(hints.base_width, 16);
  EXPECT_EQ(hints.base_height, 94);
  EXPECT_EQ(hints.aspect_width, 4);
  EXPECT_EQ(hints.aspect_height, 3);
  // The rounded region: a corner pixel is outside, the caption inside.
  const std::vector<platform_rect> region = platform_window_region(window_);
  // An empty list means that no region is set, as in full screen, and the checks below would then
  // say nothing about rounding.
  ASSERT_FALSE(region.empty());
  // The region is relative to the window's corner, not to the screen, so (400, 0) is the top row
  // of a window that stands at y 50.
  auto contains = [&](int32_t x, int32_t y) {
    for (const platform_rect& r : region)
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    return false;
  };
  EXPECT_FALSE(contains(0, 0));
  EXPECT_TRUE(contains(400, 0));
  EXPECT_TRUE(has_log("size: 816 694"));
  // The icon is the 48x48 picture.
  EXPECT_EQ(platform_window_icon_size(window_).x, 48);
  EXPECT_EQ(platform_window_icon_size(window_).y, 48);
}

TEST_F(MainWindowTest, dragging_the_edges_keeps_4_to_3_and_the_display_follows) {
  // The drag proposes a rectangle for the given edge and returns the one the window settled on. A
  // video 450 high gives 600 wide, so 616 x 544 with the frame.
  platform_rect got =
      platform_window_headless_drag(window_, platform_wmsz_bottom, {100, 50, 916, 50 + 450 + 94});
  dispatch_all();
  EXPECT_TRUE(same(got, {100, 50, 100 + 616, 50 + 544})) << text(got);
  // The width leads now: 516 - 16 = 500 wide gives 375 high, whatever bottom was proposed.
  got = platform_window_headless_drag(window_, platform_wmsz_right, {100, 50, 100 + 516, 544});
  dispatch_all();
  EXPECT_TRUE(same(got, {100, 50, 616, 50 + 375 + 94})) << text(got);
  // Only 50 wide, less than the frame and the smallest video together, so the window stops at 336
  // x 334.
  got = platform_window_headless_drag(window_, platform_wmsz_right, {100, 50, 150, 544});
  dispatch_all();
  EXPECT_TRUE(same(got, {100, 50, 100 + 336, 50 + 334})) << text(got);
  // Back to the starting size through the height: 694 - 94 = 600 high gives 800 wide. The right
  // edge moves from 436 to 916 although the bottom was dragged.
  got = platform_window_headless_drag(window_, platform_wmsz_bottom, {100, 50, 436, 50 + 694});
  dispatch_all();
  EXPECT_TRUE(same(got, {100, 50, 916, 744})) << text(got);
  // Each drag moves the display, so only the last entry is compared. It shows that the display
  // ended at the size of the last drag and not at an earlier one.
  EXPECT_EQ(action_log().calls.back(), "display 800x600 at 8,58");
}

TEST_F(WidescreenMainWindowTest, widescreen_never_goes_below_256_by_144) {
  // The proposed height of 10 is below the frame itself, so the minimum of 144 applies and the
  // width follows as 256.
  const platform_rect got =
      platform_window_headless_drag(window_, platform_wmsz_bottom, {100, 50, 1140, 60});
  EXPECT_TRUE(same(got, {100, 50, 100 + 272, 50 + 238})) << text(got);
}

TEST_F(MainWindowTest, full_screen_only_with_the_call_up_fills_the_desktop_with_bars_of_32) {
  // Both full-screen keys are tried before the call is up and must change nothing.
  key('F', 'f');
  EXPECT_FALSE(platform_window_maximised(window_));
  key(platform_vk_f11, 0);
  EXPECT_FALSE(platform_window_maximised(window_));
  call_up();
  key('F', 'f');
  EXPECT_TRUE(platform_window_maximised(window_));
  const platform_rect r = platform_window_rectangle(window_);
  EXPECT_TRUE(same(r, {0, 0, 1280, 1024})) << text(r);
  // The list holds nothing from the creation, which also places the display, so call_up() leaves
  // the log empty. The order matters as well: full screen is announced before the display is given
  // its new place.
  EXPECT_EQ(action_log().calls,
            (std::vector<std::string>{"full_screen 1", "display 1280x960 at 0,32"}));
  // The rounded corners must be dropped here, otherwise the desktop would show through at the
  // corners of the screen.
  EXPECT_TRUE(platform_window_region(window_).empty());
  // The second argument is a position in the menu, not a command: position 2 holds command 1, full
  // screen.
  EXPECT_EQ(platform_menu_item_at(main_window_state_get().menu, 2)->flags & platform_mf_checked,
            platform_mf_checked);
  // The bars are black; everything is client.
  int32_t stride = 0;
  // The stride counts pixels, not bytes, as it is used to index 32-bit values. Row 10 lies within
  // the top bar of 32 rows.
  const uint32_t* pixels = platform_window_pixels(window_, &stride);
  EXPECT_EQ(pixels[10 * stride + 10], 0u);
  // In a framed window (1, 1) is the top-left sizing corner. In full screen it has to be client,
  // so that the desktop's edge cannot be dragged.
  EXPECT_EQ(platform_window_send(window_, platform_wm_nchittest, 0, platform_make_lparam(1, 1)),
            platform_ht_client);
  // Esc leaves it, a second Esc does nothing.
  action_log().calls.clear();
  key(platform_vk_escape, 0x1B);
  EXPECT_FALSE(platform_window_maximised(window_));
  EXPECT_TRUE(same(platform_window_rectangle(window_), kStart));
  // Only the two ends are pinned: full screen is left first and the display is placed last, once
  // the window has its old size again.
  EXPECT_EQ(action_log().calls.front(), "full_screen 0");
  EXPECT_EQ(action_log().calls.back(), "display 800x600 at 8,58");
  action_log().calls.clear();
  key(platform_vk_escape, 0x1B);
  EXPECT_TRUE(action_log().calls.empty());
  // The display's double click (command 1), the caption's maximise, Alt+Enter, F11.
  for (auto toggle : std::vector<std::function<void()>>{
           [&] { platform_window_post(window_, platform_wm_command, 1, 0); },
           [&] { platform_window_post(window_, platform_wm_syscommand, platform_sc_maximize, 0); },
           [&] {
             platform_window_headless_key_with(window_, platform_vk_return, 0, true,
                                               platform_key_press::first);
           },
           [&] { platform_window_headless_key(window_, platform_vk_f11, 0); }}) {
    toggle();
    // The four ways in only post or inject their input, so it has to be handled before the state
    // is read. Esc then brings the window back, and each way starts from the framed window.
    dispatch_all();
    EXPECT_TRUE(platform_window_maximised(window_));
    key(platform_vk_escape, 0x1B);
    EXPECT_FALSE(platform_window_maximised(window_));
  }
}

TEST_F(WidescreenMainWindowTest, full_screen_in_16_to_9_has_bars_of_152) {
  call_up();
  key(platform_vk_f11, 0);
  EXPECT_EQ(action_log().calls,
            (std::vector<std::string>{"full_screen 1", "display 1280x720 at 0,152"}));
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(window_, &stride);
  // Checks the two rows that touch the picture: 151 is the last row of the top bar and 872, which
  // is 152 + 720, the first of the bottom one.
  EXPECT_EQ(pixels[151 * stride + 640], 0u);
  EXPECT_EQ(pixels[872 * stride + 640], 0u);
}

TEST_F(MainWindowTest, keys_send_dtmf_and_camera_frames_and_step_layouts) {
  call_up();
  // The key's code and the character it produced are given separately, because the window looks at
  // both.
  struct Press {
    uint32_t code, character;
  };
  // The character decides where the two disagree: key 3 with '#' sends # and not 3, and the pound
  // sign sends # without any key code. Enter also stands for #.
  const Press digits[] = {{platform_vk_return, '\r'},
                          {0, 0xA3},
                          {'0', '0'},
                          {'1', '1'},
                          {'2', '2'},
                          {'3', '3'},
                          {'4', '4'},
                          {'5', '5'},
                          {'6', '6'},
                          {'7', '7'},
                          {'8', '8'},
                          {'9', '9'},
                          {platform_vk_multiply, '*'},
                          {'3', '#'}};
  for (const Press& p : digits) key(p.code, p.character);
  EXPECT_EQ(dtmf(),
            (std::vector<std::string>{"sendDtmf 7 # 250", "sendDtmf 7 # 250", "sendDtmf 7 0 250",
                                      "sendDtmf 7 1 250", "sendDtmf 7 2 250", "sendDtmf 7 3 250",
                                      "sendDtmf 7 4 250", "sendDtmf 7 5 250", "sendDtmf 7 6 250",
                                      "sendDtmf 7 7 250", "sendDtmf 7 8 250", "sendDtmf 7 9 250",
                                      "sendDtmf 7 * 250", "sendDtmf 7 # 250"}));
  // A key and the frame it must send. In each pair the first direction is 1 and its opposite 2:
  // left and right, up and down, plus and minus. The axes that do not move stay 0.
  struct Camera {
    uint32_t code;
    uint8_t pan, tilt, zoom;
  };
  // Plus and minus appear twice, as the keypad keys and the main keys have different codes but
  // must zoom alike.
  const Camera camera[] = {{platform_vk_left, 1, 0, 0},     {platform_vk_up, 0, 1, 0},
                           {platform_vk_right, 2, 0, 0},    {platform_vk_down, 0, 2, 0},
                           {platform_vk_add, 0, 0, 1},      {platform_vk_oem_plus, 0, 0, 1},
                           {platform_vk_subtract, 0, 0, 2}, {platform_vk_oem_minus, 0, 0, 2}};
  for (const Camera& c : camera) key(c.code, 0);
  const std::vector<FeccMessage> frames = camera_frames();
  // One press gives one frame. This is asserted because the loop below indexes both lists with the
  // same number.
  ASSERT_EQ(frames.size(), std::size(camera));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pan, camera[i].pan) << i;
    EXPECT_EQ(frames[i].tilt, camera[i].tilt) << i;
    EXPECT_EQ(frames[i].zoom, camera[i].zoom) << i;
  }
  key('L', 'l');
  key('L', 'L');
  // The two layout steps are the whole log: the digits and the camera keys go out through the
  // call's services and leave no action behind.
  EXPECT_EQ(action_log().calls, (std::vector<std::string>{"next_layout", "next_layout"}));
  // A held key's repeats do nothing.
  key(platform_vk_return, '\r', true);
  // The third argument marks the press as an automatic repeat. One key of each kind is repeated: a
  // digit, a camera direction and the layout key, besides Enter.
  key('5', '5', true);
  key(platform_vk_left, 0, true);
  key('L', 'l', true);
  // dtmf() and camera_frames() return what has been sent since the test began, so an unchanged
  // total of 14 and 8 shows that the repeats added nothing.
  EXPECT_EQ(dtmf().size(), std::size(digits));
  EXPECT_EQ(camera_frames().size(), std::size(camera));
  EXPECT_EQ(action_log().calls.size(), 2u);
}

// The fixture's window exists but call_up() is not called, so there is no far-end camera to steer
// yet.
TEST_F(MainWindowTest, camera_keys_before_the_call_send_nothing) {
  key(platform_vk_left, 0);
  key(platform_vk_add, 0);
  EXPECT_TRUE(camera_frames().empty());
}

TEST_F(MainWindowTest, debug_keys_act_only_with_the_debug_controls_and_the_call_up) {
  call_up();
  // The call is up but the debug controls are still off, so this pass shows that the setting alone
  // holds the keys back.
  for (uint32_t code : {platform_vk_f2, platform_vk_f3, platform_vk_f5, platform_vk_f6})
    key(code, 0);
  EXPECT_TRUE(action_log().calls.empty());
  // The setting is changed while the window is running, so the keys must read it at each press and
  // not keep an earlier value.
  klav_state().config.debug_controls_on = config_tristate_true;
  key(platform_vk_f2, 0);
  EXPECT_TRUE(has_log("Resolution reduced to: 576x432"));
  key(platform_vk_f3, 0);
  EXPECT_TRUE(has_log("Resolution increased to: 640x480"));
  // A press at a limit must be silent. This one, the second F6 and the first F7 add nothing to the
  // list of actions below.
  key(platform_vk_f3, 0);  // at the largest already
  key(platform_vk_f5, 0);
  key(platform_vk_f6, 0);
  key(platform_vk_f6, 0);  // at level 4 already
  EXPECT_TRUE(has_log("VK_F5: decreasing advertised_rx_resolution to 3"));
  EXPECT_TRUE(has_log("VK_F5: increasing advertised_rx_resolution to 4"));
  key(platform_vk_f7, 0);  // at mpi 1 already
  // The mpi has to be raised first, because the F7 just before found it at its lowest value, 1.
  // The next F7 can then bring it from 2 back to 1.
  key(platform_vk_f8, 0);
  key(platform_vk_f7, 0);
  EXPECT_TRUE(has_log("VK_F10: before mpi: 1"));
  EXPECT_TRUE(has_log("VK_F10: after mpi: 2"));
  EXPECT_TRUE(has_log("VK_F9: before mpi: 2"));
  EXPECT_TRUE(has_log("VK_F9: after mpi: 1"));
  key(platform_vk_f12, 0);
  key('A', 'a');
  key('D', 'd');
  key('I', 'i');
  key('T', 't');
  // In an advertise entry the first figure is the resolution level and the second the mpi: F5
  // gives 3 1, F6 gives 4 1, F8 gives 4 2 and F7 gives 4 1 again. Changing one leaves the other as
  // it was.
  EXPECT_EQ(action_log().calls,
            (std::vector<std::string>{"tx_size 576x432", "tx_size 640x480", "advertise 3 1",
                                      "advertise 4 1", "advertise 4 2", "advertise 4 1", "tx_mpi 2",
                                      "tunnel_status", "profiler_report"}));
  EXPECT_TRUE(has_log("Audio dump."));
  EXPECT_TRUE(has_log("This is an info message"));
}

TEST_F(MainWindowTest, the_menu_lists_its_items_in_order_with_their_texts_and_checks) {
  call_up();
  // The same menu is looked at throughout the test, and the items are fetched anew after the
  // commands because their flags change.
  platform_menu* menu = main_window_state_get().menu;
  ASSERT_NE(menu, nullptr);
  // An item's command number is not its position: command 3 is at position 0 and command 1 at
  // position 2. The texts and positions are checked together, so moving an item fails here.
  struct Item {
    uint32_t id;
    const char* text;
  };
  const Item items[] = {{3, "Mute outgoing audio"}, {4, "Mute outgoing video"},
                        {1, "Full screen"},         {2, "Always on top"},
                        {5, "Send desktop"},        {6, "Next local layout"},
                        {7, "Next participant"},    {8, "Next MCU layout"},
                        {9, "Disconnect"},          {10, "Help"},
                        {11, "Diagnostics"}};
  // Asserted before the loop, which would otherwise ask for items that are not there.
  ASSERT_EQ(platform_menu_count(menu), int32_t(std::size(items)));
  for (size_t i = 0; i < std::size(items); ++i) {
    const platform_menu_item* item = platform_menu_item_at(menu, int32_t(i));
    EXPECT_EQ(item->id, items[i].id);
    EXPECT_EQ(item->text, items[i].text);
    EXPECT_EQ(item->flags & platform_mf_checked, 0u);
  }
  // Commands 3, 4 and 2 are the switches for audio, video and always on top. They stand at
  // positions 0, 1 and 3, the positions read back below.
  for (uint32_t command : {3u, 4u, 2u})
    platform_window_post(window_, platform_wm_command, command, 0);
  dispatch_all();
  for (int32_t index : {0, 1, 3})
    EXPECT_EQ(platform_menu_item_at(menu, index)->flags & platform_mf_checked, platform_mf_checked)
        << index;
  EXPECT_TRUE(platform_window_topmost(window_));
  EXPECT_TRUE(has_log("set window to always on top"));
  // The same three commands a second time switch everything back, followed by the commands that
  // act once and carry no check.
  for (uint32_t command : {3u, 4u, 2u, 5u, 6u, 7u, 8u, 10u, 11u})
    platform_window_post(window_, platform_wm_command, command, 0);
  dispatch_all();
  for (int32_t index : {0, 1, 3})
    EXPECT_EQ(platform_menu_item_at(menu, index)->flags & platform_mf_checked, 0u) << index;
  EXPECT_TRUE(has_log("disable always on top"));
  EXPECT_TRUE(has_log("Show Help returned 1"));
  EXPECT_TRUE(has_log("Failed to create diagnostics dialog: 0x5"));
  // The log is not cleared between the two rounds, so it holds both. Showing the video again is
  // followed by a request for a key frame, while muting it is not. Always on top has no entry,
  // since it changes the window directly.
  EXPECT_EQ(action_log().calls,
            (std::vector<std::string>{"audio_mute 1", "video_mute 1", "audio_mute 0",
                                      "video_mute 0", "key_frame", "start_sharing", "next_layout",
                                      "help /help/index.html", "diagnostics_dialog"}));
  // Next participant and next MCU layout: pan 2, then tilt 2.
  const std::vector<FeccMessage> frames = camera_frames();
  // These two commands steer the far end with camera frames, so they are missing from the list of
  // actions and have to be counted here.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pan, 2);
  EXPECT_EQ(frames[1].tilt, 2);
}

TEST_F(MainWindowTest, audio_mute_waits_for_the_call_and_help_needs_its_location) {
  // Without call_up() the log still holds the display's placing from the creation, which must go
  // before an empty list can be expected.
  action_log().calls.clear();
  platform_window_post(window_, platform_wm_command, 3, 0);
  // The first character alone makes the path empty, which counts as no location: the command then
  // logs a line and opens nothing.
  klav_state().help_path[0] = '\0';
  platform_window_post(window_, platform_wm_command, 10, 0);
  dispatch_all();
  EXPECT_EQ(action_log().calls, std::vector<std::string>{});
  EXPECT_TRUE(has_log("Could not show the Help. The location was not initialised correctly"));
}

TEST_F(MainWindowTest, sharing_steps_the_window_aside_while_its_dialog_runs) {
  call_up();
  platform_window_post(window_, platform_wm_command, 16, 0);
  dispatch_all();
  // The dialog runs inside the handling of the command, so stopping comes after it in the same
  // pass. The content source is given back last, once the sharing has ended.
  EXPECT_EQ(action_log().calls, (std::vector<std::string>{"start_content", "sharing_dialog",
                                                          "stop_sharing", "content_source 0"}));
  // The dialog logs its own creation and end (sharing_dialog_test).
  EXPECT_TRUE(platform_window_visible(window_));
}

// The far end took the token between the grant's command and its handling: the token's
// start attaches nothing, and the window neither steps aside nor shows the dialog.
TEST_F(MainWindowTest, sharing_whose_token_went_meanwhile_starts_nothing) {
  call_up();
  action_log().token_held = false;
  platform_window_post(window_, platform_wm_command, 16, 0);
  platform_window_post(window_, platform_wm_command, 17, 0);  // the request's own notice
  dispatch_all();
  // start_content is tried and fails, so the dialog and stop_sharing are absent. The second entry
  // belongs to command 17 alone.
  EXPECT_EQ(action_log().calls,
            (std::vector<std::string>{"start_content", "end_sharing_dialog"}));
  EXPECT_TRUE(platform_window_visible(window_));
  // Checked besides visibility, as a window can step aside by being minimised while it still
  // counts as visible.
  EXPECT_FALSE(platform_window_minimised(window_));
}

TEST_F(MainWindowTest, a_work_area_too_small_snaps_the_window_to_its_origin) {
  const platform_rect small{0, 0, 800, 600};
  // The rectangle is handed over by address, and the change reaches the window as a message that
  // dispatch_all() delivers.
  platform_window_headless_set_work_area(&small);
  dispatch_all();
  // 4:3 in 800 x 600: 784 wide would need 588 + 94; the height rules: 506 high, 674 wide.
  const platform_rect r = platform_window_rectangle(window_);
  // 506 x 4/3 = 674.67 is rounded down to 674, so the result never exceeds the area: 690 x 600
  // with the frame. The window also moves from (100, 50) to the origin.
  EXPECT_TRUE(same(r, {0, 0, 674 + 16, 600})) << text(r);
  EXPECT_TRUE(has_log("Snapping Window size within working area."));
  EXPECT_TRUE(has_log("WM_SETTINGCHANGE"));
}

TEST_F(MainWindowTest, released_buttons_run_their_commands_once_the_login_window_is_gone) {
  call_up();
  // A button group and the item in it under the pointer at release. The numbers are positions
  // within the group and not menu commands.
  struct Release {
    main_window_group group;
    int32_t item;
  };
  // Bottom-left 1, 3, 4, 5 and 2: next layout, send desktop, mute video, mute audio, next
  // participant; bottom-right 0: Help; a release outside (-1) and a bottom-right item 1 do
  // nothing.
  const Release releases[] = {
      {main_window_group::bottom_left, 1},  {main_window_group::bottom_left, 3},
      {main_window_group::bottom_left, 4},  {main_window_group::bottom_left, 5},
      {main_window_group::bottom_left, 2},  {main_window_group::bottom_right, 0},
      {main_window_group::bottom_left, -1}, {main_window_group::bottom_right, 1},
      {main_window_group::bottom_left, 6}};
  // The handler is called directly, without pointer input, so item numbers that no button has can
  // be tried as well.
  for (const Release& r : releases) main_window_on_button(window_, r.group, r.item);
  dispatch_all();
  // Nine releases leave five actions. Next participant shows up as the camera frame below, and the
  // last three releases name no button and do nothing.
  EXPECT_EQ(action_log().calls,
            (std::vector<std::string>{"next_layout", "start_sharing", "video_mute 1",
                                      "audio_mute 1", "help /help/index.html"}));
  EXPECT_EQ(camera_frames().size(), 1u);
  // Bottom-left 0 is full screen.
  main_window_on_button(window_, main_window_group::bottom_left, 0);
  // Full screen comes last because it rearranges the window and would add its own entries to the
  // list compared above.
  EXPECT_TRUE(platform_window_maximised(window_));
}

TEST_F(MainWindowTest, the_bottom_left_buttons_wait_for_the_login_window_to_go) {
  // A plain child window stands in for the login window, placed over the video area of the
  // starting size.
  platform_window* login =
      platform_window_create(platform_window_kind::child, window_, {8, 58, 808, 658}, "login");
  ASSERT_NE(login, nullptr);
  // This pointer is what the main window looks at to learn whether the login is still showing.
  klav_state().login_window = login;
  action_log().calls.clear();
  main_window_on_button(window_, main_window_group::bottom_left, 1);
  main_window_on_button(window_, main_window_group::bottom_right, 0);
  // Next layout is held back, while Help stays available during the login.
  EXPECT_EQ(action_log().calls, std::vector<std::string>{"help /help/index.html"});
  // The login window is laid over the video area while it lasts.
  platform_window_headless_drag(window_, platform_wmsz_bottom, {100, 50, 916, 50 + 450 + 94});
  dispatch_all();
  // A child's rectangle is given in screen coordinates, so the window's own place is added: 100 +
  // 8 and 50 + 58. The video area after the drag is 600 x 450.
  const platform_rect placed = platform_window_rectangle(login);
  EXPECT_TRUE(same(placed, {100 + 8, 50 + 58, 100 + 8 + 600, 50 + 58 + 450})) << text(placed);
  // The pointer is cleared before the window is destroyed, so the main window is not left holding
  // a login window that no longer exists.
  klav_state().login_window = nullptr;
  platform_window_destroy(login);
}

// CM_FAST_UPDATE (posted with 0, 0) asks for a key frame; the login window's background
// request, which has its number, is no such request when it strays here with its record.
TEST_F(MainWindowTest, the_key_frame_request_is_not_read_from_a_background_request) {
  // A complete, valid record, so that the message arrives just as it would at the login window.
  login_background_request request{{0, 0}, 0, 8, 8, {0, 0, 8, 8}, nullptr};
  action_log().calls.clear();
  // Both messages have the same number, and only the parameters tell them apart: a size and a
  // record here, 0 and 0 for the key frame. The return of 0 tells the sender that nothing was
  // filled in.
  EXPECT_EQ(platform_window_send(window_, login_background_message, sizeof request,
                                 reinterpret_cast<intptr_t>(&request)),
            0);
  dispatch_all();
  EXPECT_TRUE(action_log().calls.empty());
  // The counterpart: the same number with empty parameters must still get through, so the check
  // cannot simply refuse the message.
  ASSERT_TRUE(platform_window_post(window_, CM_FAST_UPDATE, 0, 0));
  dispatch_all();
  EXPECT_EQ(action_log().calls, std::vector<std::string>{"key_frame"});
}

// The display, made before the call is up, waits hidden at the window's top-left, where it
// would cover the close button; the call's layout shows it over the video area.
using main_window_harness::placed_display;
using main_window_harness::placing_actions;

TEST_F(MainWindowTest, the_display_waits_hidden_until_the_call_places_it_over_the_video_area) {
  // The actions are exchanged before the call comes up, so that its layout moves the real display
  // created below and does not just record the move.
  main_window_actions_replace(&placing_actions());
  void* parent = window_;
  // The parent is passed as the address of a variable that holds the window. The handle that comes
  // back is read the same way, through one more pointer.
  placed_display = display_layer_create(800, 600, "Display Window", 0, &parent);
  ASSERT_NE(placed_display, nullptr);
  platform_window* display =
      *static_cast<platform_window**>(display_layer_window_handle(placed_display));
  // The close button's middle on the screen: the window is at (100, 50).
  const platform_point close{100 + 816 - 20, 50 + 16};
  platform_rect r = platform_window_rectangle(display);
  EXPECT_TRUE(same(r, {100, 50, 900, 650})) << text(r);
  // Proves that the danger is real: the close button's middle, (896, 66), lies within the
  // display's rectangle. Only being hidden keeps the display from taking clicks meant for the
  // button.
  EXPECT_TRUE(close.x >= r.left && close.x < r.right && close.y >= r.top && close.y < r.bottom);
  EXPECT_FALSE(platform_window_visible(display));
  (void)platform_window_send(window_, CM_CALL_UP, 0, 0);
  dispatch_all();
  EXPECT_TRUE(platform_window_visible(display));
  r = platform_window_rectangle(display);
  // The video area moved to the screen: 100 + 8 = 108 and 50 + 58 = 108, with the display still
  // 800 x 600.
  EXPECT_TRUE(same(r, {108, 108, 908, 708})) << text(r);
  // The window's end closes the display first.
  platform_window_destroy(window_);
  dispatch_all();
  // The pointer is emptied when the display is closed, so null shows that destroying the window
  // went through that step.
  EXPECT_EQ(placed_display, nullptr);
}

TEST_F(MainWindowTest, a_smaller_display_snaps_the_window_and_logs_its_size) {
  const platform_display_device device{"DISPLAY1", true, true, false};
  const platform_monitor monitor{{0, 0, 1024, 720}, "DISPLAY1"};
  // One device and one monitor of 1024 x 720 replace the larger desktop, and the window learns of
  // it through a display change.
  platform_window_headless_set_layout(&device, 1, &monitor, 1);
  dispatch_all();
  EXPECT_TRUE(has_log("WM_DISPLAYCHANGE: 1024x720"));
  // The window's bottom (744) is off the screen. 4:3 in 1024 x 720: 1008 wide would need
  // 756 + 94; 626 high rules, 834 wide.
  const platform_rect r = platform_window_rectangle(window_);
  // The video is 720 - 94 = 626 high and 834.67 wide, rounded down to 834, so the window becomes
  // 850 x 720 at the origin.
  EXPECT_TRUE(same(r, {0, 0, 834 + 16, 720})) << text(r);
}

TEST_F(MainWindowTest, a_window_that_fits_stays_where_it_is) {
  // The window spans 100 to 916 and 50 to 744, well within this area. There is room for a larger
  // one, but a window that fits must not be enlarged or moved.
  const platform_rect large{0, 0, 1280, 1000};
  platform_window_headless_set_work_area(&large);
  dispatch_all();
  EXPECT_TRUE(same(platform_window_rectangle(window_), kStart));
  EXPECT_FALSE(has_log("Snapping Window size within working area."));
}

TEST_F(MainWindowTest, f1_with_the_debug_controls_sizes_the_window_to_the_received_picture) {
  call_up();
  main_window_state_get().video_rx_width = 352;
  main_window_state_get().video_rx_height = 288;
  key(platform_vk_f1, 0);
  EXPECT_TRUE(same(platform_window_rectangle(window_), kStart));
  klav_state().config.debug_controls_on = config_tristate_true;
  key(platform_vk_f1, 0);
  // 352 x 288 is not 4:3, which would be 264 high for this width. The key sets the size directly,
  // so the picture appears pixel for pixel and the drag rule does not interfere.
  EXPECT_TRUE(same(platform_window_rectangle(window_), {100, 50, 100 + 352 + 16, 50 + 288 + 94}));
  EXPECT_EQ(action_log().calls, std::vector<std::string>{"display 352x288 at 8,58"});
}

// What reached the display's window.
thread_local std::vector<uint32_t> display_messages;
// Notes the message and passes it on to the default handling, so the window behaves normally while
// it is watched.
intptr_t display_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                           intptr_t lparam) {
  display_messages.push_back(message);
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class kDisplayClass{"display", display_procedure, 0};
// Kept outside the test because the lambda that returns it captures nothing and so cannot reach a
// local variable.
platform_window* display_window_for_test = nullptr;

TEST_F(MainWindowTest, display_and_setting_changes_are_forwarded_to_the_display) {
  display_window_for_test = platform_window_create_with(
      &kDisplayClass, platform_window_kind::message_only, nullptr, {0, 0, 1, 1}, "d", nullptr);
  ASSERT_NE(display_window_for_test, nullptr);
  // Static, so the address handed over stays valid after the test's body has ended. It starts as a
  // copy of the recording actions, and only the lookup of the display's window is replaced.
  static const main_window_actions with_display = [] {
    main_window_actions a = main_window_harness::recording_actions();
    a.display_window = [] { return display_window_for_test; };
    return a;
  }();
  main_window_actions_replace(&with_display);
  dispatch_all();
  // The creation itself sends messages to this window, so the list is emptied before the two that
  // matter.
  display_messages.clear();
  platform_window_send(window_, platform_wm_displaychange, 24, platform_make_lparam(1280, 1024));
  platform_window_send(window_, platform_wm_settingchange, 0, 0);
  dispatch_all();
  // An exact list: each change arrives once and in the order sent, with nothing else in between.
  EXPECT_EQ(display_messages,
            (std::vector<uint32_t>{platform_wm_displaychange, platform_wm_settingchange}));
  platform_window_destroy(display_window_for_test);
}

// The frame's own hit-test codes drive the window system's move and size: the bottom-right
// corner sizes the window at 4:3, the title band moves it.
TEST_F(MainWindowTest, the_corner_sizes_at_4_to_3_and_the_title_band_moves_the_window) {
  // The point is relative to the window, 2 pixels inside the far corner of 816 x 694, where the
  // hit test answers bottom-right and the press starts a sizing.
  platform_window_headless_button(window_, platform_mouse_button::left, true, 814, 692);
  dispatch_all();
  // Only the width changes, yet the height must follow: 816 - 200 = 616 leaves a video 600 wide.
  // The release below ends the sizing.
  platform_window_headless_pointer(window_, 814 - 200, 692);  // 200 narrower
  dispatch_all();
  platform_window_headless_button(window_, platform_mouse_button::left, false, 614, 692);
  dispatch_all();
  // Video 600 wide: 450 high.
  EXPECT_TRUE(same(platform_window_rectangle(window_), {100, 50, 100 + 616, 50 + 450 + 94}))
      << text(platform_window_rectangle(window_));
  EXPECT_EQ(action_log().calls.back(), "display 600x450 at 8,58");
  // Row 30 is above 58, where the client area begins, so the same press now starts a move.
  platform_window_headless_button(window_, platform_mouse_button::left, true, 300, 30);
  dispatch_all();
  platform_window_headless_pointer(window_, 340, 10);  // 40 right, 20 up
  dispatch_all();
  platform_window_headless_button(window_, platform_mouse_button::left, false, 340, 10);
  dispatch_all();
  // The pointer's shift is added to the window's place, 100 + 40 and 50 - 20, and the size from
  // the first drag stays.
  EXPECT_TRUE(same(platform_window_rectangle(window_), {140, 30, 140 + 616, 30 + 544}))
      << text(platform_window_rectangle(window_));
}

// A click: press and release at a client point, the pointer brought there first.
void click(platform_window* window, int32_t x, int32_t y) {
  platform_window_headless_pointer(window, x, y);
  platform_window_headless_button(window, platform_mouse_button::left, true, x, y);
  platform_window_headless_button(window, platform_mouse_button::left, false, x, y);
  dispatch_all();
}

// The top-right group in the title band of an 816-wide window: close at x 787-806,
// minimise at 766-785, both y 8-24 (17 high: the band's height).
TEST_F(MainWindowTest, the_top_right_buttons_minimise_and_close_on_release) {
  // The buttons take their height from the band, so the points used below hold only while it is
  // 17.
  EXPECT_EQ(main_window_state_get().metrics.band_height, 17);
  // The message carries screen coordinates, so the window's place at (100, 50) is added. The
  // clicks below use the window's own coordinates.
  EXPECT_EQ(platform_window_send(window_, platform_wm_nchittest, 0,
                                 platform_make_lparam(100 + 790, 50 + 12)),
            platform_ht_close);
  EXPECT_EQ(platform_window_send(window_, platform_wm_nchittest, 0,
                                 platform_make_lparam(100 + 770, 50 + 12)),
            platform_ht_minbutton);
  // Pressed on close, released on minimise: neither acts.
  platform_window_headless_button(window_, platform_mouse_button::left, true, 790, 12);
  // The pointer leaves the pressed button before the release. A button acts only when both happen
  // on it, which lets the user take back a press on close.
  platform_window_headless_pointer(window_, 770, 12);
  platform_window_headless_button(window_, platform_mouse_button::left, false, 770, 12);
  dispatch_all();
  EXPECT_TRUE(platform_window_exists(window_));
  EXPECT_FALSE(platform_window_minimised(window_));
  click(window_, 770, 12);
  EXPECT_TRUE(platform_window_minimised(window_));
  // The window has to be brought back before the next click can land on its buttons.
  platform_window_show(window_, platform_show::restore);
  click(window_, 790, 12);
  EXPECT_FALSE(platform_window_exists(window_));
  EXPECT_TRUE(has_log("WM_CLOSE fired"));
  EXPECT_EQ(klav_stub::calls().back(), "teardown 2");
}

// The bottom-left group from x 12, 24-pixel buttons 4 apart, y 662-685; Help at the bottom
// right, x 780-803.
TEST_F(MainWindowTest, the_bottom_buttons_run_their_commands_and_the_tooltip_follows) {
  call_up();
  // With a step of 24 + 4 = 28, item 1 covers x 40-63, so 50 is next layout. In the same way x 160
  // is item 5, from 12 + 5 x 28 = 152 to 175.
  platform_window_headless_pointer(window_, 50, 670);
  dispatch_all();
  EXPECT_TRUE(main_window_buttons_tooltip().active);
  EXPECT_STREQ(main_window_buttons_tooltip().text, "Next local layout");
  click(window_, 50, 670);
  click(window_, 790, 670);
  EXPECT_EQ(action_log().calls, (std::vector<std::string>{"next_layout", "help /help/index.html"}));
  // The audio mute button's tooltip says what a click does now.
  platform_window_headless_pointer(window_, 160, 670);
  dispatch_all();
  EXPECT_STREQ(main_window_buttons_tooltip().text, "Mute outgoing audio");
  click(window_, 160, 670);
  EXPECT_EQ(action_log().calls.back(), "audio_mute 1");
  // The text changes while the pointer rests on the button, so the tooltip is refreshed by the
  // click and not only by the next move.
  EXPECT_STREQ(main_window_buttons_tooltip().text, "Stop muting outgoing audio");
  // Leaving the window hides it.
  platform_window_headless_leave(window_);
  dispatch_all();
  EXPECT_FALSE(main_window_buttons_tooltip().active);
}

}  // namespace
