// The nine record pools, their start-up and status, and the reference count.
#include <new>

#include "shared/capability_set/capability_set_internal.h"
#include "shared/misc/print_engine.h"

namespace {

// An array carved once and threaded into a free list.
template <typename Record>
struct record_pool {
  // Owned array, made by carve and deleted by discard; it stays null for a pool of size 0.
  Record* records = nullptr;
  // Records not in use, linked through their own next field, so the list needs no memory of its
  // own.
  Record* free_list = nullptr;
  uint32_t total = 0;
  // Length of free_list, kept in step by take and return; shutdown compares it with total to learn
  // whether a record is still out.
  uint32_t free = 0;
};

struct capability_pools {
  record_pool<capability_set> sets;
  record_pool<descriptor> descriptors;
  record_pool<alternative_set> alternative_sets;
  record_pool<video_cap> video;
  record_pool<extended_video_cap> extended_video;
  record_pool<audio_cap> audio;
  record_pool<encrypted_video_cap> encrypted_video;
  record_pool<encrypted_extended_video_cap> encrypted_extended_video;
  record_pool<encrypted_audio_cap> encrypted_audio;
};

// Written by init and shutdown, read and changed by everyone else, all under
// "&mutex".
capability_pools pools;
bool initialised = false;

// Maps a record type to its pool at compile time. The primary template has no body, so a type
// without a CAPABILITY_POOL_OF line fails to compile.
template <typename Record>
struct pool_of;
#define CAPABILITY_POOL_OF(Record, member, text)               \
  template <>                                                  \
  struct pool_of<Record> {                                     \
    static record_pool<Record>& get() { return pools.member; } \
    static constexpr const char* name = text;                  \
  }
CAPABILITY_POOL_OF(capability_set, sets, "capability_set");
CAPABILITY_POOL_OF(descriptor, descriptors, "descriptor");
CAPABILITY_POOL_OF(alternative_set, alternative_sets, "alternative_set");
CAPABILITY_POOL_OF(video_cap, video, "video_cap");
CAPABILITY_POOL_OF(extended_video_cap, extended_video, "extended_video_cap");
CAPABILITY_POOL_OF(audio_cap, audio, "audio_cap");
CAPABILITY_POOL_OF(encrypted_video_cap, encrypted_video, "encrypted_video_cap");
CAPABILITY_POOL_OF(encrypted_extended_video_cap, encrypted_extended_video,
                   "encrypted_extended_video_cap");
CAPABILITY_POOL_OF(encrypted_audio_cap, encrypted_audio, "encrypted_audio_cap");
#undef CAPABILITY_POOL_OF

// Calls fn(pool) for each pool in the order init builds them.
template <typename Function>
void for_each_pool(Function fn) {
  // The order here is a contract with the sizes array in capability_set_init, which is matched to
  // the pools by position alone.
  fn(pools.sets);
  fn(pools.descriptors);
  fn(pools.alternative_sets);
  fn(pools.video);
  fn(pools.extended_video);
  fn(pools.audio);
  fn(pools.encrypted_video);
  fn(pools.encrypted_extended_video);
  fn(pools.encrypted_audio);
}

// Size 0 succeeds without an array. Total is set before the allocation, so a failed carve leaves a
// total without records, which init then discards.
template <typename Record>
bool carve(record_pool<Record>* pool, uint32_t size) {
  pool->total = size;
  if (size == 0) return true;
  pool->records = new (std::nothrow) Record[size];
  return pool->records != nullptr;
}

// Threads the free list so that the first take hands out the first record.
template <typename Record>
void thread_free_list(record_pool<Record>* pool) {
  // Walks from the last record to the first and pushes each on the front. With total 3 it pushes
  // records 2, 1 and 0, which leaves the list in the order 0, 1, 2.
  pool->free_list = nullptr;
  for (uint32_t i = pool->total; i > 0; --i) {
    pool->records[i - 1].next = pool->free_list;
    pool->free_list = &pool->records[i - 1];
  }
  pool->free = pool->total;
}

// Leaves free and total both 0, so that a take returns null. Pools that were never carved can pass
// through too, as deleting a null array does nothing.
template <typename Record>
void discard(record_pool<Record>* pool) {
  delete[] pool->records;
  *pool = record_pool<Record>{};
}

void register_global_mutex() {
  debug_pthread_mutex_init(counted_ptr_global_mutex(), "&mutex", __FILE__, __LINE__);
}

}  // namespace

// Takes no lock itself; the caller holds the guard, as capability_set_alloc does. Returns null
// when no record is free.
template <typename Record>
Record* capability_pool_take() {
  record_pool<Record>& pool = pool_of<Record>::get();
  Record* record = pool.free_list;
  if (record == nullptr) return nullptr;
  // The link has to be read before the reset on the next line wipes it.
  pool.free_list = record->next;
  *record = Record{};
  --pool.free;
  capability_set_log(log_level_trace, "Allocated %s free = %u", pool_of<Record>::name, pool.free);
  return record;
}

// The record must have come from this pool and must not be in the free list already: a second
// return would link it twice and count it twice in free.
template <typename Record>
void capability_pool_return(Record* record) {
  record_pool<Record>& pool = pool_of<Record>::get();
  *record = Record{};
  // Linked after the reset, which would otherwise clear next and cut off the rest of the free
  // list.
  record->next = pool.free_list;
  pool.free_list = record;
  ++pool.free;
  capability_set_log(log_level_trace, "Deallocated %s free = %u", pool_of<Record>::name, pool.free);
}

// The template bodies are in this source file, so each record type needs an explicit instantiation
// here for other source files to link against.
#define CAPABILITY_POOL_INSTANTIATE(Record)        \
  template Record* capability_pool_take<Record>(); \
  template void capability_pool_return<Record>(Record * record)
CAPABILITY_POOL_INSTANTIATE(capability_set);
CAPABILITY_POOL_INSTANTIATE(descriptor);
CAPABILITY_POOL_INSTANTIATE(alternative_set);
CAPABILITY_POOL_INSTANTIATE(video_cap);
CAPABILITY_POOL_INSTANTIATE(extended_video_cap);
CAPABILITY_POOL_INSTANTIATE(audio_cap);
CAPABILITY_POOL_INSTANTIATE(encrypted_video_cap);
CAPABILITY_POOL_INSTANTIATE(encrypted_extended_video_cap);
CAPABILITY_POOL_INSTANTIATE(encrypted_audio_cap);
#undef CAPABILITY_POOL_INSTANTIATE

void capability_set_init(uint32_t sets, uint32_t descriptors, uint32_t alternative_sets,
                         uint32_t video_caps, uint32_t audio_caps, uint32_t extended_video_caps) {
  capability_log_category();
  debug_pthread_mutex_state state{};
  // Comes before the guard, which locks this same mutex and so needs it registered.
  if (!debug_pthread_mutex_query(counted_ptr_global_mutex(), &state)) register_global_mutex();
  capability_set_guard guard;
  // A second call leaves the pools as they are, since carving anew would lose track of the records
  // already handed out.
  if (initialised) {
    capability_set_log(log_level_warning, "Capability sets already initialised");
    return;
  }
  initialised = true;
  counted_ptr_reset_counters();
  capability_set_log(log_level_info, "Creating %u capability sets", sets);

  // Listed in for_each_pool order, not parameter order: extended video comes before audio. Each
  // encrypted pool takes the size of its plain counterpart, so video_caps = 100 gives 100 video
  // and 100 encrypted video records.
  const uint32_t sizes[capability_pool_count] = {sets,       descriptors,         alternative_sets,
                                                 video_caps, extended_video_caps, audio_caps,
                                                 video_caps, extended_video_caps, audio_caps};
  bool carved = true;
  uint32_t index = 0;
  for_each_pool([&](auto& pool) {
    const uint32_t size = sizes[index++];
    if (size > capability_set_max_pool_size) {
      capability_set_log(log_level_error, "Pool size %u above %u", size,
                         capability_set_max_pool_size);
      carved = false;
    }
    // Once carved is false no further pool is allocated, though later sizes are still checked and
    // logged.
    if (carved) carved = carve(&pool, size);
  });
  if (!carved) {
    // Every take then fails as if the pool were empty.
    capability_set_log(log_level_error, "FAILED TO INITIALISE");
    // The initialised flag stays true, so another init only warns until a shutdown has run. That
    // shutdown succeeds, because each emptied pool has free equal to total.
    for_each_pool([](auto& pool) { discard(&pool); });
    return;
  }
  for_each_pool([](auto& pool) { thread_free_list(&pool); });
}

// Returns false and keeps the pools while a record is in use, so the call can be repeated after
// the last release. Deleting the arrays earlier would leave pointers into freed memory.
bool capability_set_shutdown() {
  {
    capability_set_guard guard;
    bool all_home = true;
    for_each_pool([&](auto& pool) { all_home = all_home && pool.free == pool.total; });
    if (!all_home) {
      capability_set_log(log_level_error, "Capability records still in use at shutdown");
      return false;
    }
    for_each_pool([](auto& pool) { discard(&pool); });
    initialised = false;
  }
  // Outside the inner block, so that the guard has unlocked the mutex before it is destroyed.
  debug_pthread_mutex_destroy(counted_ptr_global_mutex(), __FILE__, __LINE__);
  return true;
}

capability_set_ptr capability_set_alloc() {
  capability_set_guard guard;
  capability_set* set = capability_pool_take<capability_set>();
  if (set == nullptr) {
    capability_set_log(log_level_warning, "Failed to allocate capability set");
    return capability_set_ptr{};
  }
  // Set before the pointer is made: a count of 0 marks a set that is back in its pool, and add_ref
  // refuses it.
  set->references = 1;
  return capability_set_ptr::adopt(set);
}

const capability_set_ptr& capability_set_null() {
  static const capability_set_ptr null_set;
  return null_set;
}

void capability_set_add_ref(capability_set* set) {
  // A set back in its pool has count 0: touching it is a use after the last
  // release, and a count at its limit would wrap.
  if (set->references <= 0 || set->references == INT32_MAX) {
    capability_set_log(log_level_error, "Ref count invalid");
    return;
  }
  ++set->references;
}

void capability_set_release(capability_set* set) {
  // Lowering a count that is already 0 would free the set a second time.
  if (set->references <= 0) {
    capability_set_log(log_level_error, "Ref count invalid");
    return;
  }
  if (--set->references == 0) capability_set_free_records(set);
}

void capability_set_free_records(capability_set* set) {
  // The chains go first because they are reached through their descriptors; clearing the
  // descriptor list earlier would lose them.
  for (descriptor* owner = set->descriptors.head; owner != nullptr; owner = owner->next) {
    for (alternative_set* record = owner->chain_head; record != nullptr;) {
      // Read before the return, which resets next and relinks the record into the free list.
      alternative_set* next = record->next;
      capability_pool_return(record);  // clears the continued flag with the rest
      record = next;
    }
    owner->chain_head = owner->chain_tail = nullptr;
  }
  record_list_clear(&set->descriptors);
  record_list_clear(&set->video);
  record_list_clear(&set->extended_video);
  record_list_clear(&set->audio);
  record_list_clear(&set->encrypted_video);
  record_list_clear(&set->encrypted_extended_video);
  record_list_clear(&set->encrypted_audio);
  capability_pool_return(set);
}

capability_pool_state capability_set_pool_state(capability_pool which) {
  capability_set_guard guard;
  // Free and total are read under one lock, so total minus free is the number in use at that
  // moment.
  auto state = [](const auto& pool) { return capability_pool_state{pool.free, pool.total}; };
  switch (which) {
    case capability_pool::sets:
      return state(pools.sets);
    case capability_pool::descriptors:
      return state(pools.descriptors);
    case capability_pool::alternative_sets:
      return state(pools.alternative_sets);
    case capability_pool::video_caps:
      return state(pools.video);
    case capability_pool::audio_caps:
      return state(pools.audio);
    case capability_pool::extended_video_caps:
      return state(pools.extended_video);
    case capability_pool::encrypted_video_caps:
      return state(pools.encrypted_video);
    case capability_pool::encrypted_audio_caps:
      return state(pools.encrypted_audio);
    case capability_pool::encrypted_extended_video_caps:
      return state(pools.encrypted_extended_video);
  }
  return {};
}

void capability_set_html_status(TextBuffer* buffer) {
  struct page_line {
    const char* title;
    capability_pool pool;
  };
  static constexpr page_line lines[] = {
      {"capability sets", capability_pool::sets},
      {"descriptors", capability_pool::descriptors},
      {"alt sets", capability_pool::alternative_sets},
      {"video caps", capability_pool::video_caps},
      {"audio caps", capability_pool::audio_caps},
      {"extended video caps", capability_pool::extended_video_caps},
  };
  text_buffer_puts(buffer, "<br>");
  for (const page_line& line : lines) {
    // Locks once per row, so the rows can come from different moments while records move.
    const capability_pool_state pool = capability_set_pool_state(line.pool);
    text_buffer_print_typed(buffer, "%s free: %u/%u<br>", line.title, pool.free, pool.total);
  }
  text_buffer_print_typed(buffer, "marshall/unmarshall calls: %u/%u<br>\n",
                          counted_ptr_marshall_calls(), counted_ptr_unmarshall_calls());
  text_buffer_puts(buffer, "<br>");
}
