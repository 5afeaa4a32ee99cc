// The audio engine thread: the device service, the real-time tick with codec groups and load
// shedding, the non-real-time pass, run-time profiling and the engine's clocks.
#include "media/engine/astream_run.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "devices/audio_device.h"
#include "media/base/as_object.h"
#include "media/engine/astream.h"
#include "media/engine/astream_internal.h"
#include "media/base/dbg.h"
#include "media/base/engine_thread.h"
#include "media/base/media_clock.h"
#include "media/base/media_event.h"
#include "media/engine/media_timer.h"
#include "media/base/os.h"

namespace {

constexpr int32_t kRingEntries = 32;

engine_thread thread{"as_thread", "astream cannot create its semaphores\n", as_thread_step,
                     as_thread_wait_ms};
std::atomic<as_thread_mode> thread_mode{as_thread_mode::running};

// Written on the engine thread (the non-real-time clock and target also by as_nrt_run_until,
// under as_mutex); read by the kinds and the accessors from any thread.
std::atomic<bool> real_time{true};
std::atomic<uint32_t> load_value{0};
std::atomic<uint32_t> tick_count{0};
std::atomic<uint32_t> nrt_clock_90k{0};
std::atomic<uint32_t> nrt_target_90k{0};
std::atomic<uint32_t> nrt_last_callback_90k{0};

std::atomic<as_tick_hook_fn> tick_hook{nullptr};
std::atomic<as_nrt_fn> nrt_callback{nullptr};

// Only the engine thread touches these.
struct run_totals {
  uint32_t real_time_10us;      // object runs of both passes and the tick hook
  uint32_t non_real_time_10us;  // non-real-time steps
  size_t nrt_position;          // index into as_nrt_order
};
run_totals totals;

struct run_label {
  int32_t kind;
  const char* label;
};
constexpr run_label kRunLabels[] = {
    {513, "run str     "}, {512, "run mic     "}, {502, "run dec     "}, {506, "run mix     "},
    {501, "run enc     "}, {517, "run qtr     "}, {514, "run spk     "}, {516, "run mun     "},
};
static_assert(std::size(kRunLabels) == std::size(as_run_order));

uint32_t per_report(uint32_t total_10us) {
  return static_cast<uint32_t>(uint64_t{total_10us} * 10 / as_engine_report_ticks);
}

int32_t clamp_to_int32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// With as_mutex held: the tick hook, its time counted with the object runs.
void run_tick_hook() {
  as_tick_hook_fn hook = tick_hook.load();
  if (!hook) return;
  uint64_t start = perf_counter_now();
  hook();
  totals.real_time_10us += static_cast<uint32_t>(perf_elapsed_10us(start));
}

// Every 500 ticks: the engine's figures to the profile call-up. The table is summed under
// as_mutex (a destroy may be freeing a record), the call-up made without it.
void engine_report() {
  if (tick_count.load() != as_engine_report_ticks) return;
  dbg_trace("prof cb     ");
  if (as_samples_written())
    as_log(0, 0, "astream 8 kHz system = 0x%x, NRT = 0x%x", as_system_time(), as_nrt_clock_8k());
  if (as_profile_fn callback = as_profile_callback()) {
    int64_t memory = 0;
    int64_t second = 0;
    as_table_sum_figures(&memory, &second);
    callback(0, per_report(totals.real_time_10us), clamp_to_int32(memory), clamp_to_int32(second),
             100);
    callback(static_cast<int32_t>(as_pass_non_real_time), per_report(totals.non_real_time_10us), 0,
             0, 100);
    totals.non_real_time_10us = 0;
  }
  dbg_trace("prof cb ok  ");
  tick_count.store(0);
  totals.real_time_10us = 0;
}

// Every 300 runs: the object's figures to the profile call-up (real-time objects only).
void object_report(as_object* object, uint32_t selector) {
  as_profile_fn callback = as_profile_callback();
  if (callback && !(selector & as_pass_non_real_time)) {
    uint32_t runs = object->runs;
    // A kind that counted more skips than runs would make the percentage wrap.
    uint32_t skipped = std::min(object->skipped, runs);
    callback(object->id, object->run_time * 10 / runs, object->memory, object->second,
             (runs - skipped) * 100 / runs);
  }
  object->runs = 0;
  object->run_time = 0;
  object->skipped = 0;
}

// The slots of one run, distributed into the codec groups: group 0 takes every slot whose
// group is 0 or whose group list is full.
struct run_groups {
  uint16_t slots[as_group_count][as_object_max];
  int sizes[as_group_count];
};

void distribute(const as_collected_slot* collected, int count, run_groups* groups) {
  std::fill(std::begin(groups->sizes), std::end(groups->sizes), 0);
  for (int i = 0; i < count; ++i) {
    int group = collected[i].group;
    if (group <= 0 || group >= as_group_count || groups->sizes[group] >= as_group_capacity)
      group = 0;
    groups->slots[group][groups->sizes[group]++] = collected[i].slot;
  }
}

}  // namespace

// --- The thread ---

void as_thread_start() {
  engine_thread_make_semaphores(&thread);
  if (thread_mode.load() == as_thread_mode::stepped) return;
  // One ring for the life of the process: registered rings are never freed, and a test may
  // start the thread more than once.
  static dbg_buffer* const ring = dbg_buffer_create(kRingEntries);
  engine_thread_start(&thread, 1, ring);
  as_timer_set_callback(as_thread_tick);
}

void as_thread_tick() {
  engine_thread_post_tick(&thread);
}

void as_thread_wake() {
  engine_thread_post_nrt(&thread);
}

void as_thread_step(uint32_t wait_ms) {
  dbg_trace("as_thread   ");
  engine_thread_wait(&thread, wait_ms);
  // Every loop, tick or not: the devices' rings keep moving while the objects are late.
  sound_service();
  uint32_t pending = 0;
  if (engine_thread_take_tick(&thread, &pending)) as_run_tick(pending);
  if (engine_thread_take_nrt(&thread) && as_run_nrt()) as_thread_wake();
}

// --- Passes ---

void as_run_tick(uint32_t load) {
  os_thread_park_after_exit();
  real_time.store(true);
  dbg_trace1(load, "asrun   ");
  load_value.store(load);
  tick_count.store(tick_count.load() + 1);
  engine_report();
  for (const run_label& entry : kRunLabels) {
    dbg_trace(entry.label);
    as_run_type(entry.kind, as_pass_real_time);
  }
  dbg_trace("msg proc    ");
  {
    as_lock_guard guard;
    run_tick_hook();
  }
  dbg_trace("all done    ");
}

void as_run_type(int32_t kind, uint32_t selector) {
  as_collected_slot collected[as_object_max];
  int count = as_table_collect(kind, selector, collected);
  if (count == 0) return;
  static thread_local run_groups groups;  // 10 kB: kept off the engine thread's stack
  distribute(collected, count, &groups);
  // Codecs are long runs: as_mutex is given up between them so that application calls
  // interleave. An object destroyed since the collection is skipped; one created since runs
  // from the next tick on.
  bool per_object = kind == as_type_encoder || kind == as_type_decoder;
  std::optional<as_lock_guard> whole_kind;
  if (!per_object) whole_kind.emplace();
  for (int group = 0; group < as_group_count; ++group) {
    for (int i = 0; i < groups.sizes[group]; ++i) {
      std::optional<as_lock_guard> one_object;
      if (per_object) one_object.emplace();
      if (as_object* object = as_table_object_to_run(groups.slots[group][i], kind, selector))
        as_run_object(object, selector);
    }
  }
}

void as_run_object(as_object* object, uint32_t selector) {
  if (object->broken) {
    if (!object->reported) {
      as_report_error(object->id, media_event_audio_broken);
      as_log(object->id, 3, "********** object is broken!");
      object->reported = 1;
    }
    return;
  }
  uint64_t start = perf_counter_now();
  if (object->run) object->run(object, selector);
  ++object->runs;
  auto elapsed = static_cast<uint32_t>(perf_elapsed_10us(start));
  object->run_time += elapsed;
  totals.real_time_10us += elapsed;
  if (object->runs >= as_object_report_runs) object_report(object, selector);
}

bool as_run_nrt() {
  real_time.store(false);
  auto remaining = static_cast<int32_t>(nrt_target_90k.load() - nrt_clock_90k.load());
  bool more = remaining > 0;
  if (more) {
    uint64_t start = perf_counter_now();
    int32_t kind = as_nrt_order[totals.nrt_position];
    dbg_trace1(static_cast<uint32_t>(kind), "asNRTrun");
    as_run_type(kind, as_pass_non_real_time);
    dbg_trace("asNRT msg   ");
    {
      as_lock_guard guard;
      run_tick_hook();
    }
    dbg_trace("asNRT done  ");
    ++totals.nrt_position;
    totals.non_real_time_10us += static_cast<uint32_t>(perf_elapsed_10us(start));
  }
  if (totals.nrt_position >= std::size(as_nrt_order)) {
    as_lock_guard guard;
    uint32_t clock = nrt_clock_90k.load() + as_tick_90k;
    nrt_clock_90k.store(clock);
    as_nrt_fn callback = nrt_callback.load();
    bool far_enough = clock - nrt_last_callback_90k.load() > as_nrt_callback_gap_90k;
    bool reached = static_cast<int32_t>(clock - nrt_target_90k.load()) >= 0;
    if (callback && (far_enough || reached)) {
      callback(as_pass_non_real_time, clock);
      nrt_last_callback_90k.store(clock);
    }
    totals.nrt_position = 0;
  }
  real_time.store(true);
  return more;
}

// --- Load shedding ---

bool as_skip_decision(as_object* object, int32_t kind, uint32_t divisor_code) {
  if (object && (static_cast<uint32_t>(object->id) & as_object_non_real_time)) return false;
  uint32_t level = load_value.load();
  if (level > 0) load_value.store(--level);
  switch (kind) {
    case as_type_encoder:
    case as_type_decoder:
      if (divisor_code == as_skip_quarter) level /= 4;
      if (divisor_code == as_skip_half) level /= 2;
      break;
    case as_type_mixer:
      level /= 2;
      break;
    default:
      return false;
  }
  uint32_t phase = tick_count.load() & 15;
  return (as_load_skip_masks[std::min<uint32_t>(level, 7)] >> phase) & 1;
}

uint32_t as_load_value() {
  return load_value.load();
}

int32_t as_load_level() {
  static constexpr uint32_t kTops[] = {1, 3, 6, 12};  // the highest value of levels 0 to 3
  uint32_t value = load_value.load();
  int32_t level = 0;
  while (level < 4 && value > kTops[level]) ++level;
  return level;
}

uint32_t as_tick_count() {
  return tick_count.load();
}

// --- Non-real-time pass ---

void as_nrt_run_until(uint32_t, uint32_t target_90k, uint32_t flags) {
  {
    as_lock_guard guard;
    if (flags & 1) {
      nrt_clock_90k.store(0);
      nrt_last_callback_90k.store(0);
    }
    nrt_target_90k.store(target_90k);
  }
  as_thread_wake();
}

// --- Call-ups ---

void as_set_tick_hook(as_tick_hook_fn hook) {
  tick_hook.store(hook);
}

void as_set_nrt_callback(as_nrt_fn callback) {
  nrt_callback.store(callback);
}

// --- Engine time ---

uint32_t as_engine_time_90k() {
  return real_time.load() ? as_get_time() : nrt_clock_90k.load();
}

uint32_t as_nrt_clock_8k() {
  return nrt_clock_90k.load() * 4 / 45;
}

uint32_t as_nrt_clock_90k() {
  return nrt_clock_90k.load();
}

// --- Tests only ---

void as_set_thread_mode_for_tests(as_thread_mode mode) {
  thread_mode.store(mode);
}

as_thread_mode as_thread_mode_current() {
  return thread_mode.load();
}

void as_run_reset_for_tests() {
  engine_thread_stop_for_tests(&thread, as_timer_clear_callback);
  thread_mode.store(as_thread_mode::running);
  real_time.store(true);
  for (std::atomic<uint32_t>* value :
       {&load_value, &tick_count, &nrt_clock_90k, &nrt_target_90k, &nrt_last_callback_90k})
    value->store(0);
  tick_hook.store(nullptr);
  nrt_callback.store(nullptr);
  totals = {};
}
