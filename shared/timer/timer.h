// shared/timer/timer.h: one-shot timers fired by the one timer thread.
// An owner creates a Timer once, arms it with an absolute expiry on the
// service's time base (timer_now), and clears or destroys it; when it expires,
// the timer thread calls the owner's call-up with the timer's context. Timers
// are kept in one list sorted by expiry (equal expiries in the order they were
// armed); a wake-up fires every timer due within 50 ms of it.
//
// Threads: any thread may create, set, clear and destroy timers, including a
// call-up on the timer thread, on any timer, its own included. Call-ups run on
// the timer thread one after another with the service lock held, so that once
// timer_clear returns the call-up is not running; a call-up must therefore be
// short and must not wait for a thread that may be waiting on the timer lock.
// Lock order: timer service mutex (plain, relockable) -> log mutex.
// Ownership: the owner of a Timer frees it with timer_destroy, never while
// another thread's call-up is using it.
// The time base and every wait are on the platform's steady clock; the UTC
// clock serves only timer_wall_clock_ms, so a wall-clock step moves no expiry.
#pragma once
#include <cstdint>
#include <ctime>

#include "shared/misc/text_buffer.h"

struct Timer;  // defined in timer.cpp

// Called on the timer thread with the lock held; the timer is no longer armed.
using timer_callup = void (*)(void* context, Timer* timer);

// The timer thread's states, shown on the status page.
enum timer_thread_state : uint32_t {
  timer_state_idle = 0,
  timer_state_sleeping = 1,
  timer_state_marking = 2,
  timer_state_iterating = 3,
  timer_state_calling_up = 4,
  timer_state_post_callup = 5,
};

// Timers due within this many ms of a wake-up fire in the same pass.
constexpr uint64_t timer_early_window_ms = 50;
// The thread's longest sleep: with no timer armed, or with the earliest expiry
// further ahead (expiries may be any value up to UINT64_MAX), it wakes after this
// long and looks again.
constexpr uint64_t timer_idle_wake_ms = 10'000;
// The thread pairs the time base with the calendar clock again when this much
// time has passed since the last pairing.
constexpr uint64_t timer_pairing_interval_ms = 1'000;

// --- Lifetime ---

// Once only (later calls return 0 at once): registers the "TIMER" log
// category, takes the time base, pairs it with the calendar clock and starts
// the thread "timer_thread_fn". Returns the thread-creation result (0 on
// success). Called at start-up, after the log and debug layers, before any
// module creates a timer.
[[nodiscard]] int timer_init();

// A timer that is not armed, with a zeroed user-data block of `user_data_size`
// bytes (none for 0); null when memory runs out.
[[nodiscard]] Timer* timer_service_create(uint32_t user_data_size);
[[nodiscard]] Timer* timer_create_simple();

// Arms the timer for `expiry_ms` (on timer_now's base), or re-arms it: a timer
// already armed is moved, and one marked due in the running pass waits for its
// new expiry. A null call-up disarms the timer. `file` and `line` name the
// caller in the log.
void timer_set(Timer* timer, uint64_t expiry_ms, timer_callup callup, void* context,
               const char* file, unsigned line);
// Disarms the timer if armed; a timer that is not armed is left as it is.
void timer_clear(Timer* timer, const char* file, unsigned line);
// Disarms and frees the timer and its user data. A call-up may destroy its own
// timer.
void timer_destroy(Timer* timer);

// --- Operations ---

// The user-data block (null when none) and, when `size` is not null, its size.
void* timer_user_data(Timer* timer, uint32_t* size);

// Milliseconds on the steady clock since timer_init.
uint64_t timer_now();
// Milliseconds since 1970 (UTC): the calendar time of the last pairing plus the
// steady time since it. Takes no lock (the pairing is published atomically), so any
// thread may call it under any lock, also while a call-up runs.
int64_t timer_wall_clock_ms();
// UTC calendar fields of ms / 1000 seconds since 1970.
void timer_ms_to_tm(struct tm* fields, uint64_t ms);
// Pairs the time base with the calendar clock again and wakes the thread.
void timer_refresh();
// Sleeps the calling thread (on the platform clock).
void timer_sleep(uint64_t ms);

// --- Status ---

// "Idle", "Sleeping", "Marking", "Iterating", "Calling up", "Post call-up", or
// "<unknown>".
const char* timer_state_name(uint32_t state);

// Appends the statistics lines in HTML; nothing when `html` is 0.
void timer_status_page(TextBuffer* page, int html);

struct timer_statistics {
  uint32_t created;
  uint32_t destroyed;
  uint32_t set;
  uint32_t cleared;
  uint32_t callups;
  uint32_t active;
  uint32_t max_active;
  uint32_t state;          // timer_thread_state
  uint64_t passes;         // wake-ups that ran a pass
  uint64_t wake_at_ms;     // while sleeping: the time (timer_now) it waits for
  uint64_t pairing_ms;     // timer_now of the last pairing
  int64_t pairing_utc_ms;  // the calendar time of that pairing
  timer_callup last_callup;
  void* last_context;
  // Returns from the timed wait, wake-ups and spurious returns alike: a thread
  // at rest counts these without running passes.
  uint64_t wait_returns;
};
timer_statistics timer_get_statistics();
