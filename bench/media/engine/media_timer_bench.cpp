// The tick threads over a long real-clock run: tick counts against elapsed time / period (an
// absolute schedule keeps them within 1 however long the run) and the lateness of each tick
// behind its due time. 60 s by default; TB_TIMER_BENCH_SECONDS sets another length.
// Also the cost of reading the media clocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/base/media_clock.h"
#include "media/engine/media_timer.h"
#include "media/base/tick_schedule.h"
#include "platform/clock.h"
#include "tests/support/tick_log.h"

namespace {

// Runs an audio and a video tick thread side by side while the benchmark thread sleeps, then sets
// what each thread logged against what its schedule called for. The tick callbacks take no
// argument, so each writes to its own log at file scope. A log is reset before its thread starts,
// and its percentiles are read after the stop calls.
TickLog audio_log;
TickLog video_log;
void audio_tick() {
  audio_log.on_tick();
}
void video_tick() {
  video_log.on_tick();
}

uint64_t run_seconds() {
  const char* text = std::getenv("TB_TIMER_BENCH_SECONDS");
  long seconds = text ? std::atol(text) : 60;
  // atol gives 0 for text that is not a number, so "abc", "0" and "-5" all fall back to 60 s.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 60;
}

void report(benchmark::State& state, const char* name, const TickLog& log, uint64_t counted,
            uint64_t end_ms) {
  uint64_t expected = log.ticks_due_by(end_ms);
  std::string prefix(name);
  state.counters[prefix + "_ticks"] = static_cast<double>(counted);
  state.counters[prefix + "_due"] = static_cast<double>(expected);
  // The percentile argument is in thousandths: 500 is the median, 990 the 99th percentile and 1000
  // the largest value.
  state.counters[prefix + "_p50_us"] =
      static_cast<double>(tick_log_percentile(log.lateness_us, 500));
  state.counters[prefix + "_p99_us"] =
      static_cast<double>(tick_log_percentile(log.lateness_us, 990));
  state.counters[prefix + "_max_us"] =
      static_cast<double>(tick_log_percentile(log.lateness_us, 1000));
}

void BM_tick_threads_real_clock(benchmark::State& state) {
  platform_clock_use_real();
  uint64_t run_ms = run_seconds() * 1000;
  for (auto _ : state) {
    uint64_t start_ms = clock_ms_now();
    // Each first due time goes to both the log and the timer, so lateness is measured against the
    // schedule the thread follows.
    uint64_t audio_first = tick_log_next_tick_after(tick_schedule_audio_period, start_ms);
    uint64_t video_first = tick_log_next_tick_after(tick_schedule_video_period, start_ms);
    audio_log.reset(tick_schedule_audio_period, audio_first, run_ms / 10);
    video_log.reset(tick_schedule_video_period, video_first, run_ms / 33);
    tick_timer* audio = tick_timer_start(&tick_timer_audio, audio_tick, audio_first);
    tick_timer* video = tick_timer_start(&tick_timer_video, video_tick, video_first);
    if (!audio || !video) {
      state.SkipWithError("timer thread could not start");
      // One of the two may have started, and would go on ticking after the return if it were not
      // stopped.
      tick_timer_stop(audio);
      tick_timer_stop(video);
      return;
    }
    platform_sleep_ms(run_ms);
    // The clock and both counts are read before the threads are stopped, so ticks during the
    // stopping do not inflate the counts.
    uint64_t end_ms = clock_ms_now();
    uint64_t audio_counted = audio_log.count.load(std::memory_order_acquire);
    uint64_t video_counted = video_log.count.load(std::memory_order_acquire);
    tick_timer_stop(audio);
    tick_timer_stop(video);
    report(state, "audio", audio_log, audio_counted, end_ms);
    report(state, "video", video_log, video_counted, end_ms);
  }
}
// One iteration is the whole run. Real time is reported because this thread sleeps through it and
// uses almost no CPU time.
BENCHMARK(BM_tick_threads_real_clock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_clock_90khz_now(benchmark::State& state) {
  platform_clock_use_real();
  for (auto _ : state) benchmark::DoNotOptimize(clock_90khz_now());
}
BENCHMARK(BM_clock_90khz_now);

void BM_clock_ms_now(benchmark::State& state) {
  platform_clock_use_real();
  for (auto _ : state) benchmark::DoNotOptimize(clock_ms_now());
}
BENCHMARK(BM_clock_ms_now);

}  // namespace
