// media/base/media_clock.h: the media engine's clocks. All of them count from one origin, taken
// at the first call of any of them, in the units the media formats need: 8 kHz (narrow-band
// audio), 90 kHz (video and RTP time stamps), milliseconds and microseconds. The 90 kHz clock
// also carries a settable offset so that it can follow an outside reference.
// The one time source is platform/clock.h, whose microsecond count stands in for the processor's
// performance counter; with the manual clock every media clock moves only when a test says so.
// Threads: any thread. The origin is taken exactly once (std::call_once), so two first calls on
// two threads agree on it; the 90 kHz offset is one 64-bit atomic word.
#pragma once
#include <cstdint>

// The performance counter's rate: counts per second of the time source.
constexpr uint64_t perf_counter_frequency = 1'000'000;

// Rates of the media clocks, in units per second.
constexpr uint64_t clock_rate_8khz = 8'000;
constexpr uint64_t clock_rate_90khz = 90'000;

// A resync moves the 90 kHz clock only when the reference is further away than this
// (3000 units, 33.3 ms: one picture interval).
constexpr int64_t clock_90khz_resync_threshold = 3000;

// Time since the origin, each in its own unit (elapsed counts x rate / frequency, truncated).
uint64_t clock_8khz_now();
uint64_t clock_ms_now();
uint64_t clock_us_now();
// The 90 kHz count since the origin, without the offset.
uint64_t clock_90khz_raw();
// The 90 kHz media clock: offset + raw, carried on past 2^32 (it never steps back on its own).
// Consumers of 32-bit RTP time stamps take its low 32 bits.
uint64_t clock_90khz_now();
// Makes clock_90khz_now read `reference` from now on, when it is more than 3000 units away in
// either direction; closer references change nothing (the clock keeps its own smooth pace).
void clock_90khz_resync(uint64_t reference);

// The raw performance-counter value, and the time since such a value in units of 10 us.
uint64_t perf_counter_now();
uint64_t perf_elapsed_10us(uint64_t start);

// The operating system's millisecond time (os_time_ms, media/base/os.h) minus `start`,
// wrapping at 2^32 as that time does.
uint32_t timer_elapsed_ms(uint32_t start);

// Tests only: forgets the origin and the 90 kHz offset, so that the next clock call takes a new
// origin (for instance on a freshly installed manual clock). Nothing may be reading the clocks
// on another thread meanwhile: the timer threads would see time jump.
void clock_origin_restart_for_tests();

// Reports a large step of the system clock seen by a caller (a diagnostic only: the media
// clocks themselves never step). Logs through vs_log at object id 0, level 0.
void timer_set_sysclock(int32_t delta);
