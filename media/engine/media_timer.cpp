// The tick threads: a loop over the pure schedule logic, the media clock and the OS layer's sleep.
#include "media/engine/media_timer.h"

#include <algorithm>
#include <atomic>

#include "media/base/media_clock.h"
#include "media/base/os.h"
#include "media/base/tick_schedule.h"
#include "platform/thread.h"

const tick_timer_kind tick_timer_audio{"as_timer_thread", tick_schedule_audio_period, 40, 100};
const tick_timer_kind tick_timer_video{"vs_timer_thread", tick_schedule_video_period, 36, 0};

struct tick_timer {
  const tick_timer_kind* kind;
  tick_schedule schedule;  // only the timer's own thread touches it once started
  std::atomic<timer_tick_fn> callback{nullptr};
  std::atomic<bool> stop{false};
  platform_thread* thread = nullptr;
};

namespace {

void fire_callback(void* context, uint64_t) {
  auto* timer = static_cast<tick_timer*>(context);
  // Read again at the moment of the tick: it may have been set or cleared during the sleep.
  if (timer_tick_fn callback = timer->callback.load(std::memory_order_acquire)) callback();
}

void tick_timer_thread(void* argument) {
  auto* timer = static_cast<tick_timer*>(argument);
  const tick_timer_kind& kind = *timer->kind;
  os_thread_raise_to_time_critical(kind.name);
  while (!timer->stop.load(std::memory_order_acquire)) {
    uint64_t now_ms = clock_ms_now();
    int64_t wait_ms = tick_schedule_wait_ms(&timer->schedule, now_ms);
    if (wait_ms > tick_timer_slow_ms)
      os_errorf("%s ticking slowly %d\n", kind.name, static_cast<int32_t>(wait_ms));
    if (kind.idle_sleep_ms && !timer->callback.load(std::memory_order_acquire)) {
      os_sleep(kind.idle_sleep_ms);
      ++timer->schedule.next_tick;
      continue;
    }
    if (wait_ms > 0) {
      // Look at the clock again after the sleep rather than firing: a sleep cut short must
      // not deliver a tick before it is due.
      os_sleep(static_cast<uint32_t>(std::min<int64_t>(wait_ms, kind.max_sleep_ms)));
      continue;
    }
    // One tick per loop, so that a thread far behind still watches its stop flag.
    (void)tick_schedule_fire_due(&timer->schedule, now_ms, 1, fire_callback, timer);
  }
}

[[nodiscard]] bool launch(tick_timer* timer) {
  timer->thread = platform_thread_start(timer->kind->name, tick_timer_thread, timer);
  return timer->thread != nullptr;
}

// The engine's timers: never stopped, never freed.
tick_timer audio_timer{&tick_timer_audio, tick_schedule_make(tick_schedule_audio_period)};
tick_timer video_timer{&tick_timer_video, tick_schedule_make(tick_schedule_video_period)};
std::atomic<bool> timers_started{false};

}  // namespace

void timer_threads_start() {
  // Marked first, so that a second registration racing this one starts nothing.
  if (timers_started.exchange(true)) return;
  for (tick_timer* timer : {&video_timer, &audio_timer})
    if (!launch(timer)) os_exitf("timer thread start failed (%s)\n", timer->kind->name);
}

void as_timer_set_callback(timer_tick_fn callback) {
  timer_threads_start();
  audio_timer.callback.store(callback, std::memory_order_release);
}

void vs_timer_set_callback(timer_tick_fn callback) {
  timer_threads_start();
  video_timer.callback.store(callback, std::memory_order_release);
}

void as_timer_clear_callback() {
  audio_timer.callback.store(nullptr, std::memory_order_release);
}

void vs_timer_clear_callback() {
  video_timer.callback.store(nullptr, std::memory_order_release);
}

tick_timer* tick_timer_start(const tick_timer_kind* kind, timer_tick_fn callback,
                             uint64_t first_tick) {
  auto* timer = new tick_timer{kind, {kind->period, first_tick}};
  timer->callback.store(callback, std::memory_order_relaxed);
  if (launch(timer)) return timer;
  delete timer;
  return nullptr;
}

void tick_timer_set_callback(tick_timer* timer, timer_tick_fn callback) {
  timer->callback.store(callback, std::memory_order_release);
}

void tick_timer_stop(tick_timer* timer) {
  if (!timer) return;
  timer->stop.store(true, std::memory_order_release);
  platform_thread_join(timer->thread);
  delete timer;
}
