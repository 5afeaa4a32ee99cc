/*
 * Supplies what is needed to compare kernels built at two neighbouring CPU levels. A level is an
 * index into one fixed list, and the fixture skips a test whose upper level the machine lacks.
 * Inputs come from the caller's generator, and guarded planes show writes outside the picture
 * area.
 */
#include "tests/support/h264_agree.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/cpu.h"

const std::vector<h264_agree_level>& h264_agree_levels() {
  static const std::vector<h264_agree_level> levels = {
      {"reference", 0},
      {"sse2", platform_cpu_cpuid | platform_cpu_mmx | platform_cpu_cmov | platform_cpu_sse | platform_cpu_sse2},
      {"avx2", platform_cpu_all},
  };
  return levels;
}

uint32_t h264_agree_flags(const h264_agree_level& level) {
  // The mask outlives this call, so it is put back; otherwise later flag reads would stay
  // narrowed.
  const uint32_t saved = platform_cpu_flags_mask();
  platform_cpu_set_flags_mask(level.mask);
  const uint32_t flags = platform_cpu_flags();
  platform_cpu_set_flags_mask(saved);
  return flags;
}

bool h264_agree_machine_has(const h264_agree_level& level) {
  // The top mask is platform_cpu_all rather than a list of needed flags, so AVX2 alone decides.
  if (level.mask == platform_cpu_all) return (platform_cpu_flags() & platform_cpu_avx2) != 0;
  return (platform_cpu_flags() & level.mask) == level.mask;
}

uint64_t h264_agree_seed() {
  static const uint64_t seed = [] {
    uint64_t value;
    // Base 0 accepts decimal, 0x hex and leading-0 octal; text without a number gives 0.
    if (const char* text = std::getenv("TB_AGREE_SEED"))
      value = std::strtoull(text, nullptr, 0);
    else
      value = (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    std::printf("agreement seed: %llu (rerun with TB_AGREE_SEED=%llu)\n", static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(value));
    return value;
  }();
  return seed;
}

std::string h264_agree_rerun_hint() { return "TB_AGREE_SEED=" + std::to_string(h264_agree_seed()); }

h264_agree_fill h264_agree_fill_of(int case_index) {
  switch (case_index % 4) {
    case 0:
      return h264_agree_fill::extreme;
    case 1:
      return h264_agree_fill::smooth;
    default:
      return h264_agree_fill::random;
  }
}

uint8_t h264_agree_sample(h264_rng& rng, h264_agree_fill fill, int around) {
  switch (fill) {
    case h264_agree_fill::extreme:
      return rng.chance(50) ? 0 : 255;
    case h264_agree_fill::smooth: {
      const int value = around + rng.range(-6, 6);
      // Clamped while still an int: 253 + 5 gives 255, where a bare cast would wrap 258 to 2.
      return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
    default:
      return rng.byte();
  }
}

h264_guarded_plane::h264_guarded_plane(int width_, int height_, int pad_)
    : width(width_), height(height_), pad(pad_), stride(width_ + 2 * pad_),
      storage(static_cast<size_t>(stride) * (height_ + 2 * pad_)) {}

void h264_guarded_plane::fill(h264_rng& rng, h264_agree_fill how) {
  int around = rng.byte();
  for (uint8_t& sample : storage) {
    sample = h264_agree_sample(rng, how, around);
    // Each sample centres the next, so a smooth fill drifts in storage order, straight across
    // guards and row ends.
    around = sample;
  }
}

std::string h264_guarded_plane::guard_damage(const h264_guarded_plane& before) const {
  for (int y = -pad; y < height + pad; ++y)
    for (int x = -pad; x < width + pad; ++x) {
      if (x >= 0 && x < width && y >= 0 && y < height) continue;
      // With pad 8 and stride 32, (-1, 0) is index 8 * 32 - 1 + 8 = 263. `before` must have the
      // same dimensions, since the index serves both.
      const size_t index = static_cast<size_t>((y + pad) * stride + x + pad);
      if (storage[index] != before.storage[index])
        return "guard sample (" + std::to_string(x) + ", " + std::to_string(y) + ") written";
    }
  return {};
}

void h264_agree_pair_test::SetUp() {
  if (!h264_agree_machine_has(upper_level())) GTEST_SKIP() << "this machine lacks " << upper_level().name;
}

std::string h264_agree_pair_name(const ::testing::TestParamInfo<int>& info) {
  return h264_agree_levels()[info.param].name;
}
