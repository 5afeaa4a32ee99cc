/*
 * Checks the drawing layer by comparing its pixels and regions with results worked out separately,
 * from real-number formulas, tables made by hand or simple geometry. The usual path is to write
 * source pixels through bitmap_dc, draw from one dc to another and read the target's pixels back.
 * Pixels are 32-bit values with alpha in the top byte and blue in the lowest. Rectangles are given
 * as left, top, right, bottom, with the right and bottom edges left out. The window test draws on
 * a headless window in place of a bitmap.
 */
#include "platform/gfx.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Owns a bitmap together with a memory dc that has it selected, so what is drawn through dc can be
// read back through at(). It must not be copied, because both copies would release the same pair.
struct bitmap_dc {
  platform_bitmap* bitmap;
  platform_dc* dc;
  bitmap_dc(int32_t width, int32_t height)
      : bitmap(platform_gfx_bitmap_create(width, height)), dc(platform_gfx_memory_dc()) {
    (void)platform_gfx_select_bitmap(dc, bitmap);
  }
  // The dc goes first, since it still has the bitmap selected.
  ~bitmap_dc() {
    platform_dc_release(dc);
    platform_gfx_bitmap_destroy(bitmap);
  }
  // Gives a reference into the bitmap's own memory, for reading and writing. The stride counts
  // pixels, not bytes. Nothing checks x and y, so they must lie inside the bitmap.
  uint32_t& at(int32_t x, int32_t y) {
    int32_t stride = 0;
    return platform_gfx_bitmap_pixels(bitmap, &stride)[ptrdiff_t(y) * stride + x];
  }
};

// The blend as the arithmetic says, in real numbers.
double closed_form(uint32_t source, uint32_t destination, int channel, double constant,
                   platform_alpha_format format) {
  // Channel 0 is the lowest byte and channel 3 the alpha, which is blended by the same formula as
  // the colours.
  double s = (source >> (8 * channel)) & 255, d = (destination >> (8 * channel)) & 255;
  // With constant_only the source's own alpha byte plays no part in how much of the destination
  // remains.
  double source_alpha = format == platform_alpha_format::per_pixel
                            ? ((source >> 24) & 255) * constant / 255.0
                            : constant;
  // The source is already multiplied by its alpha, so it is scaled by the constant alone. For s =
  // 100, source alpha 200, constant 128 and d = 50, the scaled alpha is 100.4 and the result 50.2
  // + 50 x 154.6 / 255 = 80.5.
  return s * constant / 255.0 + d * (255.0 - source_alpha) / 255.0;
}

TEST(PlatformGfxTest, AlphaBlendOfPremultipliedSourcesFollowsTheClosedForm) {
  // The fixed seed gives the same pixels on every run, so a failure can be repeated.
  std::mt19937 random(7);
  constexpr int32_t width = 64, height = 16;
  for (uint8_t constant : {uint8_t{255}, uint8_t{128}}) {
    for (platform_alpha_format format :
         {platform_alpha_format::per_pixel, platform_alpha_format::constant_only}) {
      bitmap_dc source(width, height), target(width, height);
      std::vector<uint32_t> before;
      for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
          // Premultiplied: no channel above the alpha; the extremes 0 and 255 included.
          uint32_t alpha = (x == 0) ? 0 : (x == 1) ? 255 : random() % 256;
          uint32_t pixel = alpha << 24;
          for (int shift = 0; shift < 24; shift += 8)
            pixel |= (alpha == 0 ? 0 : random() % (alpha + 1)) << shift;
          source.at(x, y) = pixel;
          // The target may hold anything: as no source channel exceeds its alpha, the blended sum
          // cannot pass 255.
          target.at(x, y) = random();
          // The blend overwrites the target, so the formula needs the old values, stored row by
          // row and found again at y * width + x.
          before.push_back(target.at(x, y));
        }
      ASSERT_TRUE(platform_gfx_alpha_blend(target.dc, {0, 0, width, height}, source.dc,
                                           {0, 0, width, height}, {constant, format}));
      for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
          for (int channel = 0; channel < 4; ++channel) {
            double expected = closed_form(source.at(x, y), before[size_t(y * width + x)], channel,
                                          constant, format);
            double got = (target.at(x, y) >> (8 * channel)) & 255;
            // One step of tolerance leaves room for the rounding of integer arithmetic against the
            // exact result.
            ASSERT_NEAR(got, expected, 1.0) << "constant " << int(constant) << " x " << x << " y "
                                            << y << " channel " << channel;
          }
    }
  }
}

TEST(PlatformGfxTest, AlphaBlendStretchesAndRefusesSourcesOutsideTheBitmap) {
  bitmap_dc source(4, 1), target(8, 2);
  // Opaque pixels that differ in their lowest byte, 1 to 4, so a target pixel shows which source
  // column it came from.
  for (int32_t x = 0; x < 4; ++x) source.at(x, 0) = 0xFF000000u | uint32_t(x + 1);
  ASSERT_TRUE(platform_gfx_alpha_blend(target.dc, {0, 0, 8, 2}, source.dc, {0, 0, 4, 1},
                                       {255, platform_alpha_format::per_pixel}));
  // Each source pixel covers a 2 x 2 block and neighbours are not mixed: target column 5 shows
  // source column 2, whose value is 3.
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(target.at(x, y), 0xFF000000u | uint32_t(x / 2 + 1));
  // The source rectangle ends at column 5 of a bitmap 4 wide. The call is refused outright instead
  // of being trimmed to fit.
  EXPECT_FALSE(platform_gfx_alpha_blend(target.dc, {0, 0, 8, 2}, source.dc, {0, 0, 5, 1},
                                        {255, platform_alpha_format::per_pixel}));
  // A target rectangle of zero width is refused too.
  EXPECT_FALSE(platform_gfx_alpha_blend(target.dc, {0, 0, 0, 2}, source.dc, {0, 0, 4, 1},
                                        {255, platform_alpha_format::per_pixel}));
}

// Two overlapping rectangles: A = [10, 50) x [10, 40), B = [30, 70) x [20, 60).
struct region_point {
  int32_t x, y;
  bool in_a, in_b;  // by hand from the rectangles' edges
};
// Several points sit right on an edge: (49, 39) is the last pixel of A, while (50, 39) is already
// outside it because the right edge is exclusive.
constexpr region_point kRegionPoints[] = {
    {10, 10, true, false}, {49, 39, true, true},  {50, 39, false, true}, {29, 25, true, false},
    {30, 25, true, true},  {30, 19, true, false}, {69, 59, false, true}, {70, 59, false, false},
    {40, 40, false, true}, {9, 10, false, false}, {45, 30, true, true},  {60, 15, false, false},
    {35, 45, false, true}, {10, 39, true, false},
};

TEST(PlatformGfxTest, RegionCombinationsAgainstATableOfPoints) {
  platform_region* a = platform_gfx_region_rectangle({10, 10, 50, 40});
  platform_region* b = platform_gfx_region_rectangle({30, 20, 70, 60});
  struct mode_case {
    platform_region_combine mode;
    bool (*expected)(bool, bool);
  };
  const mode_case modes[] = {
      {platform_region_combine::difference, [](bool in_a, bool in_b) { return in_a && !in_b; }},
      {platform_region_combine::unite, [](bool in_a, bool in_b) { return in_a || in_b; }},
      {platform_region_combine::intersection, [](bool in_a, bool in_b) { return in_a && in_b; }},
  };
  for (const mode_case& m : modes) {
    // Begins as an empty region and is there to receive the result; a and b must come through
    // unchanged for the next mode.
    platform_region* result = platform_gfx_region_rectangle({0, 0, 0, 0});
    platform_gfx_region_combine(result, a, b, m.mode);
    for (const region_point& p : kRegionPoints)
      EXPECT_EQ(platform_gfx_region_contains(result, p.x, p.y), m.expected(p.in_a, p.in_b))
          << "mode " << int(m.mode) << " point " << p.x << "," << p.y;
    platform_gfx_region_destroy(result);
  }
  // In place: a := a - b, then the bounds of what is left.
  platform_gfx_region_combine(a, a, b, platform_region_combine::difference);
  // The overlap with B is only A's lower right part. What remains still reaches column 49 in the
  // rows above 20 and row 39 in the columns left of 30, so the bounds stay those of A.
  platform_rect bounds = platform_gfx_region_bounds(a);
  EXPECT_EQ(bounds.left, 10);
  EXPECT_EQ(bounds.top, 10);
  EXPECT_EQ(bounds.right, 50);
  EXPECT_EQ(bounds.bottom, 40);
  // Result and both inputs are the same region, so the inputs have to be read in full before the
  // result is stored.
  platform_gfx_region_combine(a, a, a, platform_region_combine::difference);
  EXPECT_TRUE(platform_gfx_region_empty(a));
  platform_gfx_region_destroy(a);
  platform_gfx_region_destroy(b);
}

TEST(PlatformGfxTest, RoundRectangleCornersAreQuarterEllipses) {
  // 40 x 30 with 10 x 10 corners: a circle of radius 5 at each corner.
  platform_region* r = platform_gfx_region_round_rectangle({0, 0, 40, 30}, 10, 10);
  struct corner_point {
    int32_t x, y;
    bool in;
  };
  // Pixel centres against the circle round (5, 5): (0.5, 0.5) lies 6.4 away, (1.5, 1.5) 4.9,
  // (0.5, 4.5) 4.53, (2.5, 0.5) 5.15.
  const corner_point points[] = {
      {0, 0, false}, {1, 1, true},    {0, 4, true},    {2, 0, false}, {39, 0, false},
      {38, 1, true}, {0, 29, false},  {39, 29, false}, {20, 0, true}, {0, 15, true},
      {5, 0, true},  {40, 15, false}, {20, 30, false},
  };
  // The points near the other corners mirror (0, 0) and (1, 1). Column 40 and row 30 are the
  // exclusive edges, so (40, 15) and (20, 30) are outside although they lie halfway along a side.
  for (const corner_point& p : points)
    EXPECT_EQ(platform_gfx_region_contains(r, p.x, p.y), p.in) << p.x << "," << p.y;
  platform_gfx_region_destroy(r);
}

TEST(PlatformGfxTest, FrameRegionDrawsAOnePixelOutline) {
  // A ring: [4, 36) x [3, 23) less [12, 28) x [9, 17); the outline is the outer rectangle's
  // border and the ring's pixels beside the hole.
  platform_region* ring = platform_gfx_region_rectangle({4, 3, 36, 23});
  platform_region* hole = platform_gfx_region_rectangle({12, 9, 28, 17});
  platform_gfx_region_combine(ring, ring, hole, platform_region_combine::difference);
  // Larger than the ring on each side, so a line drawn outside it would show. The zeros expected
  // elsewhere rely on a new bitmap starting out cleared.
  bitmap_dc canvas(40, 26);
  platform_gfx_frame_region(canvas.dc, ring, {0x123456});
  for (int32_t y = 0; y < 26; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      // The outline lies inside the region: with exclusive edges at 36 and 23, its last column is
      // 35 and its last row 22.
      bool outer = (x == 4 || x == 35) && y >= 3 && y < 23;
      outer = outer || ((y == 3 || y == 22) && x >= 4 && x < 36);
      // Beside the hole to the left, right, above or below (the hole's diagonal corners
      // touch it only at a corner and stay out).
      bool around_hole =
          ((x == 11 || x == 28) && y >= 9 && y < 17) || ((y == 8 || y == 17) && x >= 12 && x < 28);
      EXPECT_EQ(canvas.at(x, y), (outer || around_hole) ? 0x123456u : 0u) << x << "," << y;
    }
  platform_gfx_region_destroy(ring);
  platform_gfx_region_destroy(hole);
}

TEST(PlatformGfxTest, FillsAndBlitsStayInsideTheClipAndTheSurface) {
  bitmap_dc source(8, 8), target(16, 16);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) source.at(x, y) = 0xFF000000u | uint32_t(y * 8 + x);
  // Corners as wide and high as the square itself make the clip a full circle of radius 8 round
  // (8, 8).
  platform_region* clip = platform_gfx_region_round_rectangle({0, 0, 16, 16}, 16, 16);
  platform_gfx_select_clip(target.dc, clip);
  // The rectangle reaches past all four sides of the bitmap, so both the clip and the surface have
  // to limit it.
  platform_gfx_fill_rectangle(target.dc, {-5, -5, 30, 30}, {0xABCDEF});
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x)
      EXPECT_EQ(target.at(x, y), platform_gfx_region_contains(clip, x, y) ? 0xABCDEFu : 0u);
  // A null clip lifts the restriction, and it is done before the region is destroyed so that the
  // dc does not go on using it.
  platform_gfx_select_clip(target.dc, nullptr);
  platform_gfx_region_destroy(clip);
  // A blit hanging over every edge copies the part that exists on both sides.
  platform_gfx_bit_blit(target.dc, 12, -2, 8, 8, source.dc, 0, 0);
  // Of target columns 12 to 19 and rows -2 to 5, columns 12 to 15 and rows 0 to 5 exist. The two
  // rows cut off at the top are skipped in the source as well, so target (12, 0) holds source (0,
  // 2), value 16.
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 12; x < 16; ++x)
      EXPECT_EQ(target.at(x, y), 0xFF000000u | uint32_t((y + 2) * 8 + (x - 12)));
  // From (6, 6) only 2 x 2 source pixels remain: 6 x 8 + 6 = 54 up to 7 x 8 + 7 = 63. Target (2,
  // 2) keeps the earlier fill, as its centre lies 7.8 from (8, 8), inside the circle.
  platform_gfx_bit_blit(target.dc, 0, 0, 4, 4, source.dc, 6, 6);
  EXPECT_EQ(target.at(0, 0), 0xFF000000u | 54u);
  EXPECT_EQ(target.at(1, 1), 0xFF000000u | 63u);
  EXPECT_EQ(target.at(2, 2), 0xABCDEFu);  // its source lies outside the bitmap
}

TEST(PlatformGfxTest, WindowCanvasesKeepTheirTopByteClearAndGetDirty) {
  // The headless backend needs no display, and it has to be chosen before the window is created.
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 20, 10}, "g");
  ASSERT_NE(window, nullptr);
  bitmap_dc source(4, 4);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) source.at(x, y) = 0x80402010u;
  platform_dc* dc = platform_window_get_dc(window);
  // Selecting a bitmap into a window's dc gives nullptr, and the drawing that follows still lands
  // in the window's own pixels.
  EXPECT_EQ(platform_gfx_select_bitmap(dc, source.bitmap), nullptr);
  platform_gfx_bit_blit(dc, 2, 3, 4, 4, source.dc, 0, 0);
  ASSERT_TRUE(platform_gfx_alpha_blend(dc, {10, 0, 14, 4}, source.dc, {0, 0, 4, 4},
                                       {255, platform_alpha_format::per_pixel}));
  // The dc is released before the pixels are examined and well before its window is destroyed.
  platform_dc_release(dc);
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(window, &stride);
  // The source pixel is 0x80402010; the copy keeps the three colours and drops the alpha byte.
  EXPECT_EQ(pixels[3 * stride + 2], 0x402010u);
  // 0x40 + 0 x (255 - 128) / 255 over a black canvas.
  EXPECT_EQ(pixels[0 * stride + 10], 0x402010u);
  EXPECT_EQ(pixels[0], 0u);
  // Both drawings are dirty, and a present puts them out.
  EXPECT_TRUE(platform_window_present(window));
  // Two separate drawings are put out by a single present.
  EXPECT_EQ(platform_window_headless_presents(window), 1u);
  platform_window_destroy(window);
}

TEST(PlatformGfxTest, MulDivRoundsHalfAwayFromZero) {
  struct case_row {
    int32_t number, numerator, denominator, result;
  };
  // Exact halves move away from zero, so 2.5 gives 3 and -2.5 gives -3. A zero denominator or a
  // result beyond 32 bits gives -1. The row with INT32_MAX three times has a product that
  // overflows 32 bits but a quotient that fits, so the product must be formed in a wider type.
  const case_row cases[] = {
      {13, 13, 8, 21},  // 21.125
      {5, 1, 2, 3},
      {-5, 1, 2, -3},
      {7, -1, 2, -4},
      {7, 1, -2, -4},
      {-7, -1, -2, -4},
      {10, 3, 4, 8},  // 7.5
      {9, 3, 4, 7},   // 6.75
      {1, 1, 0, -1},
      {INT32_MAX, 2, 1, -1},
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {INT32_MIN, 1, 1, INT32_MIN},
  };
  for (const case_row& c : cases)
    EXPECT_EQ(platform_gfx_mul_div(c.number, c.numerator, c.denominator), c.result)
        << c.number << " " << c.numerator << " " << c.denominator;
}

TEST(PlatformGfxTest, BitmapsRefuseImpossibleSizes) {
  EXPECT_EQ(platform_gfx_bitmap_create(0, 5), nullptr);
  EXPECT_EQ(platform_gfx_bitmap_create(5, -1), nullptr);
  EXPECT_EQ(platform_gfx_bitmap_create(platform_bitmap_side_max + 1, 1), nullptr);
  // Each side is within its limit here, yet the bitmap is refused, so the size as a whole is
  // limited as well as the sides.
  EXPECT_EQ(platform_gfx_bitmap_create(platform_bitmap_side_max, platform_bitmap_side_max),
            nullptr);
  platform_bitmap* bitmap = platform_gfx_bitmap_create(3, 2);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(platform_gfx_bitmap_width(bitmap), 3);
  EXPECT_EQ(platform_gfx_bitmap_height(bitmap), 2);
  platform_gfx_bitmap_destroy(bitmap);
}

}  // namespace
