// The tick threads on the real clock: a short run (the long one is bench/media/engine's
// media_timer_bench) that checks the tick count keeps to the absolute schedule, and the
// engine's own timer threads started by callback registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "media/engine/media_clock.h"
#include "media/engine/media_timer.h"
#include "media/engine/tick_schedule.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kRunMs = 2'500;

// What one timer's callback saw. Written only on the timer's thread; read after it is joined.
struct TickLog {
  uint64_t period = 0;
  uint64_t first_tick = 0;
  std::atomic<uint64_t> count{0};
  std::vector<int64_t> lateness_us;

  void reset(uint64_t schedule_period, uint64_t first) {
    period = schedule_period;
    first_tick = first;
    count.store(0);
    lateness_us.clear();
    lateness_us.reserve(1'000);
  }
  void on_tick() {
    uint64_t tick = first_tick + count.load(std::memory_order_relaxed);
    int64_t due_us = static_cast<int64_t>(tick_schedule_due_ms(period, tick) * 1000);
    lateness_us.push_back(static_cast<int64_t>(clock_us_now()) - due_us);
    count.fetch_add(1, std::memory_order_release);
  }
};

TickLog audio_log;
TickLog video_log;
void audio_tick() {
  audio_log.on_tick();
}
void video_tick() {
  video_log.on_tick();
}

// The first tick due after `now_ms`.
uint64_t next_tick_after(uint64_t period, uint64_t now_ms) {
  uint64_t tick = now_ms * 10'000 / period;
  while (tick_schedule_due_ms(period, tick) <= now_ms) ++tick;
  return tick;
}

// How many ticks from `first` on are due by `now_ms`.
uint64_t ticks_due_by(uint64_t period, uint64_t first, uint64_t now_ms) {
  return next_tick_after(period, now_ms) - first;
}

int64_t percentile_99(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() * 99) / 100 < values.size() ? (values.size() * 99) / 100
                                                           : values.size() - 1];
}

TEST(MediaTimerRealClock, tick_counts_keep_to_the_absolute_schedule) {
  platform_clock_use_real();
  uint64_t start_ms = clock_ms_now();
  uint64_t audio_first = next_tick_after(tick_schedule_audio_period, start_ms);
  uint64_t video_first = next_tick_after(tick_schedule_video_period, start_ms);
  audio_log.reset(tick_schedule_audio_period, audio_first);
  video_log.reset(tick_schedule_video_period, video_first);

  tick_timer* audio = tick_timer_start(&tick_timer_audio, audio_tick, audio_first);
  tick_timer* video = tick_timer_start(&tick_timer_video, video_tick, video_first);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  platform_sleep_ms(kRunMs);

  struct Check {
    const char* name;
    const TickLog& log;
  };
  for (const Check& check : {Check{"audio", audio_log}, Check{"video", video_log}}) {
    // The count must match the ticks due so far within 1. A machine this busy may hold a
    // timer thread back for a few periods at any moment, after which it catches up at once,
    // so the check looks for the first moment within half a second where they match; a timer
    // that drifts stays behind and never does.
    uint64_t deadline_ms = clock_ms_now() + 500;
    uint64_t now_ms = 0, got = 0, expected = 0;
    bool kept_up = false;
    do {
      now_ms = clock_ms_now();
      got = check.log.count.load(std::memory_order_acquire);
      expected = ticks_due_by(check.log.period, check.log.first_tick, now_ms);
      ASSERT_LE(got, expected + 1) << check.name << ": a tick fired before it was due";
      kept_up = got + 1 >= expected;
      if (!kept_up) platform_sleep_ms(1);
    } while (!kept_up && now_ms < deadline_ms);
    EXPECT_TRUE(kept_up) << check.name << ": " << got << " ticks of " << expected << " due";
    std::printf("%s ticks: %llu of %llu due in %llu ms\n", check.name,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(now_ms - start_ms));
  }
  tick_timer_stop(audio);
  tick_timer_stop(video);
  for (const Check& check : {Check{"audio", audio_log}, Check{"video", video_log}}) {
    std::printf("%s p99 lateness %lld us\n", check.name,
                static_cast<long long>(percentile_99(check.log.lateness_us)));
    // No tick may fire before it is due.
    for (int64_t lateness : check.log.lateness_us) ASSERT_GE(lateness, 0) << check.name;
  }
}

std::atomic<uint64_t> engine_audio_ticks{0};
std::atomic<uint64_t> engine_video_ticks{0};
void engine_audio_tick() {
  engine_audio_ticks.fetch_add(1);
}
void engine_video_tick() {
  engine_video_ticks.fetch_add(1);
}

// Waits on the real clock, in short naps, until `counter` reaches `target` or time is up.
bool wait_for_count(const std::atomic<uint64_t>& counter, uint64_t target, uint64_t limit_ms) {
  uint64_t deadline = platform_clock_ms() + limit_ms;
  while (counter.load() < target) {
    if (platform_clock_ms() > deadline) return false;
    platform_sleep_ms(2);
  }
  return true;
}

TEST(MediaTimerRealClock, registration_starts_the_engine_timers_and_clearing_silences_them) {
  platform_clock_use_real();
  vs_timer_set_callback(engine_video_tick);
  EXPECT_TRUE(wait_for_count(engine_video_ticks, 3, 5'000));
  as_timer_set_callback(engine_audio_tick);
  EXPECT_TRUE(wait_for_count(engine_audio_ticks, 3, 5'000));
  timer_threads_start();  // already running: nothing more starts

  vs_timer_clear_callback();
  as_timer_clear_callback();
  platform_sleep_ms(100);  // a tick already on its way may still land
  uint64_t audio_after = engine_audio_ticks.load();
  uint64_t video_after = engine_video_ticks.load();
  platform_sleep_ms(150);
  EXPECT_EQ(engine_audio_ticks.load(), audio_after);
  EXPECT_EQ(engine_video_ticks.load(), video_after);
}

}  // namespace
