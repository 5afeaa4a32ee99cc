// The main window's painting on the headless backend: the frame's outline against the rounded
// rectangle's own formula, the light grey frame, the logo's state for the focus and the
// buttons against ffmpeg's decoding of the pictures blended by the closed form, the video
// area left to the display, the tooltip window that follows the hot button, the menu's
// painter; and on X11 (a private Xvfb) the screen shows what the renderer paints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "client/base/klav_resources.h"
#include "client/ui/main_window_internal.h"
#include "client/ui/main_window_paint.h"
#include "platform/gfx.h"
#include "platform/window.h"
#include "tests/client/picture_oracle.h"
#include "tests/client/ui/main_window_harness.h"
#include "tests/support/box_text_engine.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/scoped_window_backend.h"

namespace {

using main_window_harness::dispatch_all;
using main_window_harness::kMainClass;
using main_window_harness::kStart;
using main_window_harness::MainWindowTest;

constexpr uint32_t kGrey = 0xE0E0E0, kOutline = 0x7E7E7E;
constexpr int32_t kWidth = 816, kHeight = 694;

TEST(MainWindowPaint, the_title_band_is_the_larger_of_the_scaled_line_and_half_the_logo) {
  struct Case {
    int32_t line, logo, expected;
  };
  // 13/8 of the line, rounded half away from zero: 10 -> 16.25, 13 -> 21.125, 16 -> 26.
  const Case cases[] = {{10, 42, 21}, {10, 40, 20}, {13, 0, 21}, {16, 42, 26}, {12, 30, 20},
                        {0, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(main_window_title_height_of(c.line, c.logo), c.expected) << c.line << " " << c.logo;
}

// Whether the pixel's centre lies in an 816 x 694 rectangle with corners of a circle 9 wide.
bool in_rounded(int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return false;
  const double r = 4.5;
  const double cx = x + 0.5 < r ? r : (x + 0.5 > kWidth - r ? kWidth - r : x + 0.5);
  const double cy = y + 0.5 < r ? r : (y + 0.5 > kHeight - r ? kHeight - r : y + 0.5);
  const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
  return dx * dx + dy * dy <= r * r;
}
bool on_outline(int32_t x, int32_t y) {
  return in_rounded(x, y) && (!in_rounded(x - 1, y) || !in_rounded(x + 1, y) ||
                              !in_rounded(x, y - 1) || !in_rounded(x, y + 1));
}

// Whether the canvas shows rows [row, row + height) and columns [column, column + width) of
// picture `number` at (left, top), blended over the grey frame, within 1 per channel.
::testing::AssertionResult shows(const uint32_t* canvas, int32_t stride, uint32_t number,
                                 int32_t column, int32_t row, int32_t width, int32_t height,
                                 int32_t left, int32_t top) {
  const rgba_picture picture = decode_with_ffmpeg(number);
  if (picture.width == 0) return ::testing::AssertionFailure() << "ffmpeg could not decode";
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t got = canvas[(top + y) * stride + left + x];
      for (int channel = 0; channel < 3; ++channel) {
        const double expected = blended_channel(picture.at(column + x, row + y), kGrey, channel);
        const double value = (got >> (16 - 8 * channel)) & 255;
        if (std::fabs(value - expected) > 1.0)
          return ::testing::AssertionFailure() << "picture " << number << " at " << x << ","
                                               << y << " channel " << channel << ": " << value
                                               << " not " << expected;
      }
    }
  return ::testing::AssertionSuccess();
}

using MainWindowPaintTest = MainWindowTest;

TEST_F(MainWindowPaintTest, the_frame_shows_outline_grey_logo_and_buttons_and_leaves_the_video) {
  int32_t stride = 0;
  uint32_t* canvas = platform_window_pixels(window_, &stride);
  ASSERT_NE(canvas, nullptr);
  // The video area is the display's: a repaint leaves what is there.
  for (int32_t y = 58; y < 658; ++y)
    for (int32_t x = 8; x < 808; ++x) canvas[y * stride + x] = 0x123456;
  platform_window_redraw(window_);
  dispatch_all();
  EXPECT_EQ(canvas[300 * stride + 400], 0x123456u);
  EXPECT_EQ(canvas[58 * stride + 8], 0x123456u);
  EXPECT_EQ(canvas[657 * stride + 807], 0x123456u);
  // The corners and edges, 12 pixels deep, against the rounded rectangle's formula: outline,
  // grey inside it, untouched (black) outside the window's region.
  int32_t outline = 0;
  for (const platform_point corner : {platform_point{0, 0}, {kWidth - 12, 0},
                                      {0, kHeight - 12}, {kWidth - 12, kHeight - 12}})
    for (int32_t y = corner.y; y < corner.y + 12; ++y)
      for (int32_t x = corner.x; x < corner.x + 12; ++x) {
        if (corner.y > 0 && x > 0 && x < kWidth - 12) continue;
        const uint32_t expected = on_outline(x, y) ? kOutline : in_rounded(x, y) ? kGrey : 0u;
        outline += on_outline(x, y);
        ASSERT_EQ(canvas[y * stride + x], expected) << x << "," << y;
      }
  EXPECT_GT(outline, 40);
  for (const platform_point p : {platform_point{400, 0}, {0, 347}, {kWidth - 1, 347},
                                 {400, kHeight - 1}})
    EXPECT_EQ(canvas[p.y * stride + p.x], kOutline) << p.x << "," << p.y;
  EXPECT_EQ(canvas[680 * stride + 400], kGrey);
  EXPECT_EQ(canvas[30 * stride + 500], kGrey);
  // The logo's upper (focused) state at x 8, y 17 + 12 + 21 / 2 - 42 / 4 = 29, 120 x 21.
  EXPECT_TRUE(shows(canvas, stride, klav_picture_logo, 0, 0, 120, 21, 8, 29));
  // Close and minimise from the top-right corner (20 wide, 1 apart, 8 in), normal column 1;
  // Help from the bottom-right (24 wide, 4 apart); the call's first button bottom-left.
  EXPECT_TRUE(shows(canvas, stride, klav_picture_close, 20, 0, 20, 17, kWidth - 29, 8));
  EXPECT_TRUE(shows(canvas, stride, klav_picture_minimise, 20, 0, 20, 17, kWidth - 50, 8));
  EXPECT_TRUE(shows(canvas, stride, klav_picture_help, 24, 0, 24, 24, kWidth - 36, kHeight - 32));
  EXPECT_TRUE(shows(canvas, stride, klav_picture_full_screen, 24, 0, 24, 24, 12, kHeight - 32));
  // Without the focus the logo shows its lower state.
  platform_window_headless_focus(window_, true);
  platform_window_headless_focus(window_, false);
  dispatch_all();
  EXPECT_TRUE(shows(canvas, stride, klav_picture_logo, 0, 21, 120, 21, 8, 29));
  // Hovering close draws its hot column.
  platform_window_headless_pointer(window_, kWidth - 20, 12);
  dispatch_all();
  EXPECT_TRUE(shows(canvas, stride, klav_picture_close, 40, 0, 20, 17, kWidth - 29, 8));
}

// While the login window stands, the frame's background is its background: in a window
// so low that the login picture (PNG 167 at (64, 98)) runs past the video area's bottom,
// the bottom frame shows the picture's rows blended over the light grey, as ffmpeg decodes
// them; once the login window has gone the frame is plain grey there.
TEST_F(MainWindowPaintTest, the_login_window_paints_the_frames_background_while_it_stands) {
  const rgba_picture picture = decode_with_ffmpeg(klav_picture_login_background);
  ASSERT_GT(picture.width, 0) << "ffmpeg could not decode";
  // 336 x 250: the video area is 8..328 x 58..214; the picture, cut at the window's height
  // less 98, covers rows 98..247, so rows 215..247 of the bottom frame cross it.
  ASSERT_TRUE(platform_window_move(window_, {100, 50, 100 + 336, 50 + 250}));
  dispatch_all();
  const platform_rect area = main_window_state_get().video_area;
  ASSERT_TRUE(main_window_harness::same(area, {8, 58, 328, 214}))
      << main_window_harness::text(area);
  klav_state().login_window = create_login_window(window_, area.left, area.top,
                                                  area.right - area.left, area.bottom - area.top);
  ASSERT_NE(klav_state().login_window, nullptr);
  platform_window_redraw(window_);
  dispatch_all();
  int32_t stride = 0;
  const uint32_t* canvas = platform_window_pixels(window_, &stride);
  int32_t shaded = 0;
  // Left of the help button (x 300) and above the outline (y 249).
  for (int32_t y = 215; y < 248; ++y)
    for (int32_t x = 64; x < 300; ++x) {
      const uint32_t got = canvas[y * stride + x];
      shaded += (got & 0xFFFFFF) != kGrey;
      for (int channel = 0; channel < 3; ++channel) {
        const double expected = blended_channel(picture.at(x - 64, y - 98), kGrey, channel);
        const double value = (got >> (16 - 8 * channel)) & 255;
        ASSERT_NEAR(value, expected, 1.0) << x << "," << y << " channel " << channel;
      }
    }
  EXPECT_GT(shaded, 100);
  EXPECT_EQ(canvas[230 * stride + 40] & 0xFFFFFF, kGrey);  // left of the picture
  destroy_login_window(klav_state().login_window);
  klav_state().login_window = nullptr;
  platform_window_send(window_, platform_wm_size, 0, 0);
  platform_window_redraw(window_);
  dispatch_all();
  for (int32_t x = 200; x < 300; ++x) EXPECT_EQ(canvas[245 * stride + x] & 0xFFFFFF, kGrey) << x;
}

TEST_F(MainWindowPaintTest, the_title_stands_right_of_the_logo_centred_on_the_title_band) {
  platform_window_set_text_renderer(&kBoxEngine);
  platform_window_redraw(window_);
  dispatch_all();
  int32_t stride = 0;
  const uint32_t* canvas = platform_window_pixels(window_, &stride);
  // "main": 24 x 10 at x 8 + 120 + 8 = 136, its middle on the band's, 17 + 12 + 21 / 2 = 39.
  struct Probe {
    int32_t x, y;
    bool title;
  };
  const Probe probes[] = {{136, 34, true},  {159, 43, true},  {135, 34, false},
                          {160, 34, false}, {136, 33, false}, {136, 44, false}};
  for (const Probe& p : probes)
    EXPECT_EQ(canvas[p.y * stride + p.x], p.title ? main_window_title_colour : kGrey)
        << p.x << "," << p.y;
  platform_window_headless_focus(window_, true);
  platform_window_headless_focus(window_, false);
  dispatch_all();
  EXPECT_EQ(canvas[34 * stride + 136], main_window_title_inactive_colour);
  platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
}

// A font whose line is 16 high makes the title band 26 (13/8 of it, above half the logo's
// 42): the window made at the start's size grows by 5 around the same 800x600 video area.
TEST_F(MainWindowPaintTest, a_taller_font_widens_the_title_band_around_the_same_video_area) {
  platform_window_destroy(window_);
  dispatch_all();
  main_window_reset_for_tests();
  static const platform_text_engine tall{
      box_text, kBoxEngine.extent, [] { return platform_text_metrics{16, 0, 6}; }};
  platform_window_set_text_renderer(&tall);
  window_ = platform_window_create_with(&kMainClass, platform_window_kind::popup, nullptr, kStart,
                                        "main", nullptr);
  ASSERT_NE(window_, nullptr);
  dispatch_all();
  platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
  EXPECT_EQ(main_window_state_get().metrics.title_height, 26);
  const platform_rect r = platform_window_rectangle(window_);
  EXPECT_TRUE(main_window_harness::same(r, {100, 50, 100 + 816, 50 + 694 + 5}))
      << main_window_harness::text(r);
  EXPECT_TRUE(main_window_harness::same(main_window_state_get().video_area, {8, 63, 808, 663}))
      << main_window_harness::text(main_window_state_get().video_area);
}

TEST_F(MainWindowPaintTest, full_screen_paints_no_frame) {
  call_up();
  int32_t stride = 0;
  (void)platform_window_pixels(window_, &stride);
  main_window_toggle_full_screen();
  dispatch_all();
  const platform_rect client = platform_window_client_rectangle(window_);
  ASSERT_EQ(client.right, 1280);
  uint32_t* canvas = platform_window_pixels(window_, &stride);
  // 4:3 in 1280 x 1024: bars of 32 above and below, black; no outline at the edges.
  for (const platform_point p : {platform_point{0, 0}, {640, 31}, {640, 1023 - 31}, {1279, 1023}})
    EXPECT_EQ(canvas[p.y * stride + p.x], 0u) << p.x << "," << p.y;
}

TEST_F(MainWindowPaintTest, the_tooltip_window_follows_the_hot_button) {
  platform_window* tip = main_window_tooltip_window();
  ASSERT_NE(tip, nullptr);
  EXPECT_FALSE(platform_window_visible(tip));
  struct Step {
    int32_t x, y;  // client point
    const char* text;  // shown; null: hidden
  };
  const Step steps[] = {
      {kWidth - 20, 12, "Close"},      {kWidth - 40, 12, "Minimise"},
      {400, 40, nullptr},              {kWidth - 24, kHeight - 20, "Help"},
      {20, kHeight - 20, "Full screen"}, {50, kHeight - 20, "Next local layout"},
  };
  for (const Step& step : steps) {
    platform_window_headless_pointer(window_, step.x, step.y);
    dispatch_all();
    ASSERT_EQ(platform_window_visible(tip), step.text != nullptr) << step.x << "," << step.y;
    if (!step.text) continue;
    const std::vector<platform_text_call> texts = platform_window_text_calls(tip);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().text, step.text);
    // Below the button, inside the screen.
    const platform_rect r = platform_window_rectangle(tip);
    const platform_rect w = platform_window_rectangle(window_);
    EXPECT_TRUE(r.top > w.top + step.y || r.bottom < w.top + step.y) << step.text;
    EXPECT_LE(r.bottom, 1024);
  }
  platform_window_headless_leave(window_);
  dispatch_all();
  EXPECT_FALSE(platform_window_visible(tip));
}

TEST(MainWindowTooltipPlace, below_the_button_else_above_and_inside_the_work_area) {
  const platform_rect area{0, 0, 1280, 1024};
  struct Case {
    platform_rect hot;
    platform_rect expected;
  };
  const Case cases[] = {
      {{100, 100, 120, 117}, {100, 121, 160, 141}},      // below, 4 apart
      {{100, 1000, 124, 1024}, {100, 976, 160, 996}},    // no room below: above
      {{1270, 100, 1280, 117}, {1220, 121, 1280, 141}},  // pushed left inside
  };
  for (const Case& c : cases) {
    const platform_rect got = main_window_tooltip_place(c.hot, {60, 20}, area);
    EXPECT_TRUE(main_window_harness::same(got, c.expected)) << main_window_harness::text(got);
  }
}

// The menu's look, drawn into a bitmap: the fill for normal and hot items, the tick only on
// a checked item, a separator's line.
TEST(MainWindowMenuPainter, items_show_their_fill_tick_and_separator) {
  platform_bitmap* bitmap = platform_gfx_bitmap_create(200, 24);
  platform_dc* dc = platform_gfx_memory_dc();
  ASSERT_TRUE(bitmap && dc);
  (void)platform_gfx_select_bitmap(dc, bitmap);
  int32_t stride = 0;
  const uint32_t* pixels = platform_gfx_bitmap_pixels(bitmap, &stride);
  auto ink_in_check_column = [&](uint32_t fill) {
    int32_t count = 0;
    for (int32_t y = 0; y < 24; ++y)
      for (int32_t x = 0; x < 22; ++x) count += (pixels[y * stride + x] & 0xFFFFFF) != fill;
    return count;
  };
  struct Case {
    uint32_t flags;
    bool hot;
    uint32_t fill;
    bool ticked;
  };
  const Case cases[] = {{0, false, main_window_menu_colour, false},
                        {platform_mf_checked, false, main_window_menu_colour, true},
                        {platform_mf_checked, true, main_window_menu_hot_colour, true},
                        {0, true, main_window_menu_hot_colour, false}};
  for (const Case& c : cases) {
    const platform_menu_item item{3, c.flags, "Mute outgoing audio"};
    const platform_point size = main_window_menu_painter.measure(nullptr, &item);
    EXPECT_GE(size.y, 20);
    EXPECT_GT(size.x, 22 + 24);
    main_window_menu_painter.draw(nullptr, dc, {0, 0, 200, 24}, &item, c.hot);
    EXPECT_EQ(pixels[199] & 0xFFFFFF, c.fill);
    EXPECT_EQ(ink_in_check_column(c.fill) > 0, c.ticked) << c.flags << " " << c.hot;
  }
  const platform_menu_item separator{0, platform_mf_separator, ""};
  EXPECT_EQ(main_window_menu_painter.measure(nullptr, &separator).y, 7);
  main_window_menu_painter.draw(nullptr, dc, {0, 0, 200, 7}, &separator, true);
  EXPECT_EQ(pixels[0 * stride + 100] & 0xFFFFFF, main_window_menu_colour);
  EXPECT_EQ(pixels[3 * stride + 100] & 0xFFFFFF, main_window_menu_line_colour);
  platform_dc_release(dc);
  platform_gfx_bitmap_destroy(bitmap);
}

// On X11 the server shows, through the frame region, the pixels the renderer paints for the
// same window into a bitmap of its own.
TEST(MainWindowX11Paint, the_screen_shows_the_renderers_frame) {
  private_xvfb server("1280x1024x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  klav_stub::install();
  ScopedWindowBackend backend(platform_backend::x11);  // the found one again at the end
  ASSERT_TRUE(backend.chosen());
  klav_state().widescreen = false;
  klav_state().login_window = nullptr;
  main_window_reset_for_tests();
  main_window_actions_replace(&main_window_harness::recording_actions());
  platform_window* window = platform_window_create_with(&kMainClass, platform_window_kind::popup,
                                                        nullptr, kStart, "main", nullptr);
  ASSERT_NE(window, nullptr);
  platform_bitmap* bitmap = platform_gfx_bitmap_create(kWidth, kHeight);
  platform_dc* dc = platform_gfx_memory_dc();
  ASSERT_TRUE(bitmap && dc);
  (void)platform_gfx_select_bitmap(dc, bitmap);
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx",
                static_cast<unsigned long long>(platform_window_native_id(window)));
  // The paint comes once the server has mapped the window: a few rounds of messages.
  std::string mismatch = "no screenshot";
  for (int32_t round = 0; round < 50 && !mismatch.empty(); ++round) {
    dispatch_all();
    main_window_paint_to(window, dc);
    int32_t stride = 0;
    const uint32_t* expected = platform_gfx_bitmap_pixels(bitmap, &stride);
    const std::vector<uint8_t> shot = xvfb_screenshot(server.display(), id, scratch.path());
    if (shot.size() != size_t(kWidth * kHeight * 4)) continue;
    mismatch.clear();
    const main_window_region& frame = main_window_state_get().frame_region;
    int32_t compared = 0;
    for (int32_t y = 0; y < kHeight && mismatch.empty(); ++y)
      for (int32_t x = 0; x < kWidth; ++x) {
        if (!main_window_region_contains(frame, x, y)) continue;
        const uint8_t* p = &shot[size_t(y * kWidth + x) * 4];
        const uint32_t got = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        ++compared;
        if (got != (expected[y * stride + x] & 0xFFFFFF)) {
          mismatch = std::to_string(x) + "," + std::to_string(y);
          break;
        }
      }
    if (mismatch.empty()) EXPECT_GT(compared, 50000);
  }
  EXPECT_EQ(mismatch, "");
  platform_dc_release(dc);
  platform_gfx_bitmap_destroy(bitmap);
  platform_window_destroy(window);
  dispatch_all();
  main_window_actions_replace(nullptr);
  klav_services_replace(nullptr);
}

}  // namespace
