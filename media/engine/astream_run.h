// media/engine/astream_run.h: the audio engine's run loop. One time-critical thread,
// "as_thread", first services the sound devices (devices/audio_device.h) on every loop, at
// least every 100 ms, then runs one 10 ms tick: the object kinds of the table (astream.h) in a
// fixed order, so that a tick's samples go from the sources (streamer, microphone, decoders)
// through mixing to the encoders and the speaker within the tick. Encoders and decoders run
// grouped by codec family. Ticks that pile up while the thread is busy are the load value,
// which every skip decision of the tick lowers by one, so the first codec under backlog sheds
// most. A second pass runs the objects whose id has bit 31 set up to a target time on a clock
// of its own. Run times are measured for the profile call-up.
//
// Threads: as_thread_tick runs on the audio timer thread and only posts semaphores;
// as_thread_wake, as_nrt_run_until and the setters may come from any thread; as_thread_step,
// as_run_tick, as_run_nrt, as_run_type, as_run_object and as_skip_decision belong to the
// engine thread (in tests to the thread that steps the engine). The time accessors may be
// read from any thread. Locks: astream.h.
#pragma once
#include <cstdint>

#include "media/base/as_base.h"

struct as_object;

// The pass selectors: an object runs in the pass whose selector's bit 31 equals its id's.
constexpr uint32_t as_pass_real_time = 0;
constexpr uint32_t as_pass_non_real_time = 0x80000000u;

// The kinds of each pass in run order.
inline constexpr int32_t as_run_order[] = {513, 512, 502, 506, 501, 517, 514, 516};
inline constexpr int32_t as_nrt_order[] = {513, 502, 506, 501, 516};

// Per skip level (levels above 7 use 7), bit p set: skip at tick phase p (the tick count &
// 15). The same masks as the video engine's.
inline constexpr uint16_t as_load_skip_masks[8] = {0x0000, 0x0101, 0x1111, 0x5555,
                                                   0x7777, 0x7F7F, 0x7FFF, 0x7FFF};

// The longest wait of the engine thread without a wake-up.
constexpr uint32_t as_thread_wait_ms = 100;
// Ticks per engine report (5 s) and runs per object report.
constexpr uint32_t as_engine_report_ticks = 500;
constexpr uint32_t as_object_report_runs = 300;
// 90 kHz time of one tick: the non-real-time clock's step per completed pass.
constexpr uint32_t as_tick_90k = 900;
// The non-real-time call-up comes when the clock is further than this past the last one.
constexpr uint32_t as_nrt_callback_gap_90k = 2700;

// --- The thread ---

// Called by as_init: the wake, tick and non-real-time semaphores, then (unless the engine is
// stepped by a test) the thread and the 10 ms tick.
void as_thread_start();
// The 10 ms call-up: posts the tick semaphore, then the wake semaphore.
void as_thread_tick();
// Posts the non-real-time semaphore, then the wake semaphore.
void as_thread_wake();
// One loop of the engine thread: waits up to `wait_ms` for a wake-up, services the sound
// devices, runs a tick when one is pending (with the ticks still pending as its load value),
// runs a non-real-time step when one is asked for and asks for the next while work remains.
// The thread loops on it with as_thread_wait_ms; a test calls it with 0.
void as_thread_step(uint32_t wait_ms);

// --- Passes ---

// One real-time tick at `load_value`.
void as_run_tick(uint32_t load_value);
// One non-real-time step (one kind); whether more work remains.
bool as_run_nrt();
// Runs every object of `kind` in pass `selector`: group 0 first, then groups 1 to 9, each in
// slot order; encoders and decoders each under as_mutex, the other kinds under one hold.
void as_run_type(int32_t kind, uint32_t selector);
// Runs one object (as_mutex held): a broken object is reported once and not run; run times
// are measured and reported every 300 runs.
void as_run_object(as_object* object, uint32_t selector);

// --- Load shedding ---

// Divisor codes of as_skip_decision for encoders and decoders.
constexpr uint32_t as_skip_full = 0;     // the level itself
constexpr uint32_t as_skip_half = 1;     // level / 2
constexpr uint32_t as_skip_quarter = 2;  // level / 4

// Whether the calling object should skip this run. Every decision lowers the load value by
// one (not below 0) and uses the lowered value; encoders and decoders divide it by the code,
// the mixer halves it, other kinds never skip. An object whose id has bit 31 set never
// skips. A kind that skips adds 1 to its header's skipped count.
[[nodiscard]] bool as_skip_decision(as_object* object, int32_t kind, uint32_t divisor_code);
// The load value now, and its level: up to 1 gives 0, up to 3 gives 1, up to 6 gives 2, up
// to 12 gives 3, above 12 gives 4.
uint32_t as_load_value();
int32_t as_load_level();
// Ticks since the last engine report (1 to 500 during a tick).
uint32_t as_tick_count();

// --- Non-real-time pass ---

// Under as_mutex: with flag bit 0 restarts the non-real-time clock and the last call-up time
// at 0; stores the 90 kHz target up to which the pass runs; wakes the thread.
void as_nrt_run_until(uint32_t ignored, uint32_t target_90k, uint32_t flags);

// --- Call-ups ---

// Once per tick after the run order, and once per non-real-time step; as_mutex held.
using as_tick_hook_fn = void (*)();
// When non-real-time passes have advanced the clock far enough, or it reached the target:
// (0x80000000, the non-real-time 90 kHz clock); as_mutex held.
using as_nrt_fn = void (*)(uint32_t selector, uint32_t time_90k);
void as_set_tick_hook(as_tick_hook_fn hook);
void as_set_nrt_callback(as_nrt_fn callback);

// --- Engine time for the kinds ---

// The running pass's 90 kHz time: the media clock in the real-time pass, else the
// non-real-time clock.
uint32_t as_engine_time_90k();
// The non-real-time clock in 8 kHz units ((clock x 4) / 45 in 32 bits).
uint32_t as_nrt_clock_8k();
uint32_t as_nrt_clock_90k();
// as_system_time and as_get_time are in media/base/as_base.h.
