// Due-time logic of the absolute tick schedules.
#include "media/base/tick_schedule.h"

// The subtraction is unsigned and wraps once the due time has passed; the cast makes that
// negative: due at 10, now 25, gives -15.
int64_t tick_schedule_wait_ms(const tick_schedule* schedule, uint64_t now_ms) {
  uint64_t due = tick_schedule_due_ms(schedule->period, schedule->next_tick);
  return static_cast<int64_t>(due - now_ms);
}

uint64_t tick_schedule_fire_due(tick_schedule* schedule, uint64_t now_ms, uint64_t max_ticks,
                                tick_schedule_fire_fn fire, void* context) {
  uint64_t fired = 0;
  while (fired < max_ticks &&
         tick_schedule_due_ms(schedule->period, schedule->next_tick) <= now_ms) {
    // Advances before the callback runs, so the callback already sees the following tick.
    uint64_t tick = schedule->next_tick++;
    ++fired;
    if (fire) fire(context, tick);
  }
  return fired;
}
