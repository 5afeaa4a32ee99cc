// platform/clock.h: the one source of time for the whole program.
// Every read of the time goes through here, so that tests can replace the real
// clocks with a manual clock that only moves when the test says so.
// Threads: any thread may read; the manual-clock controls are for tests and may
// be called from any thread.
//
// Two time lines are kept apart:
//   monotonic: milliseconds (or microseconds) since an arbitrary origin; never
//              steps. Timers, timeouts and media ticks use it.
//   UTC:       milliseconds since 1970-01-01 UTC; may step (NTP, a user). Only
//              time stamps and calendar texts use it.
#pragma once
#include <cstdint>

// Monotonic time.
uint64_t platform_clock_ms();
uint64_t platform_clock_us();

// Wall-clock (UTC) time in milliseconds since 1970.
int64_t platform_clock_utc_ms();

// --- Manual clock (tests) ---
// Switches every reader to a manual clock that starts at the given values.
void platform_clock_use_manual(uint64_t monotonic_ms = 0, int64_t utc_ms = 1'700'000'000'000);
// Moves both time lines forward. Timed waits and sleeps see the new time at once
// (they re-check the manual clock at least every couple of real milliseconds).
void platform_clock_advance_ms(uint64_t milliseconds);
void platform_clock_advance_us(uint64_t microseconds);
// Steps the UTC time line alone, as a wall-clock correction would.
void platform_clock_step_utc_ms(int64_t delta_ms);
// Back to the real clocks.
void platform_clock_use_real();
bool platform_clock_is_manual();

// --- Waiting on the clock ---
// Blocks until the monotonic clock reaches `deadline_ms` (real or manual).
void platform_clock_sleep_until_ms(uint64_t deadline_ms);
void platform_sleep_ms(uint64_t milliseconds);

// Real time, in nanoseconds on the steady clock, that a bounded wait toward
// `deadline_ms` may block before it must look at the clock again. With the real
// clock it is the time left (UINT64_MAX when that many nanoseconds do not fit, as
// for a deadline of UINT64_MAX); with the manual clock a short slice.
uint64_t platform_clock_wait_slice_ns(uint64_t deadline_ms);
