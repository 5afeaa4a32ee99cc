// tools/tool_startup.h: the start-up every long-running test peer shares.
// The peers run until SIGINT or SIGTERM, which they take with sigwait on the
// main thread: blocked before any module starts a thread, the signals reach
// no thread of the product (every thread inherits the mask). Then the runtime
// the modules rely on (lists, the pthread debug layer, the log), with
// --verbose the log of one category at debug level on stderr.
#pragma once
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"

// Held by whatever a peer writes to stdout or stderr from more than one
// thread (its result lines, "ready", the log), so lines never interleave.
inline std::mutex tool_output_mutex;

// One line on stdout, flushed at once: a test reads it while the peer runs.
inline void tool_print_line(const std::string& line) {
  std::lock_guard lock(tool_output_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

inline int tool_log_to_stderr(void*, int32_t, int32_t, int64_t, const char* text) {
  std::lock_guard lock(tool_output_mutex);
  std::fprintf(stderr, "%s\n", text);
  return 0;
}

// Blocks the stop signals, starts the runtime, and with `verbose` sends the
// log of `category` (registered here if its module has not yet) to stderr.
// The signal set is for tool_wait_for_stop.
inline sigset_t tool_start(bool verbose, const char* category) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  log_output_init(log_output_default_capacity);
  if (verbose) {
    log_output_add_sink(tool_log_to_stderr, nullptr, 0);
    (void)log_output_register_category(category);
    (void)log_output_set_level_by_name(category, log_level_debug);
  }
  return stop_signals;
}

// Returns once SIGINT or SIGTERM has come.
inline void tool_wait_for_stop(const sigset_t& stop_signals) {
  int signal = 0;
  sigwait(&stop_signals, &signal);
}
