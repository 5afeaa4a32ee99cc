// media/base/tick_schedule.h: the due-time logic of an absolute tick schedule. Tick k is due
// (k x period + 5000) / 10000 ms after the media clock origin (the period in 1/10000 ms, rounded
// to the nearest millisecond), so however late one tick fires, the next is still due on the
// original grid and the schedule never drifts. Late ticks are delivered late, in order, never
// dropped.
// The logic here is pure: the caller supplies the time, so a timer thread and a test driving a
// manual clock step it the same way.
// Threads: a schedule belongs to one caller at a time.
#pragma once
#include <cstdint>

// Periods in 1/10000 ms.
constexpr uint64_t tick_schedule_audio_period = 100'000;  // 10 ms
constexpr uint64_t tick_schedule_video_period = 333'686;  // 33.3686 ms, 29.97 pictures a second

struct tick_schedule {
  uint64_t period;     // 1/10000 ms
  uint64_t next_tick;  // k of the next tick to fire
};

// A schedule whose tick 0 is due at the origin.
constexpr tick_schedule tick_schedule_make(uint64_t period) {
  return {period, 0};
}

// When tick k is due, in ms since the origin.
constexpr uint64_t tick_schedule_due_ms(uint64_t period, uint64_t tick) {
  return (tick * period + 5000) / 10000;
}

// Milliseconds from `now_ms` until the next tick is due; 0 or less when it is due (how far
// behind the schedule is).
int64_t tick_schedule_wait_ms(const tick_schedule* schedule, uint64_t now_ms);

// Receives each fired tick with its number.
using tick_schedule_fire_fn = void (*)(void* context, uint64_t tick);

// Fires, in order, every tick due at `now_ms`, at most `max_ticks` of them (the rest stay due
// for the next call), and returns how many fired. A null `fire` only advances the schedule.
uint64_t tick_schedule_fire_due(tick_schedule* schedule, uint64_t now_ms, uint64_t max_ticks,
                                tick_schedule_fire_fn fire, void* context);
