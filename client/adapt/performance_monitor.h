// client/adapt/performance_monitor.h: the performance monitor of adaptive quality. It samples
// the processor's idle share (platform/cpu_idle.h) once a second on a thread of its own,
// "performance_monitoring_thread_fn", and takes one step down the quality ladder when the
// idle share is below the low threshold, one step up when it is above the high one. It
// starts once, when the call connects, and runs until the process ends.
// Threads: started from the SIP main thread; the steps run on the monitor's thread.
#pragma once
#include <cstdint>

// The two call-ups the monitor is given.
struct quality_steps {
  void (*improve)();
  void (*degrade)();
};

// Opens the query on <root>/proc/stat (null: the real one, or the headless script), adds its
// counter and starts the thread; a failure is logged at Error and no thread runs. True when
// the thread runs.
bool start_performance_monitoring(const char* root, uint32_t low_threshold,
                                  uint32_t high_threshold, const quality_steps& steps);

// --- Tests only ---

// The monotonic time (platform clock) of the next sample while the thread waits for it,
// else 0; and the samples taken so far.
uint64_t performance_monitor_next_sample_ms();
uint64_t performance_monitor_samples();
// Ends the thread (waiting for it) and closes the query, so that a monitor can start again.
void performance_monitor_stop_for_tests();
