// The tick threads on the real clock: a short run (the long one is bench/media/engine's
// media_timer_bench) that checks the tick count keeps to the absolute schedule, and the
// engine's own timer threads started by callback registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/base/media_clock.h"
#include "media/engine/media_timer.h"
#include "media/base/tick_schedule.h"
#include "platform/clock.h"
#include "tests/support/late_wake_probe.h"
#include "tests/support/tick_log.h"

namespace {

constexpr uint64_t kRunMs = 2'500;

TickLog audio_log;
TickLog video_log;
void audio_tick() {
  audio_log.on_tick();
}
void video_tick() {
  video_log.on_tick();
}

TEST(MediaTimerRealClock, tick_counts_keep_to_the_absolute_schedule) {
  platform_clock_use_real();
  uint64_t start_ms = clock_ms_now();
  uint64_t audio_first = tick_log_next_tick_after(tick_schedule_audio_period, start_ms);
  uint64_t video_first = tick_log_next_tick_after(tick_schedule_video_period, start_ms);
  audio_log.reset(tick_schedule_audio_period, audio_first, kRunMs / 10);
  video_log.reset(tick_schedule_video_period, video_first, kRunMs / 33);

  tick_timer* audio = tick_timer_start(&tick_timer_audio, audio_tick, audio_first);
  tick_timer* video = tick_timer_start(&tick_timer_video, video_tick, video_first);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  LateWakeProbe probe(10);
  platform_sleep_ms(kRunMs);

  struct Check {
    const char* name;
    const TickLog& log;
  };
  std::vector<std::string> behind;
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
      expected = check.log.ticks_due_by(now_ms);
      ASSERT_LE(got, expected + 1) << check.name << ": a tick fired before it was due";
      kept_up = got + 1 >= expected;
      if (!kept_up) platform_sleep_ms(1);
    } while (!kept_up && now_ms < deadline_ms);
    if (!kept_up)
      behind.push_back(std::string(check.name) + ": " + std::to_string(got) + " ticks of " +
                       std::to_string(expected) + " due");
    std::printf("%s ticks: %llu of %llu due in %llu ms\n", check.name,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(now_ms - start_ms));
  }
  tick_timer_stop(audio);
  tick_timer_stop(video);
  for (const Check& check : {Check{"audio", audio_log}, Check{"video", video_log}}) {
    std::printf("%s p99 lateness %lld us\n", check.name,
                static_cast<long long>(tick_log_percentile(check.log.lateness_us, 990)));
    // No tick may fire before it is due.
    for (int64_t lateness : check.log.lateness_us) ASSERT_GE(lateness, 0) << check.name;
  }
  // Keeping pace is a real-time figure: a machine that held a sleeping thread back past the
  // half second of catching up (the probe's worst wake) cannot show it.
  probe.stop();
  if (!behind.empty() && probe.worst_ms() > 500)
    GTEST_SKIP() << "too loaded to judge the pace (" << behind.front() << "): a 10 ms sleeper "
                 << "woke " << probe.worst_ms() << " ms late once";
  for (const std::string& line : behind) ADD_FAILURE() << line;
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
  const uint64_t audio_at_clear = engine_audio_ticks.load();
  const uint64_t video_at_clear = engine_video_ticks.load();
  // A tick already on its way may still land, however late a loaded machine lets it (one per
  // timer); timers still running would add about 25 audio and 7 video ticks meanwhile.
  platform_sleep_ms(250);
  EXPECT_LE(engine_audio_ticks.load() - audio_at_clear, 1u);
  EXPECT_LE(engine_video_ticks.load() - video_at_clear, 1u);
}

}  // namespace
