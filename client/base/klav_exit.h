// client/base/klav_exit.h: the process exit code and the watchdog that holds it at 2 while a
// debug mutex stays locked too long. One atomic word keeps both facts apart: the code that
// errors set (0 or 1) and whether the watchdog holds the process at 2, so that an error during
// a hold is kept and a recovery restores exactly what the errors left.
// Threads: any (the main thread, the call-ups' threads, the watchdog).
#pragma once
#include <cstdint>

constexpr int klav_exit_normal = 0;
constexpr int klav_exit_error = 1;
constexpr int klav_exit_mutex_held = 2;
constexpr int klav_exit_crash = 3;
constexpr uint32_t klav_watchdog_limit_ms = 5000;
constexpr uint32_t klav_watchdog_period_ms = 5000;

// The exit code now: 2 while held, else what the errors set.
int klav_exit_code();
// An error ends the call: the code becomes 1 unless an error already set it.
void klav_exit_note_error();
// Whether the watchdog holds the code at 2.
bool klav_exit_held();

// What a watchdog pass reports through; null members are skipped. The log lines themselves
// go through the application log.
struct klav_watchdog_ops {
  void (*profiler_report)();  // the thread profiler's report
};
// One pass: when a debug mutex has been held over 5000 ms, log "Mutex locked for over 5
// seconds", write the mutex status page to the log, ask for the profiler's report and hold
// the code at 2 (entering the hold once); otherwise a hold ends with "Recovered from mutex
// lock". Returns whether a mutex was held too long.
bool klav_watchdog_pass(const klav_watchdog_ops* ops);
// At shutdown: a hold with no mutex held too long any more ends as in a pass.
void klav_exit_recover_at_shutdown();
// The watchdog thread "kwe_mutex_watchdog": a pass every 5000 ms of the platform clock,
// forever. False when the thread cannot be started.
bool klav_watchdog_start(const klav_watchdog_ops* ops);

void klav_exit_reset_for_tests();
