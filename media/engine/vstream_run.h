// media/engine/vstream_run.h: the video engine's run loop. One thread, "vs_thread", runs every
// video object of the table (vstream.h) once per frame tick (33.3686 ms), kind by kind in a
// fixed order, so that within a tick each picture flows from sources (camera, decoder) through
// processing (scaling, composition) to sinks (encoder, display). Ticks that pile up while the
// thread is busy are the load level: the pending ticks run back to back with falling levels,
// and objects shed runs by a fixed pattern per level (vs_skip_decision). A slower detector
// turns sustained overload into a state that puts the scaler into its fast mode and is
// reported to the application. A second pass runs the objects whose id has bit 31 set (non-
// real-time objects) as fast as it can up to a target time, on clocks of their own. Run times
// are measured and handed to the profile call-up.
//
// Threads: vs_thread_tick runs on the frame-clock thread and only posts semaphores;
// vs_thread_wake, vs_nrt_run_until and the setters may come from any thread; vs_thread_step,
// vs_run, vs_run_nrt, vs_run_type, vs_run_object and vs_skip_decision belong to the engine
// thread (in tests to the thread that steps the engine). The time accessors may be read from
// any thread. Locks and which call-ups run under vsm: vstream.h.
#pragma once
#include <cstdint>

struct vs_object;

// The pass selectors: an object runs in the pass whose selector's bit 31 equals its id's.
constexpr uint32_t vs_pass_real_time = 0;
constexpr uint32_t vs_pass_non_real_time = 0x80000000u;

// The kinds of each pass in run order, ended by -1.
inline constexpr int32_t vs_run_order[] = {4, 17, 9,  2, 22, 21, 12, 27, 28, 10, 20,
                                           7, 25, 16, 8, 26, 1,  18, 3,  11, 23, -1};
inline constexpr int32_t vs_nrt_order[] = {4, 17, 9, 2, 12, 10, 7, 25, 16, 8, 26, 1, 18, 3, -1};

// Per load level (levels above 7 use 7), bit p set: skip at tick phase p (the tick count
// & 15). Level 0 never skips; levels 1 to 7 skip 2, 4, 8, 12, 14, 15 and 15 ticks in 16.
inline constexpr uint16_t load_skip_masks[8] = {0x0000, 0x0101, 0x1111, 0x5555,
                                                0x7777, 0x7F7F, 0x7FFF, 0x7FFF};

// How long one wait of the engine thread lasts without a tick.
constexpr uint32_t vs_thread_wait_ms = 100;
// Ticks per engine report (about 5 s) and runs per object report.
constexpr uint32_t vs_engine_report_ticks = 150;
constexpr uint32_t vs_object_report_runs = 300;
// 90 kHz time of one picture interval: the non-real-time clock's step per pass.
constexpr uint32_t vs_picture_interval_90k = 3003;

// --- The thread ---

// Called by vs_init: the wake, tick and non-real-time semaphores, then (unless the engine is
// stepped by a test) the thread and the frame tick.
void vs_thread_start();
// The frame-clock call-up: posts the tick semaphore, then the wake semaphore.
void vs_thread_tick();
// Posts the non-real-time semaphore, then the wake semaphore.
void vs_thread_wake();
// One loop of the engine thread: waits up to `wait_ms` for a wake-up; runs a tick when one
// is pending, with the ticks still pending as its load level; runs a non-real-time step when
// one is asked for, and asks for the next while work remains. The thread loops on it with
// vs_thread_wait_ms; a test calls it with 0 after posting what it wants run.
void vs_thread_step(uint32_t wait_ms);

// --- Passes ---

// One real-time tick at `load_level`.
void vs_run(uint32_t load_level);
// One non-real-time step (one kind); whether more work remains.
bool vs_run_nrt();
// Runs every object of `kind` in pass `selector`, in slot order, each under vsm.
void vs_run_type(int32_t kind, uint32_t selector);
// Runs one object (vsm held): a broken object is reported once and not run; run times are
// measured and reported every 300 runs.
void vs_run_object(vs_object* object, uint32_t selector);

// --- Load shedding ---

// Whether the calling kind should skip this run, by the load level and the tick phase; an
// object whose id has bit 31 set never skips. With `percent` given, also a picture quality
// for the encoder: 25 (55 when skipping) plus 2 per millisecond the average tick takes above
// 5, at most 100. A kind that skips adds 1 to its header's skipped count.
[[nodiscard]] bool vs_skip_decision(vs_object* object, uint32_t ignored, uint32_t* percent);
// The overload detector, once per tick: a period of 30 ticks is overloaded when more than 3
// of its ticks had a load level above 1; more than 3 overloaded periods among the last 32
// set the state to 1; 120 quiet periods after the history is clear take it down by one. A
// change, and every fourth period, is reported as event 0x5000 with the state.
void vs_overload_update(uint32_t load_level);
// The overload state (0 or 1).
int32_t vs_get_overload();
// The current tick's load level and the average tick duration in milliseconds.
uint32_t vs_load_level();
uint32_t vs_average_tick_ms();

// --- Non-real-time pass ---

// Under vsm: with flag bit 0 restarts the non-real-time clocks at 0; stores the 90 kHz target
// up to which the pass runs; wakes the thread.
void vs_nrt_run_until(uint32_t ignored, uint32_t target_90k, uint32_t flags);

// --- Call-ups ---

// Once per tick after the run order, and once per non-real-time step; vsm held.
using vs_tick_hook_fn = void (*)();
// When a non-real-time pass completes: (0x80000000, the non-real-time 90 kHz time); vsm held.
using vs_nrt_fn = void (*)(uint32_t selector, uint32_t time_90k);
void vs_set_tick_hook(vs_tick_hook_fn hook);
void vs_set_nrt_callback(vs_nrt_fn callback);

// --- Engine time for the kinds ---
// While a non-real-time step runs, the "running pass" is that pass and its clocks answer.

// The running pass's tick count (real-time ticks, or non-real-time passes).
uint32_t vs_tick_count();
// Whether that count modulo 6 is 5.
bool vs_every_sixth_tick();
// 90 kHz time: the media clock's low 32 bits in the real-time pass, else the non-real-time
// clock.
uint32_t vs_time_90k();
// Milliseconds: the tick's millisecond clock (+33 a tick, +34 every third) plus the time since
// the tick started; else the non-real-time millisecond clock.
uint32_t vs_time_ms();
uint32_t vs_nrt_clock_90k();
// The media clock's 90 kHz time (low 32 bits), whichever pass runs.
uint32_t vs_system_time_90k();
// Moves the media clock to `reference` when it is more than one picture interval away.
void vs_clock_resync(uint64_t reference);
// Whether a kind may run; always 1 here.
inline int vs_run_gate() {
  return 1;
}
// Called by the video decoder after each decode; empty here.
inline void vs_post_decode_hook() {}
