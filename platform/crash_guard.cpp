// Fault signals turned into filter calls, on a per-thread alternate stack.
#include "platform/crash_guard.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// The crash filter (a crash logger) may need far more than MINSIGSTKSZ, and the
// sanitizers enlarge every frame.
constexpr size_t kAlternateStackBytes = 256 * 1024;

// What handled each signal before us; faults of unguarded threads go there.
struct sigaction previous_actions[kFaultSignalCount];
pthread_once_t install_once = PTHREAD_ONCE_INIT;

// Initial-exec TLS of the executable: safe to read inside a signal handler.
thread_local const platform_crash_guard* current_guard = nullptr;

size_t slot_of(int signal_number) {
  for (size_t slot = 0; slot < kFaultSignalCount; ++slot)
    if (kFaultSignals[slot] == signal_number) return slot;
  return 0;
}

// The signal is blocked while its handler runs, so the raise stays pending and
// is delivered with the default action as soon as the handler returns (a
// hardware fault would also simply fault again on the same instruction).
void die_by_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

void pass_to_previous(int signal_number, siginfo_t* info, void* machine_context) {
  const struct sigaction& previous = previous_actions[slot_of(signal_number)];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(signal_number, info, machine_context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal_number);
    return;
  }
  // An ignored fault would only fault again forever: treat it as the default.
  die_by_default_action(signal_number);
}

void on_fault(int signal_number, siginfo_t* info, void* machine_context) {
  const platform_crash_guard* guard = current_guard;
  if (!guard) {
    pass_to_previous(signal_number, info, machine_context);
    return;
  }
  platform_crash_info crash{signal_number, info, machine_context};
  if (guard->filter(guard->context, &crash) == platform_crash_verdict::execute_handler)
    _exit(guard->handler_exit_code);
  die_by_default_action(signal_number);
}

void install_handlers() {
  for (size_t slot = 0; slot < kFaultSignalCount; ++slot) {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(kFaultSignals[slot], &action, &previous_actions[slot]) != 0) {
      std::perror("sigaction");
      std::abort();
    }
  }
}

// The thread's alternate signal stack for the duration of a guarded run; the one
// it had before (a sanitizer may keep its own there) is put back afterwards.
class alternate_stack {
 public:
  alternate_stack() {
    size_t bytes = std::max(kAlternateStackBytes, static_cast<size_t>(sysconf(_SC_SIGSTKSZ)));
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;  // faults then run on the thread's own stack
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = bytes;
    if (sigaltstack(&stack, &previous_) != 0) {
      munmap(memory, bytes);
      return;
    }
    memory_ = memory;
    bytes_ = bytes;
  }
  ~alternate_stack() {
    if (!memory_) return;
    previous_.ss_flags &= SS_DISABLE;
    sigaltstack(&previous_, nullptr);
    munmap(memory_, bytes_);
  }
  alternate_stack(const alternate_stack&) = delete;
  alternate_stack& operator=(const alternate_stack&) = delete;

 private:
  void* memory_ = nullptr;
  size_t bytes_ = 0;
  stack_t previous_{};
};

// Restores the enclosing guard also when the function is left by a forced
// unwind (pthread_exit, cancellation).
class guard_scope {
 public:
  explicit guard_scope(const platform_crash_guard* guard) : enclosing_(current_guard) {
    current_guard = guard;
  }
  ~guard_scope() { current_guard = enclosing_; }
  guard_scope(const guard_scope&) = delete;
  guard_scope& operator=(const guard_scope&) = delete;

 private:
  const platform_crash_guard* enclosing_;
};

void run_guarded(const platform_crash_guard* guard, void (*function)(void*), void* argument) {
  guard_scope scope(guard);
  function(argument);
}

}  // namespace

void platform_crash_guard_run(const platform_crash_guard* guard, void (*function)(void*),
                              void* argument) {
  pthread_once(&install_once, install_handlers);
  if (current_guard) {  // nested: the thread already has its alternate stack
    run_guarded(guard, function, argument);
    return;
  }
  alternate_stack stack;
  run_guarded(guard, function, argument);
}
