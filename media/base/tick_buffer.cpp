// Tick records over the audio engine's buffer pool, with their load state and failure counts.
#include "media/base/tick_buffer.h"

#include <algorithm>
#include <cstddef>

#include "media/base/as_base.h"
#include "media/base/buffer_pool.h"
#include "media/base/media_clock.h"
#include "media/base/media_event.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"

namespace {

enum class load_state : int32_t { normal = 0, high = 1 };

// Guarded by as_mutex, which every entry checks.
struct tick_buffers {
  mmgr_fxns* table;  // the allocator the memory came from
  void* internal;
  void* external;
  buffer_pool* pool;
  tick_record* records;
  int32_t last_index;
  int32_t in_use;
  int32_t high_water;
  int32_t current_max;  // hundredths of a record
  int32_t current_min;
  load_state state;
  uint64_t last_change_8khz;
  uint32_t handed_out;
  uint32_t failures_total;
  uint32_t failures_consecutive;
  uint32_t successes_consecutive;
  uint32_t double_releases;
};

// A last index of -1 makes the first search start at record 0.
constexpr tick_buffers kFresh{
    nullptr, nullptr, nullptr, nullptr, nullptr, -1, 0, -1, 0, 0, load_state::normal,
    0,       0,       0,       0,       0,       0};
tick_buffers state = kFresh;

// A failure after more successes than this reports the run of successes.
constexpr uint32_t kSuccessRunReported = 256;
constexpr uint32_t kConsecutiveFailurePeriod = 256;
constexpr uint32_t kTotalFailurePeriod = 1024;

// The tick buffers trust as_mutex to keep their plain state consistent; a caller without it
// would corrupt the counts or hand one record out twice, so it stops the process in every
// build rather than in debug builds only.
void check_caller(const char* call) {
  if (!os_mutex_held_by_caller(as_mutex())) os_exitf("tick buffer %s without as_mutex\n", call);
  // The record pointer doubles as the sign that initialisation has finished.
  if (!state.records) os_exitf("tick buffer %s before tick_buffers_init\n", call);
}

[[noreturn]] void fatal_no_data(const tick_record* record) {
  os_exitf("returning NULL data for tick %p", record);
}

// Valid only for a pointer into the record table, as it is a plain pointer difference.
int32_t index_of(const tick_record* record) {
  return static_cast<int32_t>(record - state.records);
}

// Two thresholds keep the state from flickering: with a count between them the target stays the
// current state. Only a hand-out calls this, so a drop in use through releases is not noticed
// until the next hand-out.
void update_load_state() {
  load_state target = state.state;
  if (state.in_use > tick_buffer_high_in_use) target = load_state::high;
  if (state.in_use < tick_buffer_normal_in_use) target = load_state::normal;
  if (target == state.state) return;
  uint64_t now = clock_8khz_now();
  // Otherwise the state stays and the next hand-out looks again.
  if (now - state.last_change_8khz <= tick_buffer_state_hold_8khz) return;
  as_report_error(0, target == load_state::high ? media_event_tick_buffers_high
                                                : media_event_tick_buffers_normal);
  // The hold time runs from the last accepted change; a change turned away above does not restart
  // it.
  state.last_change_8khz = now;
  state.state = target;
}

// At most one message is logged per failure, and the first matching case wins. After 300 successes
// the first failure reports that run. Later failures are logged at every 256th in a row, or when
// the total reaches 1, 1025, 2049 and so on.
void note_failure() {
  ++state.failures_total;
  ++state.failures_consecutive;
  if (state.successes_consecutive > kSuccessRunReported)
    as_log(0, 3, "no free buffers after %d consecutive successes", state.successes_consecutive);
  else if (state.failures_consecutive % kConsecutiveFailurePeriod == 0)
    as_log(0, 3, "no free buffers; %d consecutive failures", state.failures_consecutive);
  else if (state.failures_total % kTotalFailurePeriod == 1)
    as_log(0, 3, "no free buffers; %d total failures", state.failures_total);
  // Cleared only after the test above has read it, so one run of successes is reported once.
  state.successes_consecutive = 0;
}

void hand_out(tick_record* record, int32_t index) {
  // The final release gives subchannel 1 back, so a free record must not have one. A handle left
  // here would pass on to the next holder.
  if (record->handle[1])
    os_exitf("tick buffer %d get free; subchannel %d not empty (handle=%x)", index, 1,
             record->handle[1]);
  record->references = 1;
  ++state.in_use;
  int32_t figure = state.in_use * 100;
  // The peak rises at once and sinks by one hundredth per hand-out. With a peak of 500, a hand-out
  // that brings the use to 3 records gives a figure of 300 and moves the peak to 499.
  state.current_max =
      figure >= state.current_max ? figure : (state.current_max > 0 ? state.current_max - 1 : 0);
  if (state.in_use > state.high_water) {
    state.high_water = state.in_use;
    as_log(0, 0, "buffers: new hwm: %d", state.high_water);
  }
  // Must follow the increment of the in-use count, which it compares with the thresholds.
  update_load_state();
  ++state.handed_out;
  state.last_index = index;
  ++state.successes_consecutive;
  state.failures_consecutive = 0;
}

using slot_take_fn = void* (*)(buffer_pool*, void*);
using slot_give_fn = void (*)(buffer_pool*, void*);

// Map and attach: a working slot for every subchannel that has a buffer.
void take_slots(tick_record* record, slot_take_fn take) {
  for (int i = 0; i < 2; ++i)
    if (record->handle[i])
      record->data[i] = static_cast<int16_t*>(take(state.pool, record->handle[i]));
  // Only subchannel 0 is required; a record whose subchannel 1 has no data passes.
  if (!record->data[0]) fatal_no_data(record);
}

// Unmap and free-data: every mapped subchannel's slot given up.
void give_slots(tick_record* record, slot_give_fn give) {
  for (int16_t*& data : record->data) {
    // Skipping null and clearing after use means a repeated call gives nothing back twice.
    if (!data) continue;
    give(state.pool, data);
    data = nullptr;
  }
}

// The slot is given up before the buffer behind it is freed, the same order as in the final
// release. Each half is skipped when absent, so a record without subchannel 1 is left as it is.
void drop_subchannel_1(tick_record* record) {
  if (record->data[1]) buffer_pool_release(state.pool, record->data[1]);
  record->data[1] = nullptr;
  if (record->handle[1]) buffer_pool_free(state.pool, record->handle[1]);
  record->handle[1] = nullptr;
}

}  // namespace

void tick_buffers_init() {
  // The usual caller check cannot serve here, because it also demands a record table that does not
  // exist yet.
  if (!os_mutex_held_by_caller(as_mutex())) os_exitf("tick buffer init without as_mutex\n");
  size_t internal_bytes = 0;
  size_t external_bytes = 0;
  // The pool states its needs first, and the caller supplies both blocks. The internal one comes
  // from data_alloc and the external one from alloc, so each must go back through the matching
  // free call.
  buffer_pool_memreq(tick_buffer_bytes, tick_buffer_pool_buffers, tick_buffer_pool_slots,
                     &internal_bytes, &external_bytes);
  as_log(0, 0, "buffers: %d/%d buffers; %u bytes internal, %u bytes external",
         tick_buffer_pool_buffers, tick_buffer_pool_slots, static_cast<uint32_t>(internal_bytes),
         static_cast<uint32_t>(external_bytes));
  mmgr_fxns* table = as_mem_allocator();
  void* internal = table->data_alloc(internal_bytes);
  void* external = table->alloc(external_bytes);
  if (!internal || !external) {
    as_log(0, 3, "buffers: failed to allocate pool memory; internal: %p, external: %p", internal,
           external);
    as_report_error(0, media_event_memory);
    os_exitf("malloc failed allocating tick buffers pool memory; internal %p, external: %p",
             internal, external);
  }
  buffer_pool* pool = buffer_pool_create(tick_buffer_bytes, tick_buffer_pool_buffers,
                                         tick_buffer_pool_slots, internal, external, false);
  as_log(0, 0, "buffers: created %p", pool);
  auto* records =
      static_cast<tick_record*>(table->alloc(tick_buffer_records * sizeof(tick_record)));
  if (!records) {
    as_log(0, 3, "buffers: failed to allocate buffer memory");
    as_report_error(0, media_event_memory);
    os_exitf("malloc failed allocating tick buffers memory");
  }
  // The shared state is filled only after the allocations have been checked, so a non-null record
  // table implies that its memory was obtained.
  state = kFresh;
  state.table = table;
  state.internal = internal;
  state.external = external;
  state.pool = pool;
  state.records = records;
  // Subchannel 0's buffer is attached here and stays with the record across hand-outs; a release
  // does not free it. Zero references marks the record as free.
  for (int i = 0; i < tick_buffer_records; ++i)
    records[i] = {{buffer_pool_alloc(pool), nullptr}, {nullptr, nullptr}, 0};
}

tick_record* tick_buffer_get_free() {
  check_caller("get free");
  // Looks at every record once, beginning after the one handed out last and ending with that one.
  // A record just released is therefore reused as late as possible. After index 5 the search tries
  // 6, 7 and so on, wrapping to 0 at the end of the table.
  for (int32_t step = 1; step <= tick_buffer_records; ++step) {
    int32_t index = (state.last_index + step) % tick_buffer_records;
    if (index < 0) index += tick_buffer_records;
    tick_record* record = &state.records[index];
    if (record->references > 0) continue;
    hand_out(record, index);
    return record;
  }
  // Reached only when every record is referenced. The caller gets null and must cope with it, as
  // running out is not fatal.
  note_failure();
  return nullptr;
}

// The record must be non-null and already held. Raising a free record from 0 to 1 here would
// bypass the in-use count, which the matching release would still lower.
tick_record* tick_buffer_add_ref(tick_record* record) {
  check_caller("add ref");
  ++record->references;
  return record;
}

void tick_buffer_release(tick_record* record) {
  check_caller("release");
  if (!record) return;
  if (record->references <= 0) {
    // A second release of the last reference would give subchannel 1 back twice and count
    // the record out of use twice.
    ++state.double_releases;
    as_log(0, 3, "tick buffer %d released while free (count %d); ignored", index_of(record),
           record->references);
    return;
  }
  // While other holders remain, the slots and subchannel 1 stay untouched; only the last release
  // takes them away.
  if (--record->references > 0) return;
  // Slots still mapped are given up here, so a holder need not unmap before its last release.
  // Pointers obtained from the record must not be used afterwards.
  for (int16_t*& data : record->data) {
    if (data) buffer_pool_release(state.pool, data);
    data = nullptr;
  }
  if (record->handle[1]) buffer_pool_free(state.pool, record->handle[1]);
  record->handle[1] = nullptr;
  --state.in_use;
  int32_t figure = state.in_use * 100;
  // The mirror image of the peak: the low figure falls at once and rises by one hundredth per
  // final release, never above the peak. With a low of 200 and 5 records still in use it becomes
  // 201.
  state.current_min =
      state.current_min >= figure ? figure : std::min(state.current_min + 1, state.current_max);
}

void tick_buffer_map_data(tick_record* record) {
  check_caller("map data");
  if (record) take_slots(record, buffer_pool_acquire);
}

// Differs from mapping only in the pool call that supplies the slot; the fatal check on subchannel
// 0 applies to both.
void tick_buffer_attach_data(tick_record* record) {
  check_caller("attach data");
  if (record) take_slots(record, buffer_pool_copy_in);
}

void tick_buffer_unmap_data(tick_record* record) {
  check_caller("unmap data");
  if (record) give_slots(record, buffer_pool_unlock_buffer);
}

// Gives the slots up through the same pool call as the final release, whereas unmapping uses
// buffer_pool_unlock_buffer. The record and its buffers stay with the holder.
void tick_buffer_free_data(tick_record* record) {
  check_caller("free data");
  if (record) give_slots(record, buffer_pool_release);
}

int16_t* tick_buffer_get_data(tick_record* record, uint32_t flags) {
  check_caller("get data");
  if (!record) return nullptr;
  // The flag does not select subchannel 1: it discards that subchannel, and the pointer returned
  // is still subchannel 0's. The record must be mapped or attached beforehand, or the next check
  // ends the process.
  if (flags & tick_buffer_subchannel_1) drop_subchannel_1(record);
  if (!record->data[0]) fatal_no_data(record);
  return record->data[0];
}

void tick_buffer_alloc_subchannel(tick_record* record, uint32_t flags, bool map) {
  check_caller("alloc subchannel");
  // A record that already has subchannel 1 is left alone even when mapping is asked for, so an
  // existing unmapped buffer stays unmapped.
  if (!record || !(flags & tick_buffer_subchannel_1) || record->handle[1]) return;
  // 512 buffers: one subchannel 0 and one subchannel 1 for every record, so none runs out.
  record->handle[1] = buffer_pool_alloc(state.pool);
  if (record->handle[1] && map)
    record->data[1] = static_cast<int16_t*>(buffer_pool_acquire(state.pool, record->handle[1]));
}

// Every pointer must be valid, as each is written unconditionally. The peak and low figures are in
// hundredths of a record, so 300 stands for 3 records.
int tick_buffer_stats(int32_t* last_index, int32_t* high_water, int32_t* records,
                      int32_t* current_max, int32_t* current_min) {
  check_caller("stats");
  *last_index = state.last_index;
  *high_water = state.high_water;
  *records = tick_buffer_records;
  *current_max = state.current_max;
  *current_min = state.current_min;
  return 1;
}

int32_t tick_buffer_in_use() {
  check_caller("in use");
  return state.in_use;
}

uint32_t tick_buffer_double_releases() {
  check_caller("double releases");
  return state.double_releases;
}

void tick_buffer_print_hwm() {
  check_caller("print hwm");
  as_log(0, 0, "buffers: highest used is %u", static_cast<uint32_t>(state.high_water));
}

// Only logs: the pool, the records and their counts stay in place and remain usable.
void tick_buffers_deinit() {
  as_log(0, 3, "buffers: deinit is not supported!");
}

void tick_buffers_reset_for_tests() {
  // With no record table there is nothing to free, so calling this twice in a row is harmless.
  if (!state.records) return;
  mmgr_fxns* table = state.table;
  table->free(state.records);
  // The pool is destroyed before the two blocks it was built on are freed.
  buffer_pool_destroy(state.pool);
  table->data_free(state.internal);
  table->free(state.external);
  // Clears the pointers just freed and lets tick_buffers_init run again from the starting values.
  state = kFresh;
}
