// The area-averaging stretch's bodies: at every CPU level the machine has, platform_stretch
// gives the plain body's pixels, on uniform, extreme (0/255 channels, the largest sums) and
// smooth (picture-like) sources whose fourth bytes are noise, for enlargements, reductions and
// mixed factors, targets clipped on any side and padded source rows; the pixels around the
// drawn part (guards) stay untouched. The plain body runs with the flags narrowed to none.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/cpu.h"
#include "platform/window.h"
#include "tests/support/h264_agree.h"

namespace {

constexpr uint32_t guard = 0xA5A5A5A5u;

struct stretch_case {
  int32_t width, height, stride_pixels;
  std::vector<uint32_t> source;
  int32_t dest_width, dest_height;
  platform_rect target;
};

std::vector<uint32_t> run(const stretch_case& c, uint32_t mask) {
  std::vector<uint32_t> out(static_cast<size_t>(c.dest_width) * c.dest_height, guard);
  const uint32_t saved = platform_cpu_flags_mask();
  platform_cpu_set_flags_mask(mask);
  platform_stretch(out.data(), c.dest_width, c.dest_width, c.dest_height, c.target,
                   c.source.data(), c.width, c.height, c.stride_pixels * 4,
                   platform_stretch_mode::halftone);
  platform_cpu_set_flags_mask(saved);
  return out;
}

// The source's rows (padding included) drawn for `fill`, fourth bytes noise.
void fill_source(h264_rng& rng, h264_agree_fill fill, stretch_case* c) {
  c->source.resize(static_cast<size_t>(c->stride_pixels) * c->height);
  int around = rng.byte();
  for (uint32_t& pixel : c->source) {
    uint32_t word = rng.byte();  // the fourth byte: never part of a result
    for (int channel = 0; channel < 3; ++channel) {
      around = h264_agree_sample(rng, fill, around);
      word = (word << 8) | static_cast<uint32_t>(around);
    }
    pixel = word;
  }
}

stretch_case make_case(h264_rng& rng, int index) {
  stretch_case c;
  const h264_agree_fill fill = h264_agree_fill_of(index);
  c.width = rng.range(1, 200);
  c.height = rng.range(1, 120);
  c.stride_pixels = c.width + (rng.chance(50) ? 0 : rng.range(1, 7));
  fill_source(rng, fill, &c);
  // Enlargement, reduction, or each axis its own way.
  const int32_t target_width = index % 3 == 0   ? rng.range(c.width, 3 * c.width + 5)
                               : index % 3 == 1 ? rng.range(1, c.width)
                                                : rng.range(1, 2 * c.width + 3);
  const int32_t target_height = index % 3 == 0   ? rng.range(c.height, 3 * c.height + 5)
                                : index % 3 == 1 ? rng.range(1, c.height)
                                                 : rng.range(1, 2 * c.height + 3);
  // A destination around the target, or one that clips it on some sides.
  const int32_t left = rng.chance(70) ? rng.range(0, 8) : -rng.range(1, target_width);
  const int32_t top = rng.chance(70) ? rng.range(0, 8) : -rng.range(1, target_height);
  c.target = {left, top, left + target_width, top + target_height};
  c.dest_width = rng.chance(70) ? left + target_width + rng.range(0, 8) : rng.range(1, target_width);
  c.dest_height = rng.chance(70) ? top + target_height + rng.range(0, 8) : rng.range(1, target_height);
  if (c.dest_width < 1) c.dest_width = 1;
  if (c.dest_height < 1) c.dest_height = 1;
  return c;
}

void expect_agreement(const stretch_case& c, const h264_agree_level& level, int index) {
  const std::vector<uint32_t> expected = run(c, 0);
  const std::vector<uint32_t> got = run(c, level.mask);
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(got[i], expected[i])
        << level.name << " case " << index << ": " << c.width << "x" << c.height << " stride "
        << c.stride_pixels << " onto (" << c.target.left << ", " << c.target.top << ", "
        << c.target.right << ", " << c.target.bottom << ") of " << c.dest_width << "x"
        << c.dest_height << ", pixel (" << i % c.dest_width << ", " << i / c.dest_width << ")"
        << (expected[i] == guard ? " (a guard)" : "") << ", " << h264_agree_rerun_hint();
}

TEST(StretchAgreement, EveryLevelGivesThePlainBodysPixels) {
  h264_rng rng(h264_agree_seed());
  int compared = 0;
  for (const h264_agree_level& level : h264_agree_levels()) {
    if (level.mask == 0) continue;
    if (!h264_agree_machine_has(level)) {
      std::printf("this machine lacks %s: not compared\n", level.name);
      continue;
    }
    ++compared;
    for (int index = 0; index < 200; ++index) {
      expect_agreement(make_case(rng, index), level, index);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(compared, 1);
}

// The display's sizes: 720p onto 1080p and onto 800x600, an extreme picture.
TEST(StretchAgreement, DisplaySizesAgree) {
  h264_rng rng(h264_agree_seed() + 1);
  stretch_case c{1280, 720, 1280, std::vector<uint32_t>(1280 * 720), 0, 0, {}};
  for (uint32_t& pixel : c.source) pixel = rng.chance(50) ? 0xFFFFFFFFu : 0x00000000u;
  for (platform_rect target : {platform_rect{0, 0, 1920, 1080}, platform_rect{0, 0, 800, 600}}) {
    c.target = target;
    c.dest_width = target.right;
    c.dest_height = target.bottom;
    for (const h264_agree_level& level : h264_agree_levels()) {
      if (level.mask == 0 || !h264_agree_machine_has(level)) continue;
      expect_agreement(c, level, 0);
    }
  }
}

// Enlargements on both axes, which the AVX2 body draws as 2x2 blocks in 16-bit lanes when the
// ratio reduces to small terms: the camera onto the window, 4:5, 1:2, odd sizes, one axis
// kept, and ratios at and just past the bounds of those terms (extreme pictures reach the
// largest sums); each drawn whole, clipped on the left and top, and clipped on the right and
// bottom, from padded rows and from tight ones.
TEST(StretchAgreement, EnlargementsAgree) {
  struct ratio {
    int32_t width, height, target_width, target_height;
  };
  constexpr ratio ratios[] = {{640, 480, 800, 600}, {16, 12, 20, 15}, {320, 240, 640, 480},
                              {1, 1, 9, 7},         {7, 5, 13, 11},   {33, 17, 33, 17},
                              {31, 8, 97, 9},       {127, 2, 128, 3}, {16, 16, 17, 17},
                              {17, 16, 18, 17},     {128, 3, 129, 4}, {127, 3, 128, 4},
                              {3, 200, 5, 201},     {9, 1, 10, 2},    {4, 3, 5, 4}};
  h264_rng rng(h264_agree_seed() + 2);
  // Then random ratios of small terms (a few source pixels to a few more target ones, scaled),
  // where the quotients' rounding meets every divisor.
  std::vector<ratio> all(std::begin(ratios), std::end(ratios));
  for (int k = 0; k < 150; ++k) {
    const int32_t across = rng.range(1, 20), down = rng.range(1, 12);
    const int32_t scale_x = rng.range(1, 8), scale_y = rng.range(1, 8);
    all.push_back({across * scale_x, down * scale_y, rng.range(across, 3 * across + 2) * scale_x,
                   rng.range(down, 3 * down + 2) * scale_y});
  }
  int index = 0;
  for (const ratio& r : all) {
    for (int placement = 0; placement < 9; ++placement, ++index) {
      stretch_case c{r.width, r.height, r.width + (placement % 3 == 1 ? 0 : 3), {}, 0, 0, {}};
      fill_source(rng, h264_agree_fill_of(placement / 3), &c);
      // Each of three fills drawn whole, clipped on the left and top, and on the right and bottom.
      const int32_t left = placement % 3 == 1 ? -r.target_width / 3 : placement % 3 * 2;
      const int32_t top = placement % 3 == 1 ? -r.target_height / 4 : placement % 3;
      c.target = {left, top, left + r.target_width, top + r.target_height};
      c.dest_width = placement % 3 == 2 ? std::max(1, left + r.target_width * 2 / 3 - 1)
                                        : left + r.target_width + 5;
      c.dest_height = placement % 3 == 2 ? std::max(1, top + r.target_height * 3 / 4)
                                         : top + r.target_height + 2;
      for (const h264_agree_level& level : h264_agree_levels()) {
        if (level.mask == 0 || !h264_agree_machine_has(level)) continue;
        expect_agreement(c, level, index);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Beyond the AVX2 body's bounds (a target wider than 32767) the plain body draws, whatever
// the level: the result is the plain one.
TEST(StretchAgreement, TargetsBeyondTheBoundsAgree) {
  stretch_case c{4,
                 2,
                 4,
                 {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00FFFFFFu, 1, 2, 3, 4},
                 64,
                 4,
                 {-20000, 0, 20000, 4}};
  for (const h264_agree_level& level : h264_agree_levels())
    if (h264_agree_machine_has(level)) expect_agreement(c, level, 0);
}

}  // namespace
