// The video engine thread, its real-time and non-real-time passes, run-time profiling and the
// engine's clocks.
#include "media/engine/vstream_run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "media/base/dbg.h"
#include "media/base/engine_thread.h"
#include "media/base/media_clock.h"
#include "media/base/media_event.h"
#include "media/engine/media_timer.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_seams.h"

namespace {

constexpr int32_t kRingEntries = 32;

engine_thread thread{"vs_thread", "vstream cannot create its semaphores\n", vs_thread_step,
                     vs_thread_wait_ms};
std::atomic<vs_thread_mode> thread_mode{vs_thread_mode::running};

// Read by the kinds from any thread through the time accessors; written by the engine thread
// (the non-real-time clocks also by vs_nrt_run_until, under vsm).
std::atomic<bool> real_time{true};
std::atomic<uint32_t> tick_count{0};
std::atomic<uint32_t> tick_ms{0};
std::atomic<uint32_t> tick_start_ms{0};
std::atomic<uint32_t> nrt_clock_90k{0};
std::atomic<uint32_t> nrt_ms{0};
std::atomic<uint32_t> nrt_passes{0};
std::atomic<uint32_t> nrt_target_90k{0};

std::atomic<vs_tick_hook_fn> tick_hook{nullptr};
std::atomic<vs_nrt_fn> nrt_callback{nullptr};

// Only the engine thread touches these.
struct run_totals {
  uint32_t real_time_10us;      // object runs of both passes and the tick hook
  uint32_t non_real_time_10us;  // non-real-time steps
  uint32_t report_ticks;        // ticks counted for the engine report
  int nrt_position;             // index into vs_nrt_order
};
run_totals totals;

// +33 ms a tick, +34 on every third: 100 ms per three ticks of 33.3686 ms.
uint32_t tick_milliseconds(uint32_t count) {
  return count % 3 == 0 ? 34 : 33;
}

int32_t clamp_to_int32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

uint32_t per_report(uint32_t total_10us) {
  return static_cast<uint32_t>(uint64_t{total_10us} * 10 / vs_engine_report_ticks);
}

// With vsm held: the tick hook, its time counted with the object runs.
void run_tick_hook() {
  vs_tick_hook_fn hook = tick_hook.load();
  if (!hook) return;
  uint64_t start = perf_counter_now();
  hook();
  totals.real_time_10us += static_cast<uint32_t>(perf_elapsed_10us(start));
}

// Every 150 ticks: the engine's figures to the profile call-up (without vsm).
void engine_report() {
  if (++totals.report_ticks % vs_engine_report_ticks != 0) return;
  dbg_trace("prof cb     ");
  if (totals.report_ticks % (2 * vs_engine_report_ticks) == 0)
    vs_log(0, 0, "vstream 90KHz system time=0x%x", vs_system_time_90k());
  if (vs_profile_fn callback = vs_profile_callback()) {
    int64_t memory = 0;
    int64_t record_size = 0;
    vs_table_sum_figures(&memory, &record_size);
    const vs_profile_record record{};
    callback(0, per_report(totals.real_time_10us), clamp_to_int32(memory),
             clamp_to_int32(record_size), 100, &record);
    callback(static_cast<int32_t>(vs_pass_non_real_time), per_report(totals.non_real_time_10us), 0,
             0, 100, &record);
    totals.non_real_time_10us = 0;
  }
  dbg_trace("prof cb ok  ");
  totals.real_time_10us = 0;
}

// Every 300 runs: the object's figures to the profile call-up (real-time objects only).
void object_report(vs_object* object, uint32_t selector) {
  dbg_trace("prof cb     ");
  vs_profile_fn callback = vs_profile_callback();
  if (callback && !(selector & vs_pass_non_real_time)) {
    uint32_t runs = object->runs;
    // A kind that counted more skips than runs would make the percentage wrap.
    uint32_t skipped = std::min(object->skipped, runs);
    callback(object->id, object->run_time * 10 / runs, object->memory, object->record_size,
             (runs - skipped) * 100 / runs, &object->profile);
  }
  object->runs = 0;
  object->run_time = 0;
  object->skipped = 0;
}

}  // namespace

// --- The thread ---

void vs_thread_start() {
  engine_thread_make_semaphores(&thread);
  if (thread_mode.load() == vs_thread_mode::stepped) return;
  // One ring for the life of the process: registered rings are never freed, and a test may
  // start the thread more than once.
  static dbg_buffer* const ring = dbg_buffer_create(kRingEntries);
  engine_thread_start(&thread, 0, ring);
  vs_timer_set_callback(vs_thread_tick);
}

void vs_thread_tick() {
  engine_thread_post_tick(&thread);
}

void vs_thread_wake() {
  engine_thread_post_nrt(&thread);
}

void vs_thread_step(uint32_t wait_ms) {
  engine_thread_wait(&thread, wait_ms);
  uint32_t pending = 0;
  if (engine_thread_take_tick(&thread, &pending)) vs_run(pending);
  if (engine_thread_take_nrt(&thread) && vs_run_nrt()) vs_thread_wake();
}

// --- Passes ---

void vs_run(uint32_t load_level) {
  dbg_trace1(load_level, "vsrun   ");
  os_thread_park_after_exit();
  tick_start_ms.store(os_time_ms());
  real_time.store(true);
  uint32_t tick = tick_count.load() + 1;
  tick_count.store(tick);
  tick_ms.store(tick_ms.load() + tick_milliseconds(tick));
  if (tick % 64 == 0) os_hook_periodic();
  if (tick % 30 == 0) vs_mem_idle_hook();
  dbg_trace("cksum ok    ");

  vs_load_set_level(load_level);
  vs_overload_update(load_level);
  vs_seam_scale_set_fast(vs_get_overload() != 0);
  engine_report();

  for (int index = 0; vs_run_order[index] != -1; ++index) {
    int32_t kind = vs_run_order[index];
    dbg_trace1(static_cast<uint32_t>(kind), "run type");
    dbg_trace3(4, 17, 9);  // a fixed marker between kinds, easy to find in a ring dump
    if (kind <= 0 || kind > vs_type_max || index > vs_type_max)
      os_exitf("Bad vstream type %d %d\n", kind, index);
    vs_run_type(kind, vs_pass_real_time);
  }

  {
    vs_lock_guard guard;
    vs_seam_bitmap_stats();
    dbg_trace("msg proc    ");
    run_tick_hook();
  }
  vs_load_note_tick_duration(timer_elapsed_ms(tick_start_ms.load()));
  mmgr_fxns* memory = vs_mem_allocator();
  memory->tick(memory);
  dbg_trace("vs_run_done ");
}

void vs_run_type(int32_t kind, uint32_t selector) {
  dbg_trace1(static_cast<uint32_t>(kind), "runall  ");
  uint8_t collected[vs_object_max];
  int count = vs_table_collect(kind, selector, collected);
  dbg_trace1(static_cast<uint32_t>(count), "run num ");
  for (int index = 0; index < count; ++index) {
    dbg_trace2(collected[index], static_cast<uint32_t>(index), "runa");
    // vsm is given up between objects so that application calls interleave with the run:
    // an object destroyed since the collection is skipped here, one created since runs from
    // the next tick on.
    vs_lock_guard guard;
    if (vs_object* object = vs_table_object_to_run(collected[index], kind, selector))
      vs_run_object(object, selector);
  }
  dbg_trace("runall ok   ");
}

void vs_run_object(vs_object* object, uint32_t selector) {
  uint64_t start = perf_counter_now();
  if (!object) os_exitf("Run of null vstream object\n");
  if (object->valid != vs_object_valid)
    os_exitf("RUN of invalid vstream object (vo=%x valid=%x)\n", object, object->valid);
  if (object->broken) {
    if (!object->reported) {
      object->reported = 1;
      vs_log(object->id, 1, "VStream object is broken! (vo=%x id=%x)", object, object->id);
      vs_report_error(object->id, media_event_video_broken, 0);
    }
    return;
  }
  if (object->run) object->run(object, static_cast<int>(selector));
  ++object->runs;
  uint32_t elapsed = static_cast<uint32_t>(perf_elapsed_10us(start));
  object->run_time += elapsed;
  totals.real_time_10us += elapsed;
  if (object->runs >= vs_object_report_runs) object_report(object, selector);
  dbg_trace("obj run ok  ");
}

bool vs_run_nrt() {
  real_time.store(false);
  {
    vs_lock_guard guard;
    if (vs_nrt_order[totals.nrt_position] == -1) {
      uint32_t passes = nrt_passes.load() + 1;
      nrt_passes.store(passes);
      nrt_clock_90k.store(nrt_clock_90k.load() + vs_picture_interval_90k);
      nrt_ms.store(nrt_ms.load() + tick_milliseconds(passes));
      if (vs_nrt_fn callback = nrt_callback.load())
        callback(vs_pass_non_real_time, nrt_clock_90k.load());
      totals.nrt_position = 0;
    }
    if (static_cast<int32_t>(nrt_clock_90k.load() - nrt_target_90k.load()) >= 0) {
      real_time.store(true);
      return false;
    }
  }
  uint64_t start = perf_counter_now();
  dbg_trace1(static_cast<uint32_t>(totals.nrt_position), "vsnrtrun");
  vs_run_type(vs_nrt_order[totals.nrt_position], vs_pass_non_real_time);
  {
    vs_lock_guard guard;
    vs_seam_bitmap_stats();
    run_tick_hook();
  }
  ++totals.nrt_position;
  totals.non_real_time_10us += static_cast<uint32_t>(perf_elapsed_10us(start));
  dbg_trace("vsnrtrun ok ");
  real_time.store(true);
  return true;
}

// --- Non-real-time pass ---

void vs_nrt_run_until(uint32_t, uint32_t target_90k, uint32_t flags) {
  {
    vs_lock_guard guard;
    if (flags & 1) {
      nrt_clock_90k.store(0);
      nrt_ms.store(0);
      nrt_passes.store(0);
    }
    nrt_target_90k.store(target_90k);
  }
  vs_thread_wake();
}

// --- Call-ups ---

void vs_set_tick_hook(vs_tick_hook_fn hook) {
  vs_lock_guard guard;
  tick_hook.store(hook);
}

void vs_set_nrt_callback(vs_nrt_fn callback) {
  nrt_callback.store(callback);
}

// --- Engine time ---

uint32_t vs_tick_count() {
  return real_time.load() ? tick_count.load() : nrt_passes.load();
}

bool vs_every_sixth_tick() {
  return vs_tick_count() % 6 == 5;
}

uint32_t vs_time_90k() {
  return real_time.load() ? vs_system_time_90k() : nrt_clock_90k.load();
}

uint32_t vs_time_ms() {
  if (!real_time.load()) return nrt_ms.load();
  return tick_ms.load() + timer_elapsed_ms(tick_start_ms.load());
}

uint32_t vs_nrt_clock_90k() {
  return nrt_clock_90k.load();
}

uint32_t vs_system_time_90k() {
  return static_cast<uint32_t>(clock_90khz_now());
}

void vs_clock_resync(uint64_t reference) {
  clock_90khz_resync(reference);
}

uint32_t vs_real_time_tick_count() {
  return tick_count.load();
}

// --- Tests only ---

void vs_set_thread_mode_for_tests(vs_thread_mode mode) {
  thread_mode.store(mode);
}

vs_thread_mode vs_thread_mode_current() {
  return thread_mode.load();
}

void vs_run_reset_for_tests() {
  engine_thread_stop_for_tests(&thread, vs_timer_clear_callback);
  thread_mode.store(vs_thread_mode::running);
  real_time.store(true);
  for (std::atomic<uint32_t>* value : {&tick_count, &tick_ms, &tick_start_ms, &nrt_clock_90k,
                                       &nrt_ms, &nrt_passes, &nrt_target_90k})
    value->store(0);
  tick_hook.store(nullptr);
  nrt_callback.store(nullptr);
  totals = {};
}
