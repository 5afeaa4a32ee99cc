#include "platform/crash_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

class CrashGuard : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Writes which signal the filter saw, from inside the handler, then answers
// with the verdict carried in the context.
platform_crash_verdict report_and_answer(void* context, const platform_crash_info* info) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "filter saw signal %d\n", info->signal_number);
  (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
  return *static_cast<platform_crash_verdict*>(context);
}

platform_crash_verdict execute = platform_crash_verdict::execute_handler;
platform_crash_verdict keep_searching = platform_crash_verdict::continue_search;

void raise_signal(void* signal_number) {
  raise(*static_cast<int*>(signal_number));
}

TEST_F(CrashGuard, each_fault_signal_reaches_the_filter) {
  const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
  platform_crash_guard guard{report_and_answer, &execute, 42};
  for (int signal_number : kSignals) {
    EXPECT_EXIT(platform_crash_guard_run(&guard, raise_signal, &signal_number),
                ::testing::ExitedWithCode(42),
                "filter saw signal " + std::to_string(signal_number) + "\n")
        << signal_number;
  }
}

TEST_F(CrashGuard, continue_search_dies_by_the_signal_with_its_default_action) {
  platform_crash_guard guard{report_and_answer, &keep_searching, 42};
  int signal_number = SIGFPE;
  EXPECT_EXIT(platform_crash_guard_run(&guard, raise_signal, &signal_number),
              ::testing::KilledBySignal(SIGFPE), "filter saw signal 8\n");
}

// Recursion until the stack runs out; only the alternate stack lets the filter
// run at all then.
volatile bool stop_recursing = false;  // never set: the stack runs out first

__attribute__((no_sanitize("address"))) int recurse_forever(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (stop_recursing) return frame[0];
  return recurse_forever(depth + 1) + frame[0];
}

void fault_unguarded_after_a_guarded_run() {
  signal(SIGFPE, SIG_DFL);
  platform_crash_guard guard{report_and_answer, &execute, 42};
  platform_crash_guard_run(
      &guard, [](void*) {}, nullptr);
  raise(SIGFPE);
}

TEST_F(CrashGuard, a_stack_overflow_reaches_the_filter_on_the_alternate_stack) {
  platform_crash_guard guard{report_and_answer, &execute, 43};
  EXPECT_EXIT(platform_crash_guard_run(
                  &guard, [](void*) { (void)recurse_forever(0); }, nullptr),
              ::testing::ExitedWithCode(43), "filter saw signal 11\n");
}

TEST_F(CrashGuard, the_innermost_guard_decides_and_the_outer_one_returns_after_it) {
  platform_crash_guard outer{report_and_answer, &execute, 50};
  EXPECT_EXIT(platform_crash_guard_run(
                  &outer,
                  [](void*) {
                    platform_crash_guard inner{report_and_answer, &execute, 51};
                    int signal_number = SIGILL;
                    platform_crash_guard_run(&inner, raise_signal, &signal_number);
                  },
                  nullptr),
              ::testing::ExitedWithCode(51), "");
  EXPECT_EXIT(platform_crash_guard_run(
                  &outer,
                  [](void*) {
                    platform_crash_guard inner{report_and_answer, &keep_searching, 51};
                    platform_crash_guard_run(
                        &inner, [](void*) {}, nullptr);
                    raise(SIGILL);  // the inner guard is gone: the outer one answers
                  },
                  nullptr),
              ::testing::ExitedWithCode(50), "");
}

TEST_F(CrashGuard, a_guarded_run_returns_normally_without_a_fault) {
  int calls = 0;
  platform_crash_guard guard{report_and_answer, &execute, 42};
  platform_crash_guard_run(
      &guard, [](void* raw) { ++*static_cast<int*>(raw); }, &calls);
  EXPECT_EQ(calls, 1);
}

TEST_F(CrashGuard, a_fault_outside_any_guard_goes_to_the_previous_disposition) {
  // Install the handlers by one guarded run, then fault unguarded: the signal
  // must end up where it went before (here the default action, set first).
  EXPECT_EXIT(fault_unguarded_after_a_guarded_run(), ::testing::KilledBySignal(SIGFPE), "^$");
}

}  // namespace
