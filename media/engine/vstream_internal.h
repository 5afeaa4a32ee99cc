// media/engine/vstream_internal.h: what the video engine's sources share, not for other
// modules.
#pragma once
#include <cstdint>

#include "media/base/os.h"
#include "media/engine/vstream.h"

// Holds vsm for a scope (os_mutex_lock2 is the entry the table, the ports and the run loop
// use).
class vs_lock_guard {
 public:
  vs_lock_guard() : mutex_(vs_mutex()) { os_mutex_lock2(mutex_); }
  ~vs_lock_guard() { os_mutex_unlock_nocheck(mutex_); }
  vs_lock_guard(const vs_lock_guard&) = delete;
  vs_lock_guard& operator=(const vs_lock_guard&) = delete;

 private:
  os_mutex* mutex_;
};

// --- The table (vstream.cpp) ---

// Under vsm: the slots, in order, that hold `kind` with an object of pass `selector`; returns
// their number. A matching slot without an object stops the process.
int vs_table_collect(int32_t kind, uint32_t selector, uint8_t slots[vs_object_max]);
// With vsm held: the object in `slot` when the slot still holds `kind` and an object of pass
// `selector`, else null (destroyed, or replaced by an object of the other pass, since the
// collection). A slot of that kind without an object stops the process.
vs_object* vs_table_object_to_run(int slot, int32_t kind, uint32_t selector);
// Under vsm: the sums of the occupied slots' memory figures and record sizes.
void vs_table_sum_figures(int64_t* memory, int64_t* record_size);

// --- The run loop (vstream_run.cpp, vstream_load.cpp) ---

vs_thread_mode vs_thread_mode_current();
// The current tick's load level, and the duration of the tick just run, for the average.
void vs_load_set_level(uint32_t load_level);
void vs_load_note_tick_duration(uint32_t milliseconds);
// Real-time ticks since the start, whichever pass runs.
uint32_t vs_real_time_tick_count();
// Tests: stops and joins the thread, detaches the tick, destroys the semaphores and forgets
// the run-loop state.
void vs_run_reset_for_tests();
void vs_load_reset_for_tests();
