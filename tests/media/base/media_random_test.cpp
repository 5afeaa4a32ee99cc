/*
 * Checks the media random generator value by value against a Python script that is run as a
 * separate process and writes raw 32-bit words. The generator's state is shared by the whole
 * process, so tests that need its start-up state or its one-time platform seeding run in a
 * death-test child and report through the exit code. The other tests seed it explicitly first.
 */
#include "media/base/media_random.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/random.h"

namespace {

// The values the python generator script gives from (z, w).
std::vector<uint32_t> python_values(uint32_t z, uint32_t w, int count) {
  std::string command = std::string("python3 ") + TB_SOURCE_DIR +
                        "/tools/test_peers/mwc_random.py " + std::to_string(z) + " " +
                        std::to_string(w) + " " + std::to_string(count);
  // The words arrive as raw bytes in the machine's own byte order. A failed start or a short read
  // yields fewer values than asked for, which is why callers check the size before they compare.
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<uint32_t> values(count);
  size_t got = pipe ? std::fread(values.data(), 4, count, pipe) : 0;
  if (pipe) pclose(pipe);
  values.resize(got);
  return values;
}

class RandomDeath : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the test binary anew for the child instead of only forking, so
  // draws made by earlier tests can't have moved the generator.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in a fresh child, where the generator is still in its start-up state.
TEST_F(RandomDeath, the_first_32_bits_after_start_up_are_a99b29fd) {
  EXPECT_EXIT(_exit(media_random_bits(32) == 0xa99b29fdu ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(RandomDeath, the_first_million_values_equal_the_python_generator) {
  std::vector<uint32_t> expected =
      python_values(media_random_initial_z, media_random_initial_w, 1000000);
  ASSERT_EQ(expected.size(), 1000000u);
  ASSERT_EQ(expected[0], 0xa99b29fdu);
  EXPECT_EXIT(
      {
        int mismatches = 0;
        for (uint32_t value : expected) mismatches += media_random_next() != value;
        _exit(mismatches == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Random, seeding_sets_z_and_w_and_the_sequence_follows_the_python_generator) {
  // For seed 0 w is 0xa2b67aef itself; for 0xFFFFFFFF it is the complement, 0x5d498510.
  for (uint32_t seed : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    uint32_t w = media_random_seed(seed);
    EXPECT_EQ(w, seed ^ 0xa2b67aefu);
    std::vector<uint32_t> expected = python_values(seed, w, 1000);
    ASSERT_EQ(expected.size(), 1000u);
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(media_random_next(), expected[i]) << "seed " << seed << " value " << i;
  }
}

TEST(Random, bits_mask_the_same_step) {
  struct BitsCase {
    int bits;
    uint32_t mask;
  };
  // Counts above 32 act like 32, and zero or negative counts give 0.
  const BitsCase kCases[] = {{16, 0xFFFF},     {1, 1}, {31, 0x7FFFFFFF}, {32, 0xFFFFFFFF},
                             {40, 0xFFFFFFFF}, {0, 0}, {-3, 0}};
  for (const BitsCase& c : kCases) {
    media_random_seed(777);
    uint32_t full = media_random_next();
    uint32_t second = media_random_next();
    // Seeding again with the same value replays the sequence, so the masked draw can be compared
    // with the full first one.
    media_random_seed(777);
    EXPECT_EQ(media_random_bits(c.bits), full & c.mask) << c.bits;
    // Every call advances the state, also one that returns no bits.
    EXPECT_EQ(media_random_next(), second) << c.bits;
  }
}

// A platform source that hands out queued words.
std::deque<uint32_t> queued;
// Once the queue is empty a fixed nonzero word is handed out. Only whole words are written: a
// remainder below four bytes stays untouched.
void queued_source(void*, void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (length >= 4) {
    uint32_t word = queued.empty() ? 0x01020304u : queued.front();
    if (!queued.empty()) queued.pop_front();
    std::memcpy(bytes, &word, 4);
    bytes += 4;
    length -= 4;
  }
}

// z: 0 and 0x9068FFFF are skipped; w: 0x464FFFFF and 0 are skipped.
const std::deque<uint32_t> kPlatformWords = {0u, 0x9068FFFFu, 0x11112222u, 0x464FFFFFu,
                                             0u, 0x33334444u, 0x55556666u};

// Traced through the queue: z passes over two words and takes 0x11112222, w passes over two more
// and takes 0x33334444. Six of the seven words are gone, so one left at the end shows that the
// second call drew nothing.
TEST_F(RandomDeath, platform_seeding_avoids_the_fixed_points_and_happens_once) {
  EXPECT_EXIT(
      {
        queued = kPlatformWords;
        platform_random_set_source(queued_source, nullptr);
        media_random_seed_platform();
        uint32_t first = media_random_next();
        media_random_seed_platform();  // no second seeding
        uint32_t second = media_random_next();
        std::vector<uint32_t> expected = python_values(0x11112222u, 0x33334444u, 2);
        bool ok = expected.size() == 2 && first == expected[0] && second == expected[1] &&
                  queued.size() == 1;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The fixed points really are fixed: a generator seeded there would repeat itself.
TEST(Random, the_avoided_states_are_fixed_points) {
  std::vector<uint32_t> values = python_values(0x9068FFFFu, 0x464FFFFFu, 3);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[1], values[2]);
}

}  // namespace
