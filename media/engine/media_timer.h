// media/engine/media_timer.h: the engine's tick threads. The audio timer thread calls the audio
// tick callback every 10 ms and the video timer thread the video tick callback every 33.3686 ms,
// both on absolute schedules from the media clock origin (media/base/tick_schedule.h), so
// they do not drift; a thread that falls behind delivers the missed ticks back to back. Both
// run at time-critical priority where the system allows it. The engines' callbacks only post
// the semaphores that wake their run threads, and must stay that short.
// Threads: the setters may be called from any thread; the callbacks run on the timer threads.
// Lifetime: the engine's two timer threads start with the first callback registration and run
// until the process ends. tick_timer_start makes further, stoppable timers (tests, benchmarks).
#pragma once
#include <cstdint>

using timer_tick_fn = void (*)();

// What tells the two timer threads apart.
struct tick_timer_kind {
  const char* name;        // thread name, also heads the "ticking slowly" report
  uint64_t period;         // 1/10000 ms (tick_schedule_audio_period, ...)
  uint32_t max_sleep_ms;   // longest single sleep, so a late wake-up delays at most one tick
  uint32_t idle_sleep_ms;  // without a callback: sleep this long and count one tick; 0: keep
                           // to the schedule (ticks without a callback are skipped)
};

// "as_timer_thread": 10 ms, sleeps of at most 40 ms, 100 ms while no callback is set (the
// schedule counts one tick per such sleep and catches up at once on registration).
extern const tick_timer_kind tick_timer_audio;
// "vs_timer_thread": 33.3686 ms, sleeps of at most 36 ms.
extern const tick_timer_kind tick_timer_video;

// A due time further ahead of the clock than this is reported as "ticking slowly".
constexpr int64_t tick_timer_slow_ms = 100;

// --- The engine's timer threads ---

// Starts the video timer thread, then the audio timer thread, once; later calls do nothing.
// A thread the system cannot start ends the process through os_exitf.
void timer_threads_start();
// Start the timer threads if they are not running, then store the tick callback.
void as_timer_set_callback(timer_tick_fn callback);
void vs_timer_set_callback(timer_tick_fn callback);
// Store no callback: the thread goes on keeping its schedule but calls nothing.
void as_timer_clear_callback();
void vs_timer_clear_callback();

// --- Stoppable timers ---

struct tick_timer;  // defined in media_timer.cpp

// Starts a timer thread of `kind` whose first tick is `first_tick` of the schedule (0: due at
// the origin; ticks already due fire at once), calling `callback` (may be null). Null when the
// thread cannot be started.
[[nodiscard]] tick_timer* tick_timer_start(const tick_timer_kind* kind, timer_tick_fn callback,
                                           uint64_t first_tick);
void tick_timer_set_callback(tick_timer* timer, timer_tick_fn callback);
// Stops the thread (within one sleep), joins it and frees the timer.
void tick_timer_stop(tick_timer* timer);
