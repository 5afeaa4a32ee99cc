// The absolute tick schedules, driven by the manual clock through the media clock.
#include "media/base/tick_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/base/media_clock.h"
#include "platform/clock.h"

namespace {

// Due times: k periods after the origin, rounded to the nearest millisecond.
struct DueCase {
  uint64_t period;
  uint64_t tick;
  uint64_t due_ms;
};
constexpr DueCase kDueCases[] = {
    {tick_schedule_audio_period, 0, 0},
    {tick_schedule_audio_period, 1, 10},
    {tick_schedule_audio_period, 100, 1000},
    {tick_schedule_audio_period, 360000, 3600000},  // one hour, exactly
    {tick_schedule_video_period, 0, 0},
    {tick_schedule_video_period, 1, 33},            // 33.3686
    {tick_schedule_video_period, 2, 67},            // 66.7372
    {tick_schedule_video_period, 3, 100},           // 100.1058
    {tick_schedule_video_period, 30, 1001},         // 1001.058
    {tick_schedule_video_period, 29970, 1000057},   // 1000056.9: the 33.3686 ms period, not 33.3667
    {tick_schedule_video_period, 107892, 3600205},  // one hour of pictures, no drift
};

TEST(TickScheduleDue, is_k_periods_after_the_origin_rounded_to_the_millisecond) {
  for (const DueCase& c : kDueCases)
    EXPECT_EQ(tick_schedule_due_ms(c.period, c.tick), c.due_ms) << c.period << " k=" << c.tick;
}

TEST(TickScheduleDue, wait_is_negative_when_behind) {
  tick_schedule schedule{tick_schedule_video_period, 30};
  EXPECT_EQ(tick_schedule_wait_ms(&schedule, 1000), 1);
  EXPECT_EQ(tick_schedule_wait_ms(&schedule, 1001), 0);
  EXPECT_EQ(tick_schedule_wait_ms(&schedule, 1101), -100);
}

struct Fired {
  uint64_t tick;
  uint64_t at_ms;
  bool operator==(const Fired&) const = default;
};

// A schedule stepped by the manual clock: each advance fires what has come due, at once.
class ManualClockTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_clock_use_manual(50'000);
    clock_origin_restart_for_tests();
    ASSERT_EQ(clock_ms_now(), 0u);  // takes the origin here
  }
  void TearDown() override {
    platform_clock_use_real();
    clock_origin_restart_for_tests();
  }

  static void record(void* context, uint64_t tick) {
    static_cast<ManualClockTicks*>(context)->fired_.push_back({tick, clock_ms_now()});
  }

  // Advances the clock and fires every tick now due; returns how many fired.
  uint64_t advance_us(tick_schedule* schedule, uint64_t microseconds) {
    platform_clock_advance_us(microseconds);
    return tick_schedule_fire_due(schedule, clock_ms_now(), UINT64_MAX, record, this);
  }
  uint64_t advance_ms(tick_schedule* schedule, uint64_t milliseconds) {
    return advance_us(schedule, milliseconds * 1000);
  }
  // Moves to the due time of `tick` and fires.
  uint64_t advance_to_tick(tick_schedule* schedule, uint64_t tick) {
    uint64_t due = tick_schedule_due_ms(schedule->period, tick);
    return advance_ms(schedule, due - clock_ms_now());
  }

  std::vector<Fired> fired_;
};

TEST_F(ManualClockTicks, tick_zero_fires_at_the_origin) {
  tick_schedule schedule = tick_schedule_make(tick_schedule_audio_period);
  EXPECT_EQ(advance_ms(&schedule, 0), 1u);
  EXPECT_EQ(fired_, (std::vector<Fired>{{0, 0}}));
}

TEST_F(ManualClockTicks, each_tick_fires_at_its_due_millisecond_in_order) {
  struct Run {
    uint64_t period;
    uint64_t last_tick;  // the last tick due by 1001 ms
    uint64_t checked_tick;
    uint64_t checked_ms;
  };
  const Run kRuns[] = {{tick_schedule_audio_period, 100, 100, 1000},
                       {tick_schedule_video_period, 30, 30, 1001}};
  for (const Run& run : kRuns) {
    clock_origin_restart_for_tests();
    fired_.clear();
    tick_schedule schedule = tick_schedule_make(run.period);
    (void)advance_ms(&schedule, 0);
    for (int ms = 0; ms < 1001; ++ms) (void)advance_ms(&schedule, 1);
    ASSERT_EQ(fired_.size(), run.last_tick + 1) << run.period;
    for (uint64_t k = 0; k < fired_.size(); ++k) {
      EXPECT_EQ(fired_[k].tick, k);
      EXPECT_EQ(fired_[k].at_ms, tick_schedule_due_ms(run.period, k)) << "k=" << k;
    }
    EXPECT_EQ(fired_[run.checked_tick].at_ms, run.checked_ms);
  }
}

TEST_F(ManualClockTicks, a_tick_is_not_fired_a_microsecond_early) {
  tick_schedule schedule{tick_schedule_audio_period, 100};
  EXPECT_EQ(advance_us(&schedule, 999'999), 0u);
  EXPECT_EQ(advance_us(&schedule, 1), 1u);
  EXPECT_EQ(fired_, (std::vector<Fired>{{100, 1000}}));
}

TEST_F(ManualClockTicks, a_stall_of_three_video_periods_delivers_three_ticks_back_to_back) {
  tick_schedule schedule{tick_schedule_video_period, 40};
  ASSERT_EQ(advance_to_tick(&schedule, 40), 1u);
  fired_.clear();
  EXPECT_EQ(advance_to_tick(&schedule, 43), 3u);
  uint64_t at = tick_schedule_due_ms(tick_schedule_video_period, 43);
  EXPECT_EQ(fired_, (std::vector<Fired>{{41, at}, {42, at}, {43, at}}));
  // Back on the grid: the next tick is due at its own time, not a period after the stall.
  EXPECT_EQ(tick_schedule_wait_ms(&schedule, clock_ms_now()),
            static_cast<int64_t>(tick_schedule_due_ms(tick_schedule_video_period, 44) - at));
}

TEST_F(ManualClockTicks, a_100_ms_stall_delivers_ten_audio_ticks) {
  tick_schedule schedule{tick_schedule_audio_period, 7};
  ASSERT_EQ(advance_to_tick(&schedule, 7), 1u);
  fired_.clear();
  EXPECT_EQ(advance_ms(&schedule, 100), 10u);
  ASSERT_EQ(fired_.size(), 10u);
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(fired_[i].tick, 8 + i);
}

TEST_F(ManualClockTicks, a_capped_call_leaves_the_rest_due_for_the_next) {
  tick_schedule schedule = tick_schedule_make(tick_schedule_audio_period);
  platform_clock_advance_ms(45);  // ticks 0 to 4 are due
  EXPECT_EQ(tick_schedule_fire_due(&schedule, clock_ms_now(), 2, record, this), 2u);
  EXPECT_EQ(tick_schedule_wait_ms(&schedule, clock_ms_now()), -25);
  EXPECT_EQ(tick_schedule_fire_due(&schedule, clock_ms_now(), 10, nullptr, nullptr), 3u);
  EXPECT_EQ(schedule.next_tick, 5u);
  EXPECT_EQ(fired_.size(), 2u);
}

}  // namespace
