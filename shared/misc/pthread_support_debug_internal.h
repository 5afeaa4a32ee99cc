// shared/misc/pthread_support_debug_internal.h: the debug layer's records and
// state, shared by its sources (registry, threads, status pages). Not for other
// modules.
#pragma once
#include <cstdint>

#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"

// A lock call that has not returned yet. Recycled through the layer's free
// list, never freed.
struct DebugPendingLocker {
  ListNode node;
  const char* file;
  unsigned line;
  uint32_t thread;
  uint64_t request_time_ms;
  uint32_t sequence;
};

struct DebugMutexRecord {
  ListNode bucket_node;
  ListNode all_node;
  List pending;  // DebugPendingLocker, oldest first
  List* bucket;
  const char* name;
  platform_mutex* mutex;  // the key
  uint32_t lock_count;
  uint32_t hold_count;
  const char* created_file;
  unsigned created_line;
  const char* locker_file;
  unsigned locker_line;
  uint32_t locker_thread;
  uint64_t locker_time_ms;
  uint32_t locker_sequence;
  uint32_t hold_depth;
  uint32_t rank;
  // Threads inside a condition wait with this mutex: they gave their lock count back for the
  // wait and retake it when they wake, so the mutex must outlive them.
  uint32_t condition_waiters;
};

constexpr int debug_layer_bucket_count = 79;

struct debug_layer {
  platform_mutex lock;  // the layer's own lock: plain, guards everything below
  bool initialised = false;
  List all_mutexes;  // DebugMutexRecord by all_node, in registration order
  List buckets[debug_layer_bucket_count];
  List free_lockers;
  uint32_t lock_calls = 0;
  uint32_t max_active_mutexes = 0;
  uint32_t max_free_lockers = 0;
  uint32_t sequence = 0;  // numbers every lock call
};

// Never destroyed: detached threads may lock mutexes while the process exits.
debug_layer& debug_layer_state();

// The layer's counters. Caller holds the layer's lock.
debug_pthread_statistics debug_layer_statistics(const debug_layer& layer);

// The text after the last slash or backslash.
const char* debug_layer_base_name(const char* file);
// A registered name without its leading ampersands.
const char* debug_layer_bare_name(const char* name);
