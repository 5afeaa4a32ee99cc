// The monitor's start, its thread and its sample. Identical failures in a row are logged
// once: each of the two sampling calls remembers its last failure code (0 after a success).
#include "client/adapt/performance_monitor.h"

#include <atomic>

#include "client/base/klav_log.h"
#include "client/diag/klav_profiler.h"
#include "platform/clock.h"
#include "platform/cpu_idle.h"
#include "platform/semaphore.h"
#include "platform/thread.h"

namespace {

// Keeps one background thread that measures the processor's idle share and calls the degrade or
// improve callback when it leaves the band between two thresholds. Starting opens the query,
// claims the single running slot and launches the thread; stopping empties the slot, wakes the
// thread, joins it and releases what it used. The atomics let other threads watch its progress.
constexpr uint64_t kSamplePeriodMs = 1000;
constexpr const char* kThreadName = "performance_monitoring_thread_fn";

struct monitor {
  platform_cpu_idle* query = nullptr;
  uint32_t low = 0, high = 0;
  quality_steps steps{};
  int last_collect_code = 0;
  int last_read_code = 0;
  platform_semaphore stop;
  platform_thread* thread = nullptr;
};

std::atomic<monitor*> running{nullptr};
std::atomic<uint64_t> next_sample_ms{0};
std::atomic<uint64_t> samples_taken{0};

// Takes at most one step, on the monitor's thread. Either failure returns before the thresholds
// are compared, so a failed reading does not change quality.
void sample(monitor& m) {
  int code = platform_cpu_idle_collect(m.query);
  if (code != 0) {
    if (code != m.last_collect_code)
      app_log_warning("Could not get performance data. PdhCollectQueryData returned 0x%08X",
                      static_cast<uint32_t>(code));
    m.last_collect_code = code;
    return;
  }
  m.last_collect_code = 0;
  uint32_t idle = 0, status = 0;
  code = platform_cpu_idle_read(m.query, &idle, &status);
  if (code != 0 || status != platform_cpu_idle_valid) {
    if (code != m.last_read_code)
      app_log_warning(
          "Could not get new performance data. PdhGetFormattedCounterValue returned 0x%08X, "
          "Counter Status 0x%08X",
          static_cast<uint32_t>(code), status);
    m.last_read_code = code;
    return;
  }
  m.last_read_code = 0;
  // Both comparisons are strict: with low 20 and high 50, 19 degrades, 51 improves, and 20 to 50
  // change nothing.
  if (idle < m.low)
    m.steps.degrade();
  else if (idle > m.high)
    m.steps.improve();
}

void monitor_thread(void* argument) {
  monitor& m = *static_cast<monitor*>(argument);
  klav_profiler_name_thread(kThreadName);
  int code = platform_cpu_idle_collect(m.query);
  if (code != 0)
    app_log_warning("Could not get performance data. PdhAddCounter returned 0x%08X",
                    static_cast<uint32_t>(code));
  // Remembering this code keeps the first periodic sample from logging the same failure again.
  m.last_collect_code = code;
  uint64_t last_end = platform_clock_ms();
  for (;;) {
    // Counted from the end of the last sample, not on a fixed grid: if the one due at 6000 ends at
    // 6030, the next is due at 7030.
    const uint64_t due = last_end + kSamplePeriodMs;
    next_sample_ms.store(due);
    // The semaphore's timed wait follows the platform clock; a post only ends a test.
    if (m.stop.wait_until_ms(due)) break;
    next_sample_ms.store(0);
    sample(m);
    // Counts failed samples too, and only after any step has returned.
    samples_taken.fetch_add(1);
    last_end = platform_clock_ms();
  }
  next_sample_ms.store(0);
}

}  // namespace

bool start_performance_monitoring(const char* root, uint32_t low, uint32_t high,
                                  const quality_steps& steps) {
  platform_cpu_idle* query = nullptr;
  int code = platform_cpu_idle_open(root, &query);
  if (code != 0) {
    app_log_error("Failed to initialise adaptive quality. PDHOpenQuery returned 0x%08X",
                  static_cast<uint32_t>(code));
    return false;
  }
  app_log_info("Started performance auto adaption. Counter path: %s",
               platform_cpu_idle_counter_path);
  code = platform_cpu_idle_add_counter(query);
  if (code != 0) {
    app_log_error("Failed to initialise adaptive quality. PdhAddCounter returned 0x%08X",
                  static_cast<uint32_t>(code));
    platform_cpu_idle_close(query);
    return false;
  }
  auto* m = new monitor;
  m->query = query;
  m->low = low;
  m->high = high;
  m->steps = steps;
  monitor* none = nullptr;
  // From here the slot owns the monitor. A second start finds it taken, closes its own query and
  // leaves the running monitor and its sample count alone.
  if (!running.compare_exchange_strong(none, m)) {  // once per process
    platform_cpu_idle_close(query);
    delete m;
    return false;
  }
  samples_taken.store(0);
  m->thread = platform_thread_start(kThreadName, monitor_thread, m);
  if (!m->thread) {
    app_log_error("Failed to initialise adaptive quality. Thread creation failed");
    running.store(nullptr);
    platform_cpu_idle_close(query);
    delete m;
    return false;
  }
  return true;
}

uint64_t performance_monitor_next_sample_ms() {
  return next_sample_ms.load();
}

uint64_t performance_monitor_samples() {
  return samples_taken.load();
}

void performance_monitor_stop_for_tests() {
  // The exchange hands the monitor to one caller; a repeated stop gets null and returns.
  monitor* m = running.exchange(nullptr);
  if (!m) return;
  (void)m->stop.post();
  // The thread uses the query and the monitor until it returns, so both must outlive the join.
  platform_thread_join(m->thread);
  platform_cpu_idle_close(m->query);
  delete m;
  next_sample_ms.store(0);
}
