// Drawing primitives, RGB to YUV 4:2:0 (against ffmpeg) and reference border extension.
#include "video/vutil/plane_draw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "video/vutil/surface.h"
#include "video/vutil/yuv_extend.h"

namespace {

// A plane with its own bytes.
struct Plane {
  Plane(int w, int h, uint8_t value = 0) : width(w), height(h), bytes(static_cast<size_t>(w) * h, value) {}
  uint8_t* data() { return bytes.data(); }
  uint8_t& at(int x, int y) { return bytes[static_cast<size_t>(y) * width + x]; }
  int width, height;
  std::vector<uint8_t> bytes;
};

// --- rect_clip ---

struct ClipCase {
  const char* what;
  int sx, sy, w, h, dx, dy;
  // 1 when some area is left, 0 when none is; the rejected rows expect all six values back
  // unchanged, even where an edge was crossed.
  int result;
  int out[6];  // sx, sy, w, h, dx, dy after the call
};

// Source 64 x 48, destination 32 x 24.
constexpr ClipCase kClipCases[] = {
    {"inside", 2, 3, 10, 5, 4, 6, 1, {2, 3, 10, 5, 4, 6}},
    {"left of the destination", 0, 0, 10, 5, -3, 0, 1, {3, 0, 7, 5, 0, 0}},
    {"above the source", 0, -2, 10, 5, 0, 0, 1, {0, 0, 10, 3, 0, 2}},
    {"past the right edge", 0, 0, 40, 5, 4, 0, 1, {0, 0, 28, 5, 4, 0}},
    {"past the source's bottom", 0, 40, 5, 20, 0, 0, 1, {0, 40, 5, 8, 0, 0}},
    {"at the destination width", 0, 0, 10, 5, 32, 0, 0, {0, 0, 10, 5, 32, 0}},
    {"wholly left", 0, 0, 3, 5, -3, 0, 0, {0, 0, 3, 5, -3, 0}},
    {"beyond the source", 70, 0, 5, 5, 0, 0, 0, {70, 0, 5, 5, 0, 0}},
};

// Each cut on the left or top moves source and destination together. With dx = -3, three columns
// go: sx becomes 3, w 7 and dx 0. Past the right edge w becomes 32 - 4 = 28, and past the source's
// bottom h becomes 48 - 40 = 8.
TEST(RectClip, table) {
  for (const ClipCase& c : kClipCases) {
    int v[6] = {c.sx, c.sy, c.w, c.h, c.dx, c.dy};
    EXPECT_EQ(rect_clip(64, 48, 32, 24, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), c.result)
        << c.what;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v[k], c.out[k]) << c.what << " value " << k;
  }
}

// --- Blends ---

TEST(PlaneBlend, alpha_0_darkens_alpha_255_copies_and_only_the_clipped_area_changes) {
  Plane source(8, 8, 200), destination(8, 8, 100);
  // A 4 x 4 block at (6, 6) of an 8 x 8 plane keeps only a 2 x 2 corner. Alpha 0 is not a no-op:
  // the weights add up to 255 but the shift divides by 256, so 100 becomes 25500 >> 8 = 99.
  plane_blend_rect(source.data(), 8, 8, 8, destination.data(), 8, 8, 8, 0, 0, 4, 4, 6, 6, 0);
  EXPECT_EQ(destination.at(6, 6), (255 * 100) >> 8);  // 99
  EXPECT_EQ(destination.at(7, 7), 99);
  EXPECT_EQ(destination.at(5, 6), 100);
  for (int i = 0; i < 64; ++i) source.bytes[i] = static_cast<uint8_t>(i * 37);
  // Alpha 255 has to copy exactly; the formula alone would turn 200 into (255 * 200) >> 8 = 199.
  plane_blend_rect(source.data(), 8, 8, 8, destination.data(), 8, 8, 8, 0, 0, 8, 8, 0, 0, 255);
  EXPECT_EQ(destination.bytes, source.bytes);
  Plane d2(8, 8, 100);
  plane_blend_rect(source.data(), 8, 8, 8, d2.data(), 8, 8, 8, 1, 0, 1, 1, 0, 0, 128);
  EXPECT_EQ(d2.at(0, 0), (128 * 37 + 127 * 100) >> 8);
}

TEST(PlaneBlend, blits_through_an_alpha_plane_for_luma_and_chroma) {
  Plane source(4, 1), alpha(4, 1), luma(4, 1, 100), chroma(4, 1, 100);
  const uint8_t s[4] = {200, 200, 0, 255};
  const uint8_t a[4] = {255, 0, 128, 64};
  std::memcpy(source.data(), s, 4);
  std::memcpy(alpha.data(), a, 4);
  render_clipped_blit(source.data(), 4, alpha.data(), 4, 4, 1, luma.data(), 4, 4, 1, 0, 0, 4, 1,
                      0, 0);
  EXPECT_EQ(luma.bytes, (std::vector<uint8_t>{200, 99, (127 * 100) >> 8, (64 * 255 + 191 * 100) >> 8}));
  // Chroma blends the distance from 128 and, unlike luma, has no exact copy at alpha 255. The
  // shift rounds down for negative sums: the third sample is -19940 >> 8 = -78, hence 50, where
  // division would give -77 and 51.
  render_clipped_blit_chroma(source.data(), 4, alpha.data(), 4, 4, 1, chroma.data(), 4, 4, 1, 0,
                             0, 4, 1, 0, 0);
  // Around 128, arithmetic shift: alpha 255 of 200 gives ((255 * 72) >> 8) + 128 = 199.
  // Alpha 0: ((255 * -28) >> 8) + 128 = 100, the destination kept.
  EXPECT_EQ(chroma.bytes, (std::vector<uint8_t>{199, 100, ((128 * -128 + 127 * -28) >> 8) + 128,
                                                 ((64 * 127 + 191 * -28) >> 8) + 128}));
}

TEST(PlaneOver, onto_a_transparent_destination_gives_the_source_with_alpha_254) {
  Plane source(4, 1, 77), source_alpha(4, 1, 255), destination(4, 1, 10), destination_alpha(4, 1, 0);
  // Source alpha is scaled first: (255 * 255) >> 8 = 254. With an empty destination that is also
  // the total, so the sample is 77 * 254 / 254 = 77 and the stored alpha 254.
  render_clipped_over(source.data(), 4, source_alpha.data(), 4, 4, 1, destination.data(), 4,
                      destination_alpha.data(), 4, 4, 1, 255, 0, 0, 4, 1, 0, 0);
  EXPECT_EQ(destination.bytes, std::vector<uint8_t>(4, 77));
  EXPECT_EQ(destination_alpha.bytes, std::vector<uint8_t>(4, 254));
  // Nothing on nothing: sample 0, alpha 1.
  Plane none(4, 1, 0);
  // none serves as source alpha and destination alpha at once, so the resulting alpha is read from
  // it. Both weights are 0, so the sample becomes 0 although source and destination hold 77; the
  // stored total is 1 rather than 0, a value that can be divided by.
  render_clipped_over(source.data(), 4, none.data(), 4, 4, 1, destination.data(), 4, none.data(),
                      4, 4, 1, 255, 0, 0, 4, 1, 0, 0);
  EXPECT_EQ(destination.bytes, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(none.bytes, std::vector<uint8_t>(4, 1));
  // Half over half: As = 64, Ad = 128, T = 128 + 64 - 32 = 160.
  Plane d(1, 1, 100), da(1, 1, 128), s(1, 1, 200), sa(1, 1, 128);
  render_clipped_over(s.data(), 1, sa.data(), 1, 1, 1, d.data(), 1, da.data(), 1, 1, 1, 128, 0,
                      0, 1, 1, 0, 0);
  EXPECT_EQ(da.at(0, 0), 160);
  // In numbers (12800 + 12800 - 50 * 64) / 160 = 140. The overlap term shifts 100 * 128 down to 50
  // before multiplying by As.
  EXPECT_EQ(d.at(0, 0), (200 * 64 + 100 * 128 - ((100 * 128) >> 8) * 64) / 160);
}

TEST(PlaneOver, chroma_pair_truncates_toward_zero_and_nothing_gives_grey) {
  Plane su(1, 1, 0), sv(1, 1, 255), sa(1, 1, 128), du(1, 1, 100), dv(1, 1, 200), da(1, 1, 100);
  render_clipped_over_chroma(su.data(), sv.data(), 1, sa.data(), 1, 1, 1, du.data(), dv.data(), 1,
                             da.data(), 1, 1, 1, 255, 0, 0, 1, 1, 0, 0);
  // as = 127, ad = 100 and t = 227 - 49 = 178. Both chroma planes share these weights, and t is
  // stored once in the one alpha plane.
  int as = (128 * 255) >> 8, ad = 100, t = ad + as - ((ad * as) >> 8);
  // The luma formula taken around 128. For s = 0, d = 100 it is (-16256 - 2800 + 11 * 127) / 178 =
  // -17659 / 178, cut to -99, so 29; rounding down would give 28. dc >> 8 does round down, from
  // -2800 to -11.
  auto expect = [&](int s, int d) {
    int dc = (d - 128) * ad;
    return 128 + (as * (s - 128) + dc - (dc >> 8) * as) / t;
  };
  EXPECT_EQ(du.at(0, 0), expect(0, 100));
  EXPECT_EQ(dv.at(0, 0), expect(255, 200));
  EXPECT_EQ(da.at(0, 0), t);
  Plane zero(1, 1, 0);
  render_clipped_over_chroma(su.data(), sv.data(), 1, zero.data(), 1, 1, 1, du.data(), dv.data(),
                             1, zero.data(), 1, 1, 1, 255, 0, 0, 1, 1, 0, 0);
  EXPECT_EQ(du.at(0, 0), 128);
  EXPECT_EQ(dv.at(0, 0), 128);
  EXPECT_EQ(zero.at(0, 0), 1);
}

// --- Shapes ---

// Columns of line `y` that differ from `background`.
std::vector<int> touched_columns(Plane& plane, uint8_t background) {
  std::vector<int> columns;
  for (int x = 0; x < plane.width; ++x)
    for (int y = 0; y < plane.height; ++y)
      if (plane.at(x, y) != background) {
        columns.push_back(x);
        break;
      }
  return columns;
}

TEST(PlaneShapes, semicircle_box_is_widened_to_the_left_in_groups_of_4) {
  Plane plane(32, 16, 255);
  // x = 6 is rounded down to 4 and the right edge stays at 6 + 10 = 16, so columns 4 to 15 may
  // change. Background 255 makes even an empty mask visible, as it turns to 254.
  render_clipped_semicircle(plane.data(), 6, 2, 10, 8, 32, 0, 0, 32, 16, 255, 0, 0, 0);
  std::vector<int> columns = touched_columns(plane, 255);
  ASSERT_FALSE(columns.empty());
  EXPECT_GE(columns.front(), 4);
  EXPECT_LE(columns.back(), 15);
  // Inside the circle around the top-left corner the mask is 0: only the darkening of the
  // ">> 8" blend ((255 * 255) >> 8 = 254); towards the far corner the value is painted.
  EXPECT_EQ(plane.at(4, 1), 254);
  EXPECT_LT(plane.at(15, 9), 254);
}

TEST(PlaneShapes, corner_mask_rises_from_the_chosen_corner) {
  std::vector<uint8_t> mask(8 * 8);
  render_left_semicircle(mask.data(), 8, 8, 8, 200, 0, 0);
  EXPECT_EQ(mask[0], 0);
  // Far corner: fx = fy = (7 * 255) / 8 = 223; g = (2 * 223^2 - 65536) / 64 = 530 -> 200.
  EXPECT_EQ(mask[63], 200);
  // The flip measures from 8 - x, not 7 - x, so it is no exact mirror: distances run from 1 to 8
  // here and from 0 to 7 without it.
  render_left_semicircle(mask.data(), 8, 8, 8, 255, 1, 1);
  // Flipped both ways, (7, 7) is nearest the chosen corner: ex = ey = 1.
  EXPECT_EQ(mask[63], 0);
  // (0, 0): ex = ey = 8 -> fx = fy = 255, g = (2 * 65025 - 65536) / 64 = 1008 -> 255.
  EXPECT_EQ(mask[0], 255);
}

TEST(PlaneShapes, half_discs_and_bars) {
  std::vector<uint8_t> mask(4 * 5);
  // The expected values fit doubled coordinates, dx = 2 * x and dy = 2 * y - 5, inside a circle of
  // squared radius 5 * 5 = 25; three times the remainder is then clamped between 0 and the last
  // argument.
  half_disc_mask_right(mask.data(), 4, 4, 5, 255);
  // Line 2 (dy = -1), column 0 (dx = 0): 3 * (25 - 1) = 72.
  EXPECT_EQ(mask[2 * 4 + 0], 72);
  // Column 3 (dx = 6): 3 * (25 - 1 - 36) < 0 -> 0.
  EXPECT_EQ(mask[2 * 4 + 3], 0);
  half_disc_mask_left(mask.data(), 4, 4, 5, 50);
  EXPECT_EQ(mask[2 * 4 + 3], 50);  // dx = 2: 3 * (25 - 1 - 4) = 60 -> 50

  Plane plane(16, 4, 100);
  render_clipped_bar(plane.data(), 5, 1, 3, 2, 16, 0, 0, 16, 4, 200, 255);
  for (int x = 0; x < 16; ++x) {
    bool inside = x >= 5 && x < 8;
    // The blit's mask is 0 beside the bar inside its aligned box (4..7): the ">> 8" darkening.
    uint8_t expected = inside ? 200 : (x == 4 ? 99 : 100);
    EXPECT_EQ(plane.at(x, 1), expected) << x;
    EXPECT_EQ(plane.at(x, 0), 100) << x;
    EXPECT_EQ(plane.at(x, 3), 100) << x;
  }
  // At opacity 0 the draw has to be skipped as a whole. Blending the box with a zero mask would
  // still take its 100s down to 99.
  Plane untouched(16, 4, 100);
  render_clipped_bar(untouched.data(), 5, 1, 3, 2, 16, 0, 0, 16, 4, 200, 0);
  render_clipped_semicircle(untouched.data(), 4, 1, 8, 2, 16, 0, 0, 16, 4, 0, 0, 0, 0);
  EXPECT_EQ(untouched.bytes, std::vector<uint8_t>(64, 100));
  // A pill end drawn beyond the clip rectangle leaves everything outside it alone.
  render_clipped_half_disc(untouched.data(), 2, 0, 6, 3, 16, 0, 0, 4, 4, 255, 0, 1);
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 16; ++x) EXPECT_EQ(untouched.at(x, y), 100);
}

TEST(PlaneShapesDeath, unalignable_widths_stop_the_process) {
  Plane plane(32, 16);
  // The left edge can move down to a multiple of 4, but the right edge is kept: 5 + 10 = 15 does
  // not end on one and is fatal, while 6 + 10 = 16 above is accepted.
  EXPECT_MEDIA_FATAL(
      render_clipped_semicircle(plane.data(), 5, 2, 10, 8, 32, 0, 0, 32, 16, 255, 0, 0, 0),
      "render_clipped_semicircle bad width 15");
  std::vector<uint8_t> mask(6 * 4);
  EXPECT_MEDIA_FATAL(render_left_semicircle(mask.data(), 6, 6, 4, 255, 0, 0),
                     "Bad width 6 in render_left_semicircle");
  std::vector<uint8_t> square(64 * 64);
  EXPECT_MEDIA_FATAL(v_line(square.data(), 64, 64, 64, 0, 64, 0, 64, 1), "v_line too big 64 64");
}

// --- Frames ---

struct FramePicture {
  // The planes are built before the body runs, so the pointers given to picture are valid. picture
  // points into y, u and v of this very object: a copy would still draw into the original. Chroma
  // is half size both ways and starts at the neutral 128.
  FramePicture() : y(64, 32, 0), u(32, 16, 128), v(32, 16, 128) {
    surface_init_planes(&picture, 64, 32, y.data(), u.data(), v.data(), 64);
  }
  Plane y, u, v;
  surface picture{};
};

TEST(PlaneFrame, side_flags_leave_out_sides_and_luma_0_draws_nothing) {
  FramePicture frame;
  // The colour packs flags, Y, U and V from the top byte down: 0x0C drops both sides, then 0x50,
  // 0x80 and 0x90. U equals the 128 already in the plane, so it is the V checks that show which
  // chroma samples were drawn.
  surface_draw_frame(&frame.picture, 8, 4, 40, 20, 0x0C508090u, 2, 2);
  // Top lines 4-5 and bottom lines 18-19, from x0 to x1 - 1 (no left or right side).
  for (int x = 0; x < 64; ++x) {
    uint8_t expected = x >= 8 && x < 40 ? 0x50 : 0;
    EXPECT_EQ(frame.y.at(x, 4), expected) << x;
    EXPECT_EQ(frame.y.at(x, 19), expected) << x;
    EXPECT_EQ(frame.y.at(x, 10), 0) << x;  // no sides
  }
  EXPECT_EQ(frame.y.at(8, 3), 0);
  EXPECT_EQ(frame.y.at(8, 6), 0);
  // Chroma: halved rectangle (4, 2)-(20, 10), line height (2 + 1) / 2 = 1.
  EXPECT_EQ(frame.u.at(4, 2), 0x80);
  EXPECT_EQ(frame.v.at(19, 9), 0x90);
  EXPECT_EQ(frame.v.at(19, 3), 128);
  EXPECT_EQ(frame.v.at(20, 2), 128);

  FramePicture dark;
  surface_draw_frame(&dark.picture, 8, 4, 40, 20, 0x00009060u, 2, 2);
  EXPECT_EQ(dark.y.bytes, std::vector<uint8_t>(64 * 32, 0));
  EXPECT_EQ(dark.u.at(4, 5), 0x90);  // left side in chroma
}

TEST(PlaneFrame, all_sides_and_a_frame_without_its_right_side) {
  Plane plane(32, 16, 0);
  plane_draw_frame(plane.data(), 32, 32, 16, 2, 2, 12, 10, 9, 0, 1, 1);
  for (int y = 2; y < 10; ++y) {
    EXPECT_EQ(plane.at(2, y), 9) << y;
    EXPECT_EQ(plane.at(11, y), 9) << y;
    EXPECT_EQ(plane.at(6, y), (y == 2 || y == 9) ? 9 : 0) << y;
  }
  EXPECT_EQ(plane.at(12, 2), 0);
  Plane open(32, 16, 0);
  plane_draw_frame(open.data(), 32, 32, 16, 2, 2, 12, 10, 9, plane_frame_no_right, 1, 1);
  EXPECT_EQ(open.at(11, 2), 9);  // the top line reaches x1 - 1
  EXPECT_EQ(open.at(12, 2), 0);
  EXPECT_EQ(open.at(11, 5), 0);  // no right side
  // Lines are clamped to the plane: a frame larger than the plane draws its left side only.
  Plane big(8, 8, 0);
  plane_draw_frame(big.data(), 8, 8, 8, 0, -5, 100, 200, 3, plane_frame_no_top, 1, 1);
  for (int y = 0; y < 8; ++y) EXPECT_EQ(big.at(0, y), 3);
}

TEST(PlaneFrame, long_lines_go_in_pieces) {
  std::vector<uint8_t> plane(1984 * 1200, 0);
  // Sides are 4 samples thick, columns 0 to 3 and 1980 to 1983. The samples tested lie far along
  // the lines, where a missing last piece would show.
  plane_draw_frame(plane.data(), 1984, 1984, 1200, 0, 0, 1984, 1200, 7, 0, 4, 4);
  EXPECT_EQ(plane[1983], 7);
  EXPECT_EQ(plane[1199 * 1984 + 1983], 7);
  EXPECT_EQ(plane[1100 * 1984 + 3], 7);
  EXPECT_EQ(plane[1100 * 1984 + 4], 0);
  EXPECT_EQ(plane[1100 * 1984 + 1980], 7);
}

// --- Copies ---

TEST(PlaneCopy, copies_and_fills) {
  // Three line spacings for the same 20 columns, 24, 32 and packed 20, so a mixed-up stride shifts
  // the data. The 120 source values are all different.
  std::vector<uint8_t> source(24 * 5), destination(32 * 5, 0), packed(20 * 5, 0);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
  plane_copy(source.data(), 24, destination.data(), 32, 20, 5);
  plane_copy_to_packed(destination.data(), 32, packed.data(), 20, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(packed[y * 20 + x], source[y * 24 + x]);
  std::vector<uint8_t> back(32 * 5, 0);
  plane_copy_from_packed(packed.data(), back.data(), 32, 20, 5);
  EXPECT_EQ(std::memcmp(back.data() + 32, destination.data() + 32, 20), 0);
  EXPECT_EQ(back[20], 0);
  // Only the low byte of the fill value counts: 0x1FF stores 255 and 0x105 stores 5. Column 3
  // keeps its copied 3, as the width is 3.
  plane_fill(0x1FF, back.data(), 32, 3, 2);
  EXPECT_EQ(back[2], 255);
  EXPECT_EQ(back[3], 3);
  EXPECT_EQ(back[32 + 2], 255);
  mem_fill(0x105, back.data(), 4);
  EXPECT_EQ(back[3], 5);
}

// --- RGB to YUV 4:2:0 ---

// ffmpeg's full-range conversion of a BGRA picture.
std::vector<uint8_t> ffmpeg_yuvj420(const std::vector<uint8_t>& bgra, int width, int height) {
  // Returns the Y, U and V planes back to back, or an empty vector when the directory or ffmpeg
  // fails; callers assert the size before indexing.
  scratch_directory scratch;
  if (scratch.path().empty()) return {};
  oracle_write_file(scratch.path() + "/in.bgra", bgra);
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (oracle_tool_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                       "bgra", "-s", size, "-i", scratch.path() + "/in.bgra", "-pix_fmt",
                       "yuvj420p", "-f", "rawvideo", scratch.path() + "/out.yuv"},
                      nullptr) != 0)
    return {};
  return oracle_read_file(scratch.path() + "/out.yuv");
}

struct I420 {
  // 0xEE marks samples the conversion leaves alone. Planes follow one another as in ffmpeg's raw
  // output, so indexes match; the sizes need even width and height.
  I420(int w, int h) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 3 / 2, 0xEE) {}
  uint8_t* y() { return bytes.data(); }
  uint8_t* u() { return bytes.data() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + static_cast<size_t>(width) * height / 4; }
  void convert(const std::vector<uint8_t>& bgra) {
    rgb_to_yuv420(bgra.data(), width * 4, width, height, y(), u(), v(), width, width / 2);
  }
  int width, height;
  std::vector<uint8_t> bytes;
};

TEST(RgbToYuv, luma_within_1_of_ffmpeg_on_a_random_picture) {
  std::mt19937 random(20261212);
  std::vector<uint8_t> bgra(64 * 64 * 4);
  for (uint8_t& byte : bgra) byte = static_cast<uint8_t>(random());
  std::vector<uint8_t> reference = ffmpeg_yuvj420(bgra, 64, 64);
  ASSERT_EQ(reference.size(), 64u * 64 * 3 / 2) << "ffmpeg did not run";
  I420 ours(64, 64);
  ours.convert(bgra);
  for (int i = 0; i < 64 * 64; ++i)
    ASSERT_NEAR(ours.bytes[i], reference[i], 1) << "pixel " << i;
}

TEST(RgbToYuv, solid_colours_within_2_of_ffmpeg_and_greys_exactly_128) {
  constexpr int kColumns = 20, kRows = 10, kWidth = 16 * kColumns, kHeight = 16 * kRows;
  std::mt19937 random(7);
  std::vector<uint32_t> colours = {0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x000000};
  for (int g = 1; g < 255; g += 9) colours.push_back(0x010101u * g);
  while (colours.size() < kColumns * kRows) colours.push_back(random() & 0xFFFFFF);
  std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int k = 0; k < kColumns * kRows; ++k)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        size_t at = ((static_cast<size_t>(k / kColumns) * 16 + y) * kWidth + (k % kColumns) * 16 + x) * 4;
        std::memcpy(&bgra[at], &colours[k], 4);  // little-endian: B, G, R, 0
      }
  std::vector<uint8_t> reference = ffmpeg_yuvj420(bgra, kWidth, kHeight);
  ASSERT_EQ(reference.size(), static_cast<size_t>(kWidth) * kHeight * 3 / 2) << "ffmpeg did not run";
  I420 ours(kWidth, kHeight);
  ours.convert(bgra);
  size_t chroma = static_cast<size_t>(kWidth) * kHeight / 4;
  for (int k = 0; k < kColumns * kRows; ++k) {
    // Chroma is read in the middle of the tile, clear of blending with its neighbours: tile 21 has
    // its centre at luma (24, 24), so at = 12 * 160 + 12 = 1932.
    size_t at = static_cast<size_t>((k / kColumns) * 16 + 8) / 2 * (kWidth / 2) + ((k % kColumns) * 16 + 8) / 2;
    uint32_t c = colours[k];
    int u = ours.u()[at], v = ours.v()[at];
    EXPECT_NEAR(u, reference[kWidth * kHeight + at], 2) << std::hex << c;
    EXPECT_NEAR(v, reference[kWidth * kHeight + chroma + at], 2) << std::hex << c;
    // Equal bytes mean grey, white and black included; the top byte of c is 0, so c >> 16 is red
    // alone. Greys must be exactly 128, or they would show a tint.
    if ((c & 0xFF) == ((c >> 8) & 0xFF) && (c & 0xFF) == (c >> 16)) {
      EXPECT_EQ(u, 128) << std::hex << c;
      EXPECT_EQ(v, 128) << std::hex << c;
    }
  }
  // Pure red.
  EXPECT_EQ(ours.y()[0 * 16 + 16 + 8], 76);
  // Red is tile 1, so its chroma starts at column 8. Full-range BT.601 gives about 84.97 for U and
  // 255.5 for V; the expected 84 and 255 are those values cut down to whole numbers.
  EXPECT_EQ(ours.u()[8], 84);
  EXPECT_EQ(ours.v()[8], 255);
}

TEST(RgbToYuv, width_cut_to_4_and_odd_last_line_left_alone) {
  std::vector<uint8_t> bgra(7 * 3 * 4, 0xFF);
  I420 ours(8, 4);
  // Width 7 is cut to 4 and height 3 to 2, giving a 2 x 1 chroma area. u()[2] is the next column
  // and u()[4] the next line, so both keep 0xEE.
  rgb_to_yuv420(bgra.data(), 7 * 4, 7, 3, ours.y(), ours.u(), ours.v(), 8, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(ours.y()[y * 8 + x], (y < 2 && x < 4) ? 255 : 0xEE) << x << "," << y;
  EXPECT_EQ(ours.u()[0], 128);
  EXPECT_EQ(ours.u()[1], 128);
  EXPECT_EQ(ours.u()[2], 0xEE);
  EXPECT_EQ(ours.u()[4], 0xEE);
}

TEST(RgbToYuv, negative_strides_write_a_bottom_up_frame_upright) {
  constexpr int kWidth = 24, kHeight = 10;
  std::mt19937 random(3);
  std::vector<uint8_t> bgra(kWidth * kHeight * 4);
  for (uint8_t& byte : bgra) byte = static_cast<uint8_t>(random());
  I420 plain(kWidth, kHeight), flipped(kWidth, kHeight);
  plain.convert(bgra);
  rgb_to_yuv420(bgra.data(), kWidth * 4, kWidth, kHeight, flipped.y() + (kHeight - 1) * kWidth,
                flipped.u() + (kHeight / 2 - 1) * (kWidth / 2),
                flipped.v() + (kHeight / 2 - 1) * (kWidth / 2), -kWidth, -kWidth / 2);
  for (int y = 0; y < kHeight; ++y)
    EXPECT_EQ(std::memcmp(flipped.y() + y * kWidth, plain.y() + (kHeight - 1 - y) * kWidth, kWidth), 0) << y;
  for (int y = 0; y < kHeight / 2; ++y) {
    int other = kHeight / 2 - 1 - y;
    EXPECT_EQ(std::memcmp(flipped.u() + y * kWidth / 2, plain.u() + other * kWidth / 2, kWidth / 2), 0);
    EXPECT_EQ(std::memcmp(flipped.v() + y * kWidth / 2, plain.v() + other * kWidth / 2, kWidth / 2), 0);
  }
  // A bottom-up source read from its last line with a negative stride.
  I420 from_bottom(kWidth, kHeight);
  std::vector<uint8_t> upside(bgra.size());
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(&upside[y * kWidth * 4], &bgra[(kHeight - 1 - y) * kWidth * 4], kWidth * 4);
  rgb_to_yuv420(upside.data() + (kHeight - 1) * kWidth * 4, -kWidth * 4, kWidth, kHeight,
                from_bottom.y(), from_bottom.u(), from_bottom.v(), kWidth, kWidth / 2);
  EXPECT_EQ(from_bottom.bytes, plain.bytes);
}

// --- Border extension ---

TEST(YuvExtend, borders_repeat_the_edge_samples_on_every_line) {
  constexpr int kWidth = 208, kHeight = 96, kBorder = 16;
  std::vector<uint8_t> y(kWidth * kHeight), u(kWidth / 2 * kHeight / 2), v(u.size());
  std::mt19937 random(11);
  for (uint8_t& b : y) b = static_cast<uint8_t>(random());
  for (uint8_t& b : u) b = static_cast<uint8_t>(random());
  for (uint8_t& b : v) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> y_before = y, u_before = u;
  surface picture{};
  surface_init_planes(&picture, kWidth, kHeight, y.data(), u.data(), v.data(), kWidth);
  yuv_extend_borders(&picture, kBorder, 12345, -1);
  // Clamping both coordinates covers corners too: (0, 0) takes (16, 16), and (207, 95) takes (191,
  // 79). It reads the copy made before the call, as the plane itself is changed in place.
  auto expected = [](const std::vector<uint8_t>& before, int width, int height, int border, int x, int yy) {
    int cx = std::clamp(x, border, width - border - 1);
    int cy = std::clamp(yy, border, height - border - 1);
    return before[cy * width + cx];
  };
  for (int row = 0; row < kHeight; ++row)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(y[row * kWidth + x], expected(y_before, kWidth, kHeight, kBorder, x, row)) << x << "," << row;
  for (int row = 0; row < kHeight / 2; ++row)
    for (int x = 0; x < kWidth / 2; ++x)
      ASSERT_EQ(u[row * kWidth / 2 + x], expected(u_before, kWidth / 2, kHeight / 2, 8, x, row)) << x << "," << row;
  EXPECT_EQ(y[0], y_before[16 * kWidth + 16]);
  // The same with the fixed 16/8 borders.
  std::vector<uint8_t> again = y_before;
  surface_init_planes(&picture, kWidth, kHeight, again.data(), u.data(), v.data(), kWidth);
  yuv_extend_borders_16(&picture);
  EXPECT_EQ(again, y);
}

TEST(YuvExtend, a_border_of_40_and_of_12) {
  std::vector<uint8_t> plane(128 * 100);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> before = plane;
  plane_extend_borders(plane.data(), 128, 128, 100, 40);
  EXPECT_EQ(plane[0], before[40 * 128 + 40]);
  EXPECT_EQ(plane[99 * 128 + 127], before[59 * 128 + 87]);
  plane_extend_horizontal(plane.data(), 128, 128, 100, 12);
  EXPECT_EQ(plane[50 * 128 + 11], plane[50 * 128 + 12]);
}

TEST(YuvExtendDeath, bad_borders_and_widths_stop_the_process) {
  std::vector<uint8_t> y(208 * 96), u(104 * 48), v(104 * 48);
  surface picture{};
  surface_init_planes(&picture, 208, 96, y.data(), u.data(), v.data(), 208);
  // A border of 12 is one that plane_extend_horizontal takes above; the fatal one is the halved
  // chroma border, 12 / 2 = 6, which the message names.
  EXPECT_MEDIA_FATAL(yuv_extend_borders(&picture, 12, 0, 0), "bad yuv extend border width 6");
  std::vector<uint8_t> plane(354 * 64);
  // 354 is not a multiple of 4, unlike the 208, 104 and 128 extended above; a border of 16 is
  // accepted elsewhere, so the width is what stops it.
  EXPECT_MEDIA_FATAL(plane_extend_borders(plane.data(), 354, 354, 64, 16),
                     "bad yuv extend yuv-extend width 354");
  EXPECT_MEDIA_FATAL(plane_extend_horizontal(plane.data(), 354, 354, 64, 10),
                     "bad yuv extend border width 10");
}

}  // namespace
