// tests/support/h264_agree.h: what the H.264 kernel agreement tests share: the CPU levels and
// their flag words (narrowed through platform_cpu_set_flags_mask), a seeded generator whose
// seed is printed and can be passed back in (TB_AGREE_SEED), and sample planes with guard
// bytes around the area a kernel may write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// One level of the init ladder, lowest first.
struct h264_agree_level {
  const char* name;
  uint32_t mask;  // the flags a table built at this level may use
};
// reference, sse2, avx2.
const std::vector<h264_agree_level>& h264_agree_levels();
// The flag word of `level` on this machine, read through the platform's narrowed mask.
uint32_t h264_agree_flags(const h264_agree_level& level);
// Whether this machine has every flag of the level.
bool h264_agree_machine_has(const h264_agree_level& level);

// The run's seed: TB_AGREE_SEED when set, else drawn; printed on first use.
uint64_t h264_agree_seed();

struct h264_rng {
  uint64_t state;
  explicit h264_rng(uint64_t seed) : state(seed ^ 0x9E3779B97F4A7C15ull) {}
  uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int range(int low, int high) { return low + static_cast<int>(next() % static_cast<uint64_t>(high - low + 1)); }
  uint8_t byte() { return static_cast<uint8_t>(next()); }
  bool chance(int percent) { return range(0, 99) < percent; }
};

// How inputs of a case are drawn: uniformly, at the extremes only, or in a narrow band (near
// neighbours, the way real pictures look).
enum class h264_agree_fill { random, extreme, smooth };
h264_agree_fill h264_agree_fill_of(int case_index);
// A sample drawn for `fill` near `around` (used by smooth fills).
uint8_t h264_agree_sample(h264_rng& rng, h264_agree_fill fill, int around);

// A plane of samples with `pad` guard samples on every side of a width x height area.
struct h264_guarded_plane {
  int width, height, pad;
  ptrdiff_t stride;
  std::vector<uint8_t> storage;
  h264_guarded_plane(int width, int height, int pad);
  uint8_t* at(int x, int y) { return storage.data() + (y + pad) * stride + x + pad; }
  // Fills everything, guards included, from the generator.
  void fill(h264_rng& rng, h264_agree_fill how);
  // The first guard sample outside the area that differs from `before`, as text, or empty.
  std::string guard_damage(const h264_guarded_plane& before) const;
};

// Text of the seed for a failure message.
std::string h264_agree_rerun_hint();

// Base of an agreement test parameterised by the upper level of a pair of neighbouring levels
// (1, 2, ...): a level the machine lacks is a visible skip.
class h264_agree_pair_test : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override;
  const h264_agree_level& lower_level() const { return h264_agree_levels()[GetParam() - 1]; }
  const h264_agree_level& upper_level() const { return h264_agree_levels()[GetParam()]; }
};
std::string h264_agree_pair_name(const ::testing::TestParamInfo<int>& info);
#define H264_AGREE_INSTANTIATE(suite) \
  INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::Range(1, 3), h264_agree_pair_name)
