// The thread profiler: one record per kernel thread id, sampled from /proc every period.
#include "client/diag/thread_profiler.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/diag.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "shared/timer/timer.h"

namespace {

constexpr uint32_t kNormalExitCode = 42;
constexpr uint32_t kStopWaitMs = 1000;
constexpr int kSnapshotThreadsMax = 4096;
// The crash filter tries the map lock this often, a millisecond apart, before it gives the
// thread no name: a sampler holds the lock for a few file reads at most.
constexpr int kCrashLockTries = 200;

struct ThreadRecord {
  uint32_t handle = 0;    // the thread id while the thread may be queried, 0 once closed
  uint32_t identity = 0;  // threads-library identity, 0 until the thread names itself
  uint64_t last_sample_us = 0;
  uint64_t last_processor_us = 0;
  uint32_t exit_code = thread_profiler_still_active;
  char name[thread_profiler_name_bytes] = {};
};

}  // namespace

struct ThreadProfiler {
  uint32_t process_id = 0;
  uint32_t period_ms = thread_profiler_period_ms;
  std::atomic<bool> running{false};
  platform_thread* thread = nullptr;
  uint32_t last_snapshot_error = 0;
  thread_profiler_report_fn report = nullptr;
  void* user = nullptr;
  // A plain POSIX mutex: the crash filter tries it from a signal handler.
  pthread_mutex_t map_lock = PTHREAD_MUTEX_INITIALIZER;
  std::map<uint32_t, ThreadRecord> map;  // guarded by map_lock
  platform_semaphore stop_event{0, 1};
  platform_semaphore ended{0, 1};
  std::atomic<uint32_t> exit_code{0};
  std::atomic<uint32_t> samples{0};
};

namespace {

class map_guard {
 public:
  explicit map_guard(ThreadProfiler* profiler) : lock_(&profiler->map_lock) {
    pthread_mutex_lock(lock_);
  }
  ~map_guard() { pthread_mutex_unlock(lock_); }
  map_guard(const map_guard&) = delete;
  map_guard& operator=(const map_guard&) = delete;

 private:
  pthread_mutex_t* lock_;
};

// Never called with the map lock held: the call-up logs, and the log has its own lock.
void report(ThreadProfiler* profiler, uint32_t report_class, const char* format, ...) {
  if (!profiler->report) return;
  va_list arguments;
  va_start(arguments, format);
  profiler->report(profiler->user, report_class, format, arguments);
  va_end(arguments);
}

uint64_t now_us() {
  return timer_now() * 1000;
}

// Under the map lock: the record of `id`, added with its starting values when unknown.
ThreadRecord& add_thread(ThreadProfiler* profiler, uint32_t id, bool* added) {
  auto [place, inserted] = profiler->map.try_emplace(id);
  ThreadRecord& record = place->second;
  if (added) *added = inserted;
  if (!inserted) return record;
  if (diag_thread_alive(id)) record.handle = id;
  uint64_t processor_us = 0;
  (void)diag_thread_time_us(id, &processor_us);
  record.last_sample_us = now_us();
  record.last_processor_us = processor_us;
  std::snprintf(record.name, sizeof record.name, "thread %08X", id);
  record.exit_code = thread_profiler_still_active;
  return record;
}

void sample_thread(ThreadProfiler* profiler, uint32_t id) {
  char name[thread_profiler_name_bytes];
  bool ended = false, times_read = false, load_line = false;
  uint64_t now = 0, processor_us = 0, dt = 0, du = 0;
  {
    map_guard guard(profiler);
    bool added = false;
    ThreadRecord& record = add_thread(profiler, id, &added);
    if (!record.handle) return;
    std::memcpy(name, record.name, sizeof name);
    ended = !diag_thread_alive(id);
    record.exit_code = ended ? 0 : thread_profiler_still_active;
    times_read = !ended && diag_thread_time_us(id, &processor_us);
    now = now_us();
    if (ended) {
      record.handle = 0;  // reported once: there is no usage count to keep it open for
    } else if (!added && times_read) {
      dt = now - record.last_sample_us;
      du = processor_us - record.last_processor_us;
      // Both samples in one millisecond (the first sample right after the snapshot, or a
      // thread that named itself in the sample's millisecond) measure nothing: keep the
      // earlier sample so that the next period measures the whole interval.
      if (dt != 0) {
        load_line = true;
        record.last_sample_us = now;
        record.last_processor_us = processor_us;
      }
    }
  }
  if (ended) {
    report(profiler, thread_profiler_class_ended, "%s: ended (seen at %u ms), exit code %u\n", name,
           static_cast<uint32_t>(now / 1000), 0u);
    return;
  }
  if (!times_read) {
    report(profiler, thread_profiler_class_times, "%s: Could not get times", name);
    return;
  }
  if (!load_line) return;
  uint64_t load = du * 100 / dt;
  report(profiler, thread_profiler_class_load, "%s: t=%u u=%u dt=%u du=%u %u%%\n", name,
         static_cast<uint32_t>(now), static_cast<uint32_t>(processor_us), static_cast<uint32_t>(dt),
         static_cast<uint32_t>(du), static_cast<uint32_t>(load));
}

void sample_all(ThreadProfiler* profiler) {
  uint32_t known = 0;
  {
    map_guard guard(profiler);
    known = static_cast<uint32_t>(profiler->map.size());
  }
  report(profiler, thread_profiler_class_load, "Profiling %u known threads\n", known);
  std::vector<uint32_t> ids(kSnapshotThreadsMax);
  int count = diag_thread_ids(ids.data(), kSnapshotThreadsMax);
  if (count < 0) {
    auto error = static_cast<uint32_t>(errno);
    if (error != profiler->last_snapshot_error)
      report(profiler, thread_profiler_class_error,
             "Error creating thread snapshot for profiling. GLE = %u", error);
    profiler->last_snapshot_error = error;
    return;
  }
  profiler->last_snapshot_error = 0;
  // Threads gone since an earlier snapshot are missing from this one: their records are
  // sampled too, so that their end is seen.
  {
    map_guard guard(profiler);
    for (const auto& [id, record] : profiler->map)
      if (record.handle && std::find(ids.begin(), ids.begin() + count, id) == ids.begin() + count)
        if (count < kSnapshotThreadsMax) ids[static_cast<size_t>(count++)] = id;
  }
  for (int i = 0; i < count; ++i) sample_thread(profiler, ids[static_cast<size_t>(i)]);
}

void thread_profiler_fn(void* argument) {
  auto* profiler = static_cast<ThreadProfiler*>(argument);
  uint32_t self = platform_thread_current_id();
  {
    map_guard guard(profiler);
    ThreadRecord& record = add_thread(profiler, self, nullptr);
    std::snprintf(record.name, sizeof record.name, "%s", "thread_profiler_fn");
  }
  std::vector<uint32_t> ids(kSnapshotThreadsMax);
  int count = diag_thread_ids(ids.data(), kSnapshotThreadsMax);
  if (count <= 0) {
    auto error = static_cast<uint32_t>(errno);
    report(profiler, thread_profiler_class_error, "Failed to get thread snapshot err=%u\n", error);
    profiler->exit_code.store(error);
    profiler->ended.post();
    return;
  }
  {
    map_guard guard(profiler);
    for (int i = 0; i < count; ++i)
      (void)add_thread(profiler, ids[static_cast<size_t>(i)], nullptr);
  }
  do {
    sample_all(profiler);
    profiler->samples.fetch_add(1);
  } while (!profiler->stop_event.wait_for_ms(profiler->period_ms) && profiler->running.load());
  profiler->exit_code.store(kNormalExitCode);
  profiler->ended.post();
}

}  // namespace

// --- Lifetime ---

ThreadProfiler* thread_profiler_create(uint32_t period_ms, void* user,
                                       thread_profiler_report_fn report_fn, uint32_t process_id) {
  auto* profiler = new ThreadProfiler;
  profiler->period_ms = period_ms;
  profiler->user = user;
  profiler->report = report_fn;
  profiler->process_id = process_id;
  return profiler;
}

void thread_profiler_destroy(ThreadProfiler* profiler) {
  if (!profiler) return;
  stop_thread_profiler(profiler);
  delete profiler;
}

void start_thread_profiler(ThreadProfiler* profiler) {
  if (profiler->running.load()) {
    report(profiler, thread_profiler_class_error, "Not starting ThreadProfilier");
    return;
  }
  profiler->running.store(true);
  profiler->last_snapshot_error = 0;
  while (profiler->stop_event.try_wait()) {
  }
  profiler->thread = platform_thread_start("thread_profiler_fn", thread_profiler_fn, profiler);
  if (!profiler->thread) {
    profiler->running.store(false);
    report(profiler, thread_profiler_class_error, "Not starting ThreadProfilier");
  }
}

void stop_thread_profiler(ThreadProfiler* profiler) {
  if (!profiler->running.exchange(false)) return;
  (void)profiler->stop_event.post();
  if (!profiler->ended.wait_for_ms(kStopWaitMs)) {
    // The thread is left to end on its own; its record is not freed under it.
    report(profiler, thread_profiler_class_error, "Failed to wait for thread on stop, %u",
           static_cast<uint32_t>(ETIMEDOUT));
  } else {
    platform_thread_join(profiler->thread);
    report(profiler, thread_profiler_class_ended,
           "thread_profiler_fn (stopping): exited with code %d",
           static_cast<int>(profiler->exit_code.load()));
  }
  profiler->thread = nullptr;
  map_guard guard(profiler);
  for (auto& [id, record] : profiler->map) record.handle = 0;
}

// --- Operations ---

void thread_profiler_set_current_thread_name(ThreadProfiler* profiler, const char* name) {
  if (!profiler) return;
  uint32_t id = platform_thread_current_id();
  map_guard guard(profiler);
  ThreadRecord& record = add_thread(profiler, id, nullptr);
  std::snprintf(record.name, sizeof record.name, "%s", name ? name : "");
  record.identity =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
}

void thread_profiler_dump(ThreadProfiler* profiler) {
  struct line {
    char name[thread_profiler_name_bytes];
    uint32_t handle, identity, exit_code;
  };
  std::vector<line> lines;
  {
    map_guard guard(profiler);
    for (const auto& [id, record] : profiler->map) {
      line& copy = lines.emplace_back();
      std::memcpy(copy.name, record.name, sizeof copy.name);
      copy.handle = record.handle;
      copy.identity = record.identity;
      copy.exit_code = record.exit_code;
    }
  }
  for (const line& entry : lines)
    report(profiler, thread_profiler_class_list, "%s: %08x %08X %s:%u", entry.name, entry.handle,
           entry.identity, entry.exit_code == thread_profiler_still_active ? "alive" : "dead",
           entry.exit_code);
}

bool thread_profiler_crash_name(ThreadProfiler* profiler, uint32_t thread_id, char* name) {
  if (!profiler) return false;
  int tries = 0;
  while (pthread_mutex_trylock(&profiler->map_lock) != 0) {
    if (++tries >= kCrashLockTries) return false;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  auto place = profiler->map.find(thread_id);
  bool found = place != profiler->map.end();
  if (found) std::memcpy(name, place->second.name, thread_profiler_name_bytes);
  pthread_mutex_unlock(&profiler->map_lock);
  return found;
}

bool thread_profiler_report_passes(uint32_t mask, uint32_t report_class) {
  if (report_class == thread_profiler_class_error) return true;
  return (report_class & mask) != 0;
}

// --- Tests ---

uint32_t thread_profiler_samples(ThreadProfiler* profiler) {
  return profiler->samples.load();
}

void thread_profiler_hold_for_tests(ThreadProfiler* profiler, bool hold) {
  if (hold)
    pthread_mutex_lock(&profiler->map_lock);
  else
    pthread_mutex_unlock(&profiler->map_lock);
}
