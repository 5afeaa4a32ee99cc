// The image buttons on the headless backend: the strip's four columns, placement from the
// anchor edges, the hover, press and release rows with the tooltip that follows the hot
// button, and the mute pictures. The pictures' pixels are judged against ffmpeg's decoding
// of the PNG files, blended by the closed form.
#include "client/ui/image_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "client/base/klav_resources.h"
#include "platform/gfx.h"
#include "platform/window.h"
#include "tests/client/picture_oracle.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/scoped_window_backend.h"

namespace {

// Not a value the numbered strip pixels (0 to 99) can take, so a pixel the control left alone
// cannot be mistaken for a drawn column.
constexpr uint32_t kBackground = 0xE0E0E0;

// Whether the canvas shows column `state` of picture `number` at (left, top), blended over
// the background by the closed form, within 1 per channel.
::testing::AssertionResult canvas_shows(const uint32_t* canvas, int32_t stride, uint32_t number,
                                        int32_t state, int32_t left, int32_t top) {
  rgba_picture picture = decode_with_ffmpeg(number);
  // Without this check an undecoded picture would have no pixels to compare, and the loops below
  // would end in success.
  if (picture.width == 0) return ::testing::AssertionFailure() << "ffmpeg could not decode";
  // The file holds the four states side by side, so a strip 80 pixels wide gives columns of 20,
  // and state 2 is read from x 40 to 59.
  const int32_t width = picture.width / 4;
  for (int32_t y = 0; y < picture.height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* p = picture.at(state * width + x, y);
      const uint32_t got = canvas[(top + y) * stride + left + x];
      for (int channel = 0; channel < 3; ++channel) {
        const double expected = blended_channel(p, kBackground, channel);
        // Channel 0 is bits 16 to 23 of the canvas pixel, channel 1 bits 8 to 15 and channel 2
        // bits 0 to 7. The expected value can be a fraction while the canvas holds whole numbers,
        // hence the tolerance of 1.
        const double value = (got >> (16 - 8 * channel)) & 255;
        if (std::fabs(value - expected) > 1.0)
          return ::testing::AssertionFailure()
                 << "picture " << number << " state " << state << " at " << x << "," << y
                 << " channel " << channel << ": " << value << " not " << expected;
      }
    }
  return ::testing::AssertionSuccess();
}

// Gives each test a fresh 640 x 480 headless window, a memory context for drawing, and a tooltip
// whose changes are logged in order. A test hands tooltip_ to its control with set_tooltip when it
// wants that log.
class ImageControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    window_ = platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 640, 480},
                                     "image controls");
    ASSERT_NE(window_, nullptr);
    memory_ = platform_gfx_memory_dc();
    // The callback captures nothing, so the log reaches it through the context pointer. Showing a
    // tooltip is logged as "on:" with its text and hiding it as "off", which lets a test compare
    // whole sequences of calls.
    tooltip_.changed = [](void* context, const image_control_tooltip* tooltip) {
      static_cast<std::vector<std::string>*>(context)->push_back(
          tooltip->active ? std::string("on:") + tooltip->text : std::string("off"));
    };
    tooltip_.context = &tooltip_log_;
  }
  void TearDown() override {
    platform_dc_release(memory_);
    platform_window_destroy(window_);
  }
  // Paints the background, then the control.
  void paint(const ImageControl& control) {
    platform_dc* dc = platform_window_get_dc(window_);
    // Refilled on each paint: translucent edges must blend over kBackground, not over the state
    // drawn before, or the closed form in canvas_shows would not match.
    platform_gfx_fill_rectangle(dc, {0, 0, 640, 480}, {kBackground});
    control.draw(dc, memory_);
    platform_dc_release(dc);
  }
  uint32_t pixel(int32_t x, int32_t y) {
    int32_t stride = 0;
    // The stride counts pixels, not bytes, since it indexes a uint32_t array.
    return platform_window_pixels(window_, &stride)[y * stride + x];
  }
  ::testing::AssertionResult shows(uint32_t number, int32_t state, int32_t left, int32_t top) {
    int32_t stride = 0;
    return canvas_shows(platform_window_pixels(window_, &stride), stride, number, state, left, top);
  }

  platform_window* window_ = nullptr;
  platform_dc* memory_ = nullptr;
  image_control_tooltip tooltip_{};
  std::vector<std::string> tooltip_log_;
};

TEST_F(ImageControlTest, AHundredPixelStripGivesFourColumnsOfTwentyFive) {
  // Opaque pixels that name their own column: 0xFF000000 | column.
  platform_bitmap* strip = platform_gfx_bitmap_create(100, 6);
  int32_t stride = 0;
  uint32_t* pixels = platform_gfx_bitmap_pixels(strip, &stride);
  // Because the pixels are opaque, the canvas shows the column number itself: state 1 at x 2 of
  // the button must read 25 + 2 = 27.
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 100; ++x) pixels[y * stride + x] = 0xFF000000u | uint32_t(x);
  ImageControl control(true, true);
  control.setup(window_, 8, 8, 4);
  control.add_item(0, strip, klav_string_help);
  const ImageControlItem& item = control.items()[0];
  EXPECT_EQ(item.width, 25);
  EXPECT_EQ(item.height, 6);
  EXPECT_EQ(item.x, 12);  // margin 8 + spacing 4
  EXPECT_EQ(item.y, 8);
  EXPECT_EQ(control.largest_height(), 6);
  const int32_t first_column[] = {0, 25, 50, 75};
  for (int32_t state = 0; state < 4; ++state) {
    control.item(0).state = state;
    paint(control);
    for (int32_t x = 0; x < 25; ++x)
      ASSERT_EQ(pixel(12 + x, 8), uint32_t(first_column[state] + x)) << state << " " << x;
    // The button covers x 12 to 36, so 11 and 37 are the nearest pixels on either side. A column
    // drawn too wide or shifted by one would change one of them.
    EXPECT_EQ(pixel(11, 8), kBackground);
    EXPECT_EQ(pixel(37, 8), kBackground);
  }
  platform_gfx_bitmap_destroy(strip);
}

TEST_F(ImageControlTest, TopRightButtonsGrowLeftwardFromTheCorner) {
  TopRightImageControl control;
  control.setup(window_, 8, 8);
  ASSERT_EQ(control.items().size(), 2u);
  // With a right anchor, x is the distance from the window's right edge to the button's left edge,
  // so it includes the button's own width: 640 - 29 = 611 and 640 - 50 = 590.
  EXPECT_EQ(control.items()[0].x, 29);  // 8 + 1 + 20
  EXPECT_EQ(control.items()[0].width, 20);
  EXPECT_EQ(control.items()[1].x, 50);  // 8 + 1 + (1 + 20) + 20
  EXPECT_EQ(control.largest_height(), 17);
  int32_t left = 0, top = 0;
  control.item_origin(control.items()[0], &left, &top);
  EXPECT_EQ(left, 611);
  EXPECT_EQ(top, 8);
  struct hit {
    int32_t x, y, id;
  };
  // The points sit on both sides of each edge. The first button covers x 611 to 630 and y 8 to 24,
  // the second x 590 to 609, so 610 is the one-pixel gap and belongs to neither.
  const hit hits[] = {{611, 8, 0},  {630, 24, 0}, {631, 8, -1},  {610, 8, -1}, {609, 8, 1},
                      {590, 24, 1}, {589, 8, -1}, {620, 25, -1}, {620, 7, -1}};
  for (const hit& h : hits) EXPECT_EQ(control.hit_test(h.x, h.y), h.id) << h.x << "," << h.y;
  // A second setup (a window made again) starts the row over.
  control.setup(window_, 8, 8);
  ASSERT_EQ(control.items().size(), 2u);
  EXPECT_EQ(control.items()[0].x, 29);
  paint(control);
  EXPECT_TRUE(shows(klav_picture_close, image_item_normal, 611, 8));
  EXPECT_TRUE(shows(klav_picture_minimise, image_item_normal, 590, 8));
  control.release_bitmaps();
  // The items stay in the list after the release; only their bitmap pointers are cleared.
  EXPECT_EQ(control.items()[0].bitmap, nullptr);
}

TEST_F(ImageControlTest, HoverPressReleaseRowsAndTheTooltipFollowingTheHotButton) {
  TopRightImageControl control;  // close at x 611-630, minimise at 590-609, y 8-24
  control.setup(window_, 8, 8);
  control.set_tooltip(&tooltip_);
  enum class act { hover, press, release, leave };
  struct row {
    act action;
    int32_t x, y;
    int32_t result;  // hover, leave: redraw (1/0); press: the item's id or -1; release: id
    int32_t close_state, minimise_state;
    std::vector<std::string> tooltip;  // the tooltip calls this row makes
  };
  // The rows form one sequence, each starting from the state the row before left. States read 1
  // normal, 2 hot, 3 pressed. Press and release take no position: they act on the button the last
  // hover made hot. So pressing minimise, moving to close and releasing gives -1, and close ends
  // hot, not clicked.
  const row rows[] = {
      {act::hover, 620, 10, 1, 2, 1, {"on:Close"}},
      {act::hover, 625, 20, 0, 2, 1, {}},  // motion inside one button: no redraw
      {act::press, 0, 0, 0, 3, 1, {}},
      {act::release, 0, 0, 0, 2, 1, {}},  // released on the button it was pressed on
      {act::hover, 600, 10, 1, 1, 2, {"off", "on:Minimise"}},
      {act::press, 0, 0, 1, 1, 3, {}},
      {act::hover, 620, 10, 1, 2, 1, {"off", "on:Close"}},
      {act::release, 0, 0, -1, 2, 1, {}},  // released outside the pressed button
      {act::hover, 300, 300, 1, 1, 1, {"off"}},
      {act::hover, 301, 300, 0, 1, 1, {}},
      {act::press, 0, 0, -1, 1, 1, {}},
      {act::release, 0, 0, -1, 1, 1, {}},
      {act::leave, 0, 0, 0, 1, 1, {}},
      {act::hover, 620, 10, 1, 2, 1, {"on:Close"}},
      {act::leave, 0, 0, 1, 1, 1, {"off"}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    tooltip_log_.clear();
    int32_t result = 0;
    switch (r.action) {
      case act::hover:
        result = control.hover(r.x, r.y) ? 1 : 0;
        break;
      case act::press: {
        const ImageControlItem* pressed = control.press();
        // Id 0 is a real button (close), so no button has to be reported as -1.
        result = pressed != nullptr ? pressed->id : -1;
        break;
      }
      case act::release:
        result = control.release();
        break;
      case act::leave:
        result = control.leave() ? 1 : 0;
        break;
    }
    EXPECT_EQ(result, r.result) << "row " << i;
    EXPECT_EQ(control.items()[0].state, r.close_state) << "row " << i;
    EXPECT_EQ(control.items()[1].state, r.minimise_state) << "row " << i;
    // Compares the whole log, so an extra call fails the row as well, and so does "on" arriving
    // before the old button's "off".
    EXPECT_EQ(tooltip_log_, r.tooltip) << "row " << i;
  }
  // A disabled button is hot for its tooltip but takes neither state.
  control.item(1).state = image_item_disabled;
  EXPECT_TRUE(control.hover(600, 10));
  EXPECT_STREQ(tooltip_.text, "Minimise");
  // Press still returns the disabled item; it is the release below, giving -1, that shows no click
  // took place.
  ASSERT_NE(control.press(), nullptr);
  EXPECT_EQ(control.items()[1].state, image_item_disabled);
  EXPECT_EQ(control.release(), -1);
  // Moving away must not put the disabled button back to normal, as it does for an enabled one.
  EXPECT_TRUE(control.hover(620, 10));
  EXPECT_EQ(control.items()[1].state, image_item_disabled);
  control.release_bitmaps();
}

TEST_F(ImageControlTest, MutingShowsTheOtherPictureAndTooltip) {
  BottomLeftImageControl control;
  control.setup(window_, 8, 8);
  control.set_tooltip(&tooltip_);
  ASSERT_EQ(control.items().size(), 6u);
  const ImageControlItem& audio = control.items()[5];
  EXPECT_EQ(audio.width, 24);
  // Five buttons of 24 pixels, each with a spacing of 4, come first: 12 + 5 * 28 = 152. This row
  // is anchored at the left, so x is also the button's place in the window.
  EXPECT_EQ(audio.x, 8 + 4 + 5 * (4 + 24));
  int32_t left = 0, top = 0;
  control.item_origin(audio, &left, &top);
  EXPECT_EQ(top, 480 - 8 - 24);
  paint(control);
  EXPECT_TRUE(shows(klav_picture_audio, image_item_normal, left, top));
  int32_t first_left = 0;
  control.item_origin(control.items()[0], &first_left, &top);
  EXPECT_EQ(first_left, 12);
  EXPECT_TRUE(shows(klav_picture_full_screen, image_item_normal, first_left, top));

  // The button under the mouse is clicked: its picture and tooltip change at once.
  ASSERT_TRUE(control.hover(left + 5, top + 5));
  ASSERT_NE(control.press(), nullptr);
  ASSERT_EQ(control.release(), 5);
  // The release left the button hot, and swapping the picture must keep that state, so the hot
  // column of the muted picture is expected next.
  control.set_audio_mute_image(true);
  EXPECT_STREQ(tooltip_.text, "Stop muting outgoing audio");
  EXPECT_TRUE(tooltip_.active);
  paint(control);
  EXPECT_TRUE(shows(klav_picture_audio_muted, image_item_hot, left, top));
  // The counterpart of the check above: it proves the two pictures differ by more than the
  // tolerance, so a match really tells them apart.
  EXPECT_FALSE(shows(klav_picture_audio, image_item_hot, left, top));
  control.set_audio_mute_image(false);
  EXPECT_STREQ(tooltip_.text, "Mute outgoing audio");
  paint(control);
  EXPECT_TRUE(shows(klav_picture_audio, image_item_hot, left, top));

  // The video button, not hot, changes its picture and keeps the tooltip where it is.
  control.set_video_mute_image(true);
  EXPECT_STREQ(tooltip_.text, "Mute outgoing audio");
  // The new text is kept in the item as a string id, although the visible tooltip still belongs to
  // the audio button.
  EXPECT_EQ(control.items()[4].tooltip, klav_string_unmute_video);
  paint(control);
  int32_t video_left = 0;
  control.item_origin(control.items()[4], &video_left, &top);
  EXPECT_TRUE(shows(klav_picture_video_muted, image_item_normal, video_left, top));
  control.release_bitmaps();
}

// On X11 the same drawing reaches the screen: what the server shows of the window is its
// canvas, and the canvas shows the pictures.
TEST(ImageControlX11Test, ButtonsOnTheScreenAreTheCanvas) {
  private_xvfb server("800x600x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Declared after the server, so it is destroyed first and the backend is changed back while the
  // X server is still running.
  ScopedWindowBackend backend(platform_backend::x11);  // the found one again at the end
  ASSERT_TRUE(backend.chosen());
  // The rectangle is left, top, right, bottom: 650 - 10 by 490 - 10 gives the same 640 x 480 area
  // as the headless tests, so the button positions carry over.
  platform_window* window = platform_window_create(platform_window_kind::top_level, nullptr,
                                                   {10, 10, 650, 490}, "image controls");
  ASSERT_NE(window, nullptr);
  BottomLeftImageControl bottom_left;
  bottom_left.setup(window, 8, 8);
  TopRightImageControl top_right;
  top_right.setup(window, 8, 8);
  // The point lies inside the close button (x 611 to 630), which is why its hot column is expected
  // on the canvas below.
  ASSERT_TRUE(top_right.hover(615, 10));
  platform_dc* dc = platform_window_get_dc(window);
  platform_dc* memory = platform_gfx_memory_dc();
  platform_gfx_fill_rectangle(dc, {0, 0, 640, 480}, {kBackground});
  bottom_left.draw(dc, memory);
  top_right.draw(dc, memory);
  platform_dc_release(memory);
  platform_dc_release(dc);
  // Drawing changes the canvas; presenting sends it to the server, so it has to come before the
  // screenshot.
  ASSERT_TRUE(platform_window_present(window));
  int32_t stride = 0;
  const uint32_t* canvas = platform_window_pixels(window, &stride);
  EXPECT_TRUE(canvas_shows(canvas, stride, klav_picture_close, image_item_hot, 611, 8));
  EXPECT_TRUE(canvas_shows(canvas, stride, klav_picture_audio, image_item_normal, 152, 448));
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx",
                static_cast<unsigned long long>(platform_window_native_id(window)));
  std::vector<uint8_t> shot = xvfb_screenshot(server.display(), id, scratch.path());
  // Four bytes per pixel. The size is asserted first because the loop indexes the shot without
  // further checks.
  ASSERT_EQ(shot.size(), size_t(640 * 480 * 4));
  for (int32_t y = 0; y < 480; ++y)
    for (int32_t x = 0; x < 640; ++x) {
      const uint8_t* p = &shot[size_t(y * 640 + x) * 4];
      // The screenshot's bytes run from the lowest channel up, and its fourth byte is ignored. The
      // match is exact, with no tolerance, since both sides should hold the same pixels.
      ASSERT_EQ(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16, canvas[y * stride + x])
          << x << "," << y;
    }
  bottom_left.release_bitmaps();
  top_right.release_bitmaps();
  platform_window_destroy(window);
}

}  // namespace
