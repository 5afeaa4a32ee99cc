#include "shared/misc/counted_ptr.h"

#include <atomic>

#include "shared/misc/pthread_support_debug.h"

namespace {
// Written under the global mutex, read by status pages without it.
std::atomic<uint32_t> marshall_calls{0};
std::atomic<uint32_t> unmarshall_calls{0};
}  // namespace

platform_mutex* counted_ptr_global_mutex() {
  // Never destroyed: counted objects may be released by threads that outlive main.
  static platform_mutex* mutex = new platform_mutex;
  return mutex;
}

uint32_t counted_ptr_marshall_calls() {
  return marshall_calls.load();
}

uint32_t counted_ptr_unmarshall_calls() {
  return unmarshall_calls.load();
}

void counted_ptr_reset_counters() {
  marshall_calls.store(0);
  unmarshall_calls.store(0);
}

void counted_ptr_lock_global(const char* file, unsigned line) {
  debug_pthread_mutex_lock(counted_ptr_global_mutex(), file, line);
}

void counted_ptr_unlock_global(const char* file, unsigned line) {
  debug_pthread_mutex_unlock(counted_ptr_global_mutex(), file, line);
}

void counted_ptr_count_marshall() {
  marshall_calls.fetch_add(1, std::memory_order_relaxed);
}

void counted_ptr_count_unmarshall() {
  unmarshall_calls.fetch_add(1, std::memory_order_relaxed);
}
