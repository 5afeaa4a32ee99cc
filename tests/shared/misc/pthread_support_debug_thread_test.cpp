// Named debug threads: start hook, statistics, and the crash guard around
// their functions (faults reach the crash hook; pthread_exit and cancellation
// do not).
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/semaphore.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr const char* kFile = "tests/creator.cpp";

// Atomic because the hook runs on the faulting thread, inside the signal handler. In the death
// tests these change in the child process alone, so the parent cannot use them to see whether the
// hook ran.
std::atomic<int> crash_hook_calls{0};
std::atomic<int> crash_hook_signal{0};

class DebugThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // Death tests here start threads in the child; the threadsafe style runs it as a new process
    // and not as a bare fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    runtime_start_for_tests();
    crash_hook_calls = 0;
    crash_hook_signal = 0;
  }
  void TearDown() override {
    // Both hooks belong to the whole process. The filter test depends on this reset, since it
    // expects a null previous hook when it installs its first one.
    debug_pthread_set_thread_start_hook(nullptr);
    (void)debug_pthread_set_crash_hook(nullptr);
  }
};

// Written on the new thread and read by the test after the join, which orders the two, so the
// fields need no atomics.
struct StartProbe {
  std::string hook_name;
  bool hook_had_name = false;
  uint32_t hook_thread = 0;
  uint32_t function_thread = 0;
  int order = 0;  // 1: hook ran first, 2: function ran first
};
StartProbe start_probe;

void note_start(const char* name) {
  // Kept apart from the name because a null name is stored as an empty string, which could not be
  // told from a thread whose name really is empty.
  start_probe.hook_had_name = name != nullptr;
  start_probe.hook_name = name ? name : "";
  start_probe.hook_thread = platform_thread_current_id();
  // Whoever comes first claims the field. When the hook runs and then the function, the value
  // stays 1; the other way round it would stay 2.
  if (start_probe.order == 0) start_probe.order = 1;
}

void note_function(void*) {
  start_probe.function_thread = platform_thread_current_id();
  if (start_probe.order == 0) start_probe.order = 2;
}

TEST_F(DebugThread, start_hook_runs_on_the_new_thread_before_its_function) {
  start_probe = {};
  debug_pthread_set_thread_start_hook(note_start);
  debug_pthread_thread_statistics before = debug_pthread_thread_counts();
  platform_thread* thread = nullptr;
  ASSERT_EQ(debug_pthread_create(&thread, debug_pthread_thread_kind::joinable, note_function,
                                 nullptr, kFile, 1, "named worker"),
            0);
  ASSERT_NE(thread, nullptr);
  EXPECT_STREQ(platform_thread_name(thread), "named worker");
  platform_thread_join(thread);
  EXPECT_EQ(start_probe.order, 1);
  EXPECT_EQ(start_probe.hook_name, "named worker");
  EXPECT_EQ(start_probe.hook_thread, start_probe.function_thread);
  // Rules out a hook that runs on the creating thread: the two recorded ids must match each other
  // and differ from the caller's.
  EXPECT_NE(start_probe.hook_thread, platform_thread_current_id());
  debug_pthread_thread_statistics after = debug_pthread_thread_counts();
  // The join has returned, so this thread's finish is already counted. Differences are compared
  // because the counters go on from one test to the next.
  EXPECT_EQ(after.started, before.started + 1);
  EXPECT_EQ(after.finished, before.finished + 1);
  EXPECT_GE(after.max_active, 1u);
}

TEST_F(DebugThread, an_unnamed_thread_gives_the_hook_null) {
  start_probe = {};
  debug_pthread_set_thread_start_hook(note_start);
  platform_thread* thread = nullptr;
  ASSERT_EQ(debug_pthread_create_unnamed(&thread, debug_pthread_thread_kind::joinable,
                                         note_function, nullptr, kFile, 2),
            0);
  platform_thread_join(thread);
  EXPECT_EQ(start_probe.order, 1);
  EXPECT_FALSE(start_probe.hook_had_name);
}

TEST_F(DebugThread, detached_threads_run_and_are_counted_finished) {
  constexpr int kThreads = 8;
  platform_semaphore done(0);
  debug_pthread_thread_statistics before = debug_pthread_thread_counts();
  for (int index = 0; index < kThreads; ++index) {
    // Starts as a junk non-null value, so the null check below proves that creating a detached
    // thread writes null to the handle. It is never dereferenced.
    platform_thread* thread = reinterpret_cast<platform_thread*>(1);
    ASSERT_EQ(debug_pthread_create(
                  &thread, debug_pthread_thread_kind::detached,
                  [](void* raw) { (void)static_cast<platform_semaphore*>(raw)->post(); }, &done,
                  kFile, 3, "detached"),
              0);
    EXPECT_EQ(thread, nullptr);
  }
  // Detached threads cannot be joined, so one wait per thread keeps the semaphore on this stack
  // alive until all eight posts have come.
  for (int index = 0; index < kThreads; ++index) done.wait();
  // The count of finished threads follows the post; wait for the last ones.
  while (debug_pthread_thread_counts().finished < before.finished + kThreads)
    platform_thread_yield();
  EXPECT_EQ(debug_pthread_thread_counts().started, before.started + kThreads);
}

platform_crash_verdict crash_hook_says_execute(const platform_crash_info* info) {
  crash_hook_calls.fetch_add(1);
  crash_hook_signal = info->signal_number;
  // Proof for the parent that the hook ran, from inside the fault handler.
  static const char kSeen[] = "crash hook saw SIGSEGV\n";
  // Uses write because it may be called from a signal handler, which stdio functions may not. The
  // length leaves out the terminating zero, and the negation quiets the unused result warning that
  // GCC gives despite a plain void cast.
  if (info->signal_number == SIGSEGV) (void)!write(STDERR_FILENO, kSeen, sizeof kSeen - 1);
  return platform_crash_verdict::execute_handler;
}

platform_crash_verdict crash_hook_says_continue(const platform_crash_info* info) {
  crash_hook_calls.fetch_add(1);
  crash_hook_signal = info->signal_number;
  return platform_crash_verdict::continue_search;
}

// A plain null dereference; the sanitizers' own null checks are kept out of it
// so that the fault itself happens.
__attribute__((no_sanitize("address", "undefined"))) void dereference_null(void*) {
  // With both the pointer and its target volatile, the compiler must load the pointer and carry
  // out the store, and cannot use the known null to drop or replace it.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Creates and joins in one step. With a function that faults, the process ends during the join and
// nothing after it runs.
void run_debug_thread(platform_thread_function function, void* argument) {
  platform_thread* thread = nullptr;
  ASSERT_EQ(debug_pthread_create(&thread, debug_pthread_thread_kind::joinable, function, argument,
                                 kFile, 10, "crasher"),
            0);
  platform_thread_join(thread);
}

TEST_F(DebugThread, a_fault_reaches_the_crash_hook_and_execute_handler_exits_255) {
  EXPECT_EXIT(
      {
        (void)debug_pthread_set_crash_hook(crash_hook_says_execute);
        run_debug_thread(dereference_null, nullptr);
      },
      ::testing::ExitedWithCode(255), "crash hook saw SIGSEGV");
}

TEST_F(DebugThread, continue_search_dies_by_the_signal) {
  EXPECT_EXIT(
      {
        (void)debug_pthread_set_crash_hook(crash_hook_says_continue);
        run_debug_thread(dereference_null, nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(DebugThread, without_a_crash_hook_a_fault_dies_by_the_signal) {
  EXPECT_EXIT(run_debug_thread(dereference_null, nullptr), ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(DebugThread, the_filter_passes_the_hooks_verdict_through) {
  // With no hook installed and no crash information, the filter falls back to continue_search.
  EXPECT_EQ(debug_pthread_exception_filter(nullptr), platform_crash_verdict::continue_search);
  // Each call returns the hook it replaces: first null, then the one installed just before.
  EXPECT_EQ(debug_pthread_set_crash_hook(crash_hook_says_continue), nullptr);
  EXPECT_EQ(debug_pthread_set_crash_hook(crash_hook_says_execute), crash_hook_says_continue);
  siginfo_t signal_info{};
  // Built by hand so the filter can be called without a real fault. SIGBUS also keeps the hook
  // from writing its SIGSEGV line, and the number read back shows the information was passed on.
  platform_crash_info info{SIGBUS, &signal_info, nullptr};
  EXPECT_EQ(debug_pthread_exception_filter(&info), platform_crash_verdict::execute_handler);
  EXPECT_EQ(crash_hook_signal.load(), SIGBUS);
}

TEST_F(DebugThread, pthread_exit_passes_the_guard_untouched) {
  (void)debug_pthread_set_crash_hook(crash_hook_says_continue);
  debug_pthread_thread_statistics before = debug_pthread_thread_counts();
  // On glibc, pthread_exit unwinds the stack much as an exception does, so it travels through the
  // guard. The guard must let it pass: swallowing it would abort the process, and treating it as a
  // crash would call the hook.
  run_debug_thread([](void*) { pthread_exit(nullptr); }, nullptr);
  debug_pthread_thread_statistics after = debug_pthread_thread_counts();
  EXPECT_EQ(crash_hook_calls.load(), 0);
  EXPECT_EQ(after.finished, before.finished + 1);  // the record was cleaned up on the way out
}

TEST_F(DebugThread, cancellation_passes_the_guard_untouched) {
  (void)debug_pthread_set_crash_hook(crash_hook_says_continue);
  struct Context {
    pthread_t handle;
    platform_semaphore started{0};
    int pipe_ends[2];
    // The read buffer lives in the context and not on the thread's stack, to keep that frame free
    // of locals.
    char byte;
  } context;
  // Nothing is ever written to this pipe, so the read blocks and the thread stays there until it
  // is cancelled.
  ASSERT_EQ(pipe(context.pipe_ends), 0);
  debug_pthread_thread_statistics before = debug_pthread_thread_counts();
  platform_thread* thread = nullptr;
  ASSERT_EQ(debug_pthread_create(
                &thread, debug_pthread_thread_kind::joinable,
                [](void* raw) {
                  auto* c = static_cast<Context*>(raw);
                  c->handle = pthread_self();
                  (void)c->started.post();
                  // No locals in this frame: the unwind skips its epilogue, and
                  // this ASan runtime would trip over the redzones left poisoned
                  // when it next queries the signal stack.
                  for (;;) (void)!read(c->pipe_ends[0], &c->byte, 1);  // a cancellation point
                },
                &context, kFile, 20, "cancelled"),
            0);
  // The handle is stored before the post, so it is valid once this wait returns. Cancelling
  // earlier could use an unset handle.
  context.started.wait();
  ASSERT_EQ(pthread_cancel(context.handle), 0);
  // The thread uses the pipe and the context up to its end, so the join must come before the close
  // calls and before this scope is left.
  platform_thread_join(thread);
  close(context.pipe_ends[0]);
  close(context.pipe_ends[1]);
  debug_pthread_thread_statistics after = debug_pthread_thread_counts();
  EXPECT_EQ(crash_hook_calls.load(), 0);
  // The function never returned, yet the finish is counted, so the count must be kept on the
  // unwinding path as well.
  EXPECT_EQ(after.finished, before.finished + 1);
}

}  // namespace
