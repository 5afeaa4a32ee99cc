// Pool exhaustion sweep: the client's scenario (an encrypted set, a copy of it,
// edits on the copy) runs with one pool, or all of them, sized 0, 1, 2, ...
// until it completes. At every size it must end cleanly: results null or
// smaller but consistent, no crash, and every record back in its pool.
#include <gtest/gtest.h>

#include "tests/shared/capability_set/capability_set_fixture.h"

namespace {

// True when the whole scenario could be built; false for a clean shortfall.
bool run_scenario() {
  capability_set_ptr set = client_payloads().create(true, true);
  if (!set) return false;
  expect_consistent_set(set);
  const bool set_complete = alternatives_of(set, 0) == std::vector<int>{1, 2} &&
                            alternatives_of(set, 1) == std::vector<int>{3, 4} &&
                            alternatives_of(set, 2) == std::vector<int>{5, 6, 7, 8};
  capability_set_ptr copy = capability_set_copy(set);
  if (!copy) return false;
  EXPECT_EQ(expect_consistent_set(copy), expect_consistent_set(set));
  capability_set_require_video_encryption(copy);
  capability_set_filter(
      copy, [](void*, audio_capability*) { return int{capability_filter_remove}; }, nullptr,
      nullptr, nullptr);
  expect_consistent_set(copy);
  return set_complete && alternatives_of(copy, 1) == std::vector<int>{4} &&
         alternatives_of(copy, 0).empty();
}

// Runs the scenario with the sizes `shrink` gives for n = 0, 1, 2, ... and
// returns the first n at which it completes.
template <typename Shrink>
uint32_t sweep(Shrink shrink) {
  for (uint32_t n = 0; n <= 16; ++n) {
    pool_sizes sizes;
    shrink(sizes, n);
    capability_test_init(sizes);
    const bool complete = run_scenario();
    EXPECT_TRUE(all_pools_full()) << "size " << n;
    EXPECT_TRUE(capability_set_shutdown()) << "size " << n;
    if (complete || ::testing::Test::HasFailure()) return n;
  }
  return UINT32_MAX;
}

class CapabilitySetExhaustion : public ::testing::Test {
 protected:
  void SetUp() override {
    capability_test_runtime_start();
    log_output_set_level_by_name("CAPABILITIES", log_level_info);
  }
};

// Records the scenario needs: 2 sets, 2 descriptors, 6 alternative-set records,
// and of each capability kind what two copies of the client's set hold.
struct SweepCase {
  const char* pool;
  uint32_t pool_sizes::*size;
  uint32_t completes_at;
};
constexpr SweepCase kSweepCases[] = {
    {"sets", &pool_sizes::sets, 2},
    {"descriptors", &pool_sizes::descriptors, 2},
    {"alternative sets", &pool_sizes::alternative_sets, 6},
    {"video", &pool_sizes::video, 2},
    {"audio", &pool_sizes::audio, 2},
    {"extended video", &pool_sizes::extended, 4},
};

TEST_F(CapabilitySetExhaustion, EachPoolSweptFromZero) {
  for (const SweepCase& sweep_case : kSweepCases) {
    SCOPED_TRACE(sweep_case.pool);
    EXPECT_EQ(sweep([&](pool_sizes& sizes, uint32_t n) { sizes.*sweep_case.size = n; }),
              sweep_case.completes_at);
  }
}

TEST_F(CapabilitySetExhaustion, AllPoolsSweptTogether) {
  EXPECT_EQ(sweep([](pool_sizes& sizes, uint32_t n) { sizes = {n, n, n, n, n, n}; }), 6u);
}

}  // namespace
