// The media clocks over the manual clock: units, one origin, the 90 kHz offset.
#include "media/base/media_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/clock.h"

namespace {

class MediaClock : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_clock_use_manual(123'456);
    clock_origin_restart_for_tests();
  }
  void TearDown() override {
    platform_clock_use_real();
    clock_origin_restart_for_tests();
  }
};

TEST_F(MediaClock, the_first_call_of_any_clock_is_the_origin_of_all) {
  platform_clock_advance_ms(500);  // before the origin: not counted
  EXPECT_EQ(clock_8khz_now(), 0u);
  platform_clock_advance_ms(250);
  EXPECT_EQ(clock_ms_now(), 250u);
  EXPECT_EQ(clock_us_now(), 250'000u);
  EXPECT_EQ(clock_90khz_raw(), 22'500u);
  EXPECT_EQ(clock_8khz_now(), 2'000u);
}

// Elapsed counts x rate / frequency, truncated: values worked out by hand.
struct UnitCase {
  uint64_t elapsed_us;
  uint64_t khz8, ms, khz90;
};
constexpr UnitCase kUnitCases[] = {
    {0, 0, 0, 0},
    {124, 0, 0, 11},  // 0.992 and 11.16 truncate
    {125, 1, 0, 11},  // one 8 kHz unit is 125 us
    {1'000'000, 8'000, 1'000, 90'000},
    {1'234'567, 9'876, 1'234, 111'111},
    // A day: 64-bit arithmetic, no overflow.
    {86'400'000'000, 691'200'000, 86'400'000, 7'776'000'000},
};

TEST_F(MediaClock, each_clock_counts_in_its_own_unit) {
  for (const UnitCase& c : kUnitCases) {
    clock_origin_restart_for_tests();
    ASSERT_EQ(clock_us_now(), 0u);
    platform_clock_advance_us(c.elapsed_us);
    EXPECT_EQ(clock_us_now(), c.elapsed_us);
    EXPECT_EQ(clock_8khz_now(), c.khz8) << c.elapsed_us;
    EXPECT_EQ(clock_ms_now(), c.ms) << c.elapsed_us;
    EXPECT_EQ(clock_90khz_raw(), c.khz90) << c.elapsed_us;
    EXPECT_EQ(clock_90khz_now(), c.khz90) << c.elapsed_us;  // no offset yet
  }
}

TEST_F(MediaClock, performance_counter_and_its_10_us_elapsed) {
  uint64_t start = perf_counter_now();
  EXPECT_EQ(start, 123'456'000u);  // the raw counter is the platform's microsecond count
  platform_clock_advance_us(12'345);
  EXPECT_EQ(perf_elapsed_10us(start), 1'234u);
}

TEST_F(MediaClock, elapsed_milliseconds_wrap_with_the_32_bit_system_time) {
  platform_clock_use_manual((uint64_t{1} << 32) - 5);
  uint32_t start = 0xFFFFFFFBu;  // the 32-bit system time now
  platform_clock_advance_ms(10);
  EXPECT_EQ(timer_elapsed_ms(start), 10u);
}

// Resync moves the clock only for references more than 3000 units away.
struct ResyncCase {
  int64_t reference_delta;
  bool moves;
};
constexpr ResyncCase kResyncCases[] = {
    {5000, true},   {-5000, true}, {3001, true},   {-3001, true}, {3000, false},
    {-3000, false}, {2999, false}, {-2999, false}, {0, false},
};

TEST_F(MediaClock, resync_reads_the_reference_only_beyond_3000_units) {
  for (const ResyncCase& c : kResyncCases) {
    clock_origin_restart_for_tests();
    (void)clock_us_now();
    platform_clock_advance_ms(2'000);  // raw 180000
    uint64_t reference = 180'000 + c.reference_delta;
    clock_90khz_resync(reference);
    EXPECT_EQ(clock_90khz_now(), c.moves ? reference : 180'000u) << c.reference_delta;
    platform_clock_advance_ms(1'000);  // and it runs on from there
    EXPECT_EQ(clock_90khz_now(), (c.moves ? reference : 180'000u) + 90'000) << c.reference_delta;
    EXPECT_EQ(clock_90khz_raw(), 270'000u);
  }
}

TEST_F(MediaClock, resync_to_a_reference_behind_the_raw_count) {
  (void)clock_us_now();
  platform_clock_advance_ms(10'000);  // raw 900000
  clock_90khz_resync(100);
  EXPECT_EQ(clock_90khz_now(), 100u);
  platform_clock_advance_ms(1);
  EXPECT_EQ(clock_90khz_now(), 190u);
}

// The 90 kHz count passes 2^32 after 2^32 / 90000 s, about 13.25 hours: 47721858844 us gives
// raw 2^32 - 1, and 12 us more give 2^32 + 1.
constexpr uint64_t kJustBeforeWrapUs = 47'721'858'844;

TEST_F(MediaClock, the_90khz_clock_keeps_rising_across_raw_2_pow_32) {
  (void)clock_us_now();
  platform_clock_advance_us(kJustBeforeWrapUs);
  ASSERT_EQ(clock_90khz_raw(), 0xFFFFFFFFu);
  uint64_t before = clock_90khz_now();
  platform_clock_advance_us(12);
  EXPECT_EQ(clock_90khz_raw(), 0x1'0000'0001u);
  EXPECT_EQ(clock_90khz_now(), before + 2);
}

// regression: the 90 kHz clock jumped back by 2^32 when its raw part wrapped under an offset.
TEST_F(MediaClock, clock_90khz_does_not_jump_back_when_the_raw_part_wraps) {
  (void)clock_us_now();
  platform_clock_advance_us(kJustBeforeWrapUs - 1'000'000);  // a second before the wrap
  uint64_t raw_at_resync = clock_90khz_raw();
  const uint64_t reference = 0x7'0000'0000;  // a reference far ahead of the raw count
  clock_90khz_resync(reference);
  ASSERT_EQ(clock_90khz_now(), reference);
  uint64_t offset = reference - raw_at_resync;

  uint64_t previous = clock_90khz_now();
  for (int step = 0; step < 40; ++step) {  // two seconds across the wrap, 50 ms at a time
    platform_clock_advance_ms(50);
    uint64_t raw = clock_90khz_raw();
    uint64_t now = clock_90khz_now();
    EXPECT_GT(now, previous) << "step " << step;
    EXPECT_EQ(now, reference + (raw - raw_at_resync));
    // Consumers of 32-bit time stamps see what the wrapping form gave them: the offset plus
    // the raw count modulo 2^32, in 32 bits.
    uint64_t wrapping_form = offset + (raw & 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(now), static_cast<uint32_t>(wrapping_form));
    previous = now;
  }
  EXPECT_GT(clock_90khz_raw(), 0xFFFFFFFFu);  // the loop did cross the wrap
}

TEST_F(MediaClock, resync_after_the_wrap_lands_on_the_reference) {
  (void)clock_us_now();
  platform_clock_advance_us(kJustBeforeWrapUs + 1'000'000);
  const uint64_t reference = 12'345'678;
  clock_90khz_resync(reference);
  EXPECT_EQ(clock_90khz_now(), reference);
  platform_clock_advance_ms(100);
  EXPECT_EQ(clock_90khz_now(), reference + 9'000);
}

}  // namespace
