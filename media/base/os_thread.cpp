// The media thread table, its trampoline and the per-thread slots.
#include <atomic>
#include <cstdint>

#include "media/base/dbg.h"
#include "media/base/os.h"
#include "media/base/os_internal.h"
#include "platform/mutex.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/thread_priority.h"

std::atomic<os_thread_named_fn> os_thread_named_callback{nullptr};

namespace {

std::atomic<platform_crash_filter> thread_crash_filter{nullptr};

constexpr int kNameBytes = 64;

struct thread_entry {
  // Written by the creator before the thread starts, read-only afterwards.
  char name[kNameBytes];
  os_thread_function function;
  void* argument;
  dbg_buffer* ring;
  int time_critical;
  // Stored by the thread itself as its first step; read by anyone.
  std::atomic<uint32_t> id{0};
  // Posted once the entry is complete, so that os_thread_create can return the id.
  platform_semaphore started{0};
};

platform_mutex create_mutex;  // serialises creations; never held while a thread runs
thread_entry os_thread_table[os_thread_max];
std::atomic<int> entries_used{0};

// The calling thread's entry and trace ring, set by the trampoline. Kept per thread rather
// than looked up by thread id, so that a thread knows itself from its first statement on.
thread_local int current_index = -1;
thread_local dbg_buffer* current_ring = nullptr;

void os_thread_trampoline(void* argument) {
  int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  if (index < 0 || index >= entries_used.load(std::memory_order_acquire))
    os_exitf("Bad thread index %d\n", index);
  thread_entry& entry = os_thread_table[index];
  entry.id.store(platform_thread_current_id());
  current_index = index;
  current_ring = entry.ring;
  entry.started.post();
  if (entry.time_critical) os_thread_raise_to_time_critical(entry.name);
  if (os_thread_named_fn callback = os_thread_named_callback.load()) callback(entry.name);
  platform_crash_filter filter = thread_crash_filter.load();
  if (!filter) {
    entry.function(entry.argument);
    return;
  }
  platform_crash_guard guard{filter, nullptr, os_crash_exit_code};
  platform_crash_guard_run(&guard, entry.function, entry.argument);
}

}  // namespace

void os_set_thread_crash_filter(platform_crash_filter filter) {
  thread_crash_filter.store(filter);
}

void os_thread_raise_to_time_critical(const char* name) {
  // Without the privilege every time-critical thread would say the same, the media
  // threads and the tick threads alike: once per process is enough.
  static std::atomic<bool> refusal_reported{false};
  platform_priority_result result = platform_thread_raise_to_time_critical();
  if (result == platform_priority_result::raised) return;
  if (refusal_reported.exchange(true)) return;
  os_errorf("time-critical priority %s for thread %s; running at normal priority\n",
            result == platform_priority_result::not_permitted ? "not permitted" : "failed", name);
}

uint32_t os_thread_create(const char* name, os_thread_function function, void* argument,
                          int time_critical, uint32_t, dbg_buffer* ring) {
  const char* shown = name ? name : "";
  int index = -1;
  {
    platform_lock_guard guard(create_mutex);
    int used = entries_used.load(std::memory_order_relaxed);
    if (used < os_thread_max) {
      index = used;
      thread_entry& entry = os_thread_table[index];
      custom_strlcpy(entry.name, kNameBytes, shown);
      entry.function = function;
      entry.argument = argument;
      entry.ring = ring;
      entry.time_critical = time_critical;
      entries_used.store(used + 1, std::memory_order_release);
    }
  }
  if (index < 0) os_exitf("Too many threads created when creating thread %s\n", shown);
  if (!function || !platform_thread_start_detached(shown, os_thread_trampoline,
                                                   reinterpret_cast<void*>(intptr_t{index})))
    os_exitf("os_thread_create failed (%s)\n", shown);
  os_thread_table[index].started.wait();
  return os_thread_table[index].id.load();
}

int os_thread_index() {
  return current_index;
}

const char* os_thread_name() {
  return current_index >= 0 ? os_thread_table[current_index].name : "Unknown";
}

dbg_buffer* os_thread_ring() {
  return current_ring;
}

int os_thread_count() {
  return entries_used.load(std::memory_order_acquire);
}

uint32_t os_thread_id(int index) {
  if (index < 0 || index >= os_thread_count()) return 0;
  return os_thread_table[index].id.load();
}

void os_thread_park_after_exit() {
  if (!os_exiting()) return;
  char line[os_message_bytes];
  custom_snprintf(line, sizeof line, "*** Thread [%s] now sleeping due to earlier exit!\n",
                  os_thread_name());
  os_write_text(line);
  for (;;) os_sleep(1000);
}
