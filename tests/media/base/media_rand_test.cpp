// The 15-bit random draw rounded down to thousands.
#include "media/base/media_rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/random.h"

namespace {

// The classic 15-bit generator seeded with 1 yields 41, 18467, 6334, 26500, 19169, 15724,
// 11478, 29358, 26962, 24464 (the widely published sequence of that runtime's rand).
constexpr int32_t kSeedOneThousands[] = {0,     18000, 6000,  26000, 19000,
                                         15000, 11000, 29000, 26000, 24000};

TEST(MediaRand, follows_the_15_bit_sequence_from_a_seed) {
  media_rand_seed(1);
  for (int32_t expected : kSeedOneThousands) EXPECT_EQ(media_rand_1000(), expected);
}

TEST(MediaRand, stays_within_0_to_32000_in_steps_of_1000) {
  uint32_t seed = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
  std::printf("seed %u\n", seed);
  media_rand_seed(seed);
  std::set<int32_t> seen;
  for (int i = 0; i < 20'000; ++i) {
    int32_t value = media_rand_1000();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 32000);
    ASSERT_EQ(value % 1000, 0);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 33u);  // every step, 32000 included (values 32000 to 32767)
}

void seed_of_one(void*, void* buffer, size_t length) {
  std::memset(buffer, 0, length);
  if (length) *static_cast<uint8_t*>(buffer) = 1;
}

// The first draw seeds the generator from the platform's random source. Run in a fresh
// process, where nothing has drawn yet.
TEST(MediaRandDeathTest, the_first_draw_seeds_from_the_platform_random_source) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform_random_set_source(seed_of_one, nullptr);
        bool same = true;
        for (int32_t expected : kSeedOneThousands) same = same && media_rand_1000() == expected;
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
