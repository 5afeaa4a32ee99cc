// media/engine/astream_internal.h: what the audio engine's sources share, not for other
// modules.
#pragma once
#include <cstdint>

#include "media/engine/astream.h"
#include "media/base/media_event.h"
#include "media/base/os.h"

// Holds as_mutex for a scope.
class as_lock_guard {
 public:
  as_lock_guard() : mutex_(as_mutex()) { os_mutex_lock(mutex_); }
  ~as_lock_guard() { os_mutex_unlock(mutex_); }
  as_lock_guard(const as_lock_guard&) = delete;
  as_lock_guard& operator=(const as_lock_guard&) = delete;

 private:
  os_mutex* mutex_;
};

// A kind's destroy refused while a port is connected: `line` at level 3 and event 0x1010 for
// the object's id; returns the destroy's 0. The object stays intact.
inline int as_destroy_refused(int32_t id, const char* line) {
  as_log_text(id, 3, line);
  as_report_error(id, media_event_destroy_connected);
  return 0;
}

// --- The table (astream.cpp) ---

// One collected slot of a run.
struct as_collected_slot {
  uint16_t slot;
  uint8_t group;
};

// Under as_mutex: the slots, in order, that hold `kind` with an object of pass `selector`,
// with their groups; returns their number.
int as_table_collect(int32_t kind, uint32_t selector, as_collected_slot slots[as_object_max]);
// With as_mutex held: the object in `slot` when the slot still holds `kind` and an object of
// pass `selector`, else null (destroyed, or replaced, since the collection).
as_object* as_table_object_to_run(int slot, int32_t kind, uint32_t selector);
// Under as_mutex: the sums of the occupied slots' memory and second figures.
void as_table_sum_figures(int64_t* memory, int64_t* second);
// Whether an object runs in the pass of `selector` (bit 31 of its id equals the selector's).
inline bool as_object_in_pass(const as_object* object, uint32_t selector) {
  return ((static_cast<uint32_t>(object->id) ^ selector) & as_object_non_real_time) == 0;
}

// --- The run loop (astream_run.cpp) ---

as_thread_mode as_thread_mode_current();
// Tests: stops and joins the thread, detaches the tick, drains the semaphores and forgets
// the run-loop state.
void as_run_reset_for_tests();
