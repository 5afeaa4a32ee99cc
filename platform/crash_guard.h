// platform/crash_guard.h: hands a hardware fault on a guarded thread to that
// thread's filter. The four fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE) are
// caught process-wide; the handler runs on an alternate stack of the guarded
// thread (so a stack overflow reaches the filter as well) and asks the filter:
//   execute_handler: the process ends at once with the guard's exit code;
//   continue_search: the signal is raised again with its default action, so the
//                    process dies by it (core dump and the parent's wait status
//                    as without any guard).
// A fault on a thread that runs no guarded function goes to whatever handled the
// signal before the guard was installed (a sanitizer's reporter, or the default).
// Thread cancellation and pthread_exit unwind through a guarded function
// untouched: they raise none of the four signals, and the guard's own clean-up
// runs as a destructor during that unwind.
// Threads: any thread. The filter runs on the faulting thread inside the signal
// handler, with the fault signal blocked.
#pragma once
#include <csignal>

struct platform_crash_info {
  int signal_number;
  const siginfo_t* signal_info;
  void* machine_context;  // the handler's ucontext_t
};

enum class platform_crash_verdict { continue_search, execute_handler };

using platform_crash_filter = platform_crash_verdict (*)(void* context,
                                                         const platform_crash_info* info);

struct platform_crash_guard {
  platform_crash_filter filter;
  void* context;
  int handler_exit_code;  // the process's exit code on execute_handler
};

// Runs function(argument) on the calling thread under `guard`, which must stay
// valid until the call returns. Calls may nest; the innermost guard decides.
void platform_crash_guard_run(const platform_crash_guard* guard, void (*function)(void*),
                              void* argument);
