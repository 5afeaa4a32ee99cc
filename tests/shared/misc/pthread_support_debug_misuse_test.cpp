// Misuse of the debug layer ends the process with exit code 1 and one line on
// the standard output (the thread layer's line goes to the standard error).
// Each case runs in a child process; pointers in the messages are matched as
// any hex number.
#include <gtest/gtest.h>

#include "platform/mutex.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/support/output_routing.h"
#include "tests/support/runtime_start.h"

namespace {

// Messages of the layer print this path whole, so the expected patterns spell it out again; change
// the two together.
constexpr const char* kFile = "src/a/b/owner.cpp";
// The address changes from run to run, so only its form is matched. Brackets need POSIX regular
// expressions; the simple engine built into gtest does not know them.
constexpr const char* kPointer = "0x[0-9A-Fa-f]+";

// The threadsafe style starts the test binary again for each EXPECT_EXIT and runs the test from
// its beginning up to that statement. A child therefore goes through SetUp and the mutex
// registration itself, and nothing it locks or breaks reaches the parent.
class DebugMutexMisuse : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    runtime_start_for_tests();
  }
};

// Anchors the pattern at both ends, so a second line, or extra text after the message, fails the
// match as surely as a wrong message does.
std::string line(const std::string& pattern) {
  return "^" + pattern + "\n$";
}

TEST_F(DebugMutexMisuse, double_registration_exits_1) {
  platform_mutex mutex;
  ASSERT_EQ(debug_pthread_mutex_init(&mutex, "&twice", kFile, 1), 0);
  // EXPECT_EXIT matches what the child writes to its standard error, so the output has to be
  // routed before the call that prints the message and exits.
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_init(&mutex, "&twice", kFile, 2);
      },
      ::testing::ExitedWithCode(1),
      line(std::string("src/a/b/owner.cpp:2 - mutex ") + kPointer + " initialised twice!"));
  // The parent never ran the second init, so one destroy undoes its single registration before the
  // stack object goes away.
  EXPECT_EQ(debug_pthread_mutex_destroy(&mutex, kFile, 3), 0);
}

TEST_F(DebugMutexMisuse, unregistered_mutexes_exit_1) {
  platform_mutex mutex;
  platform_condition condition;
  const std::string at = "src/a/b/owner.cpp:7 - ";
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_lock(&mutex, kFile, 7);
      },
      ::testing::ExitedWithCode(1), line(at + "mutex lock for non-existent mutex " + kPointer));
  // Trylock reports the same text as lock, and must exit instead of returning an error code.
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        (void)debug_pthread_mutex_trylock(&mutex, kFile, 7);
      },
      ::testing::ExitedWithCode(1), line(at + "mutex lock for non-existent mutex " + kPointer));
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_unlock(&mutex, kFile, 7);
      },
      ::testing::ExitedWithCode(1), line(at + "mutex unlock for non-existent mutex " + kPointer));
  // A wait starts by giving the mutex back, so the missing registration is reported as a failed
  // unlock, with cond_wait in front to tell it from a plain one.
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_cond_wait(&condition, &mutex, kFile, 7);
      },
      ::testing::ExitedWithCode(1),
      line(at + "cond_wait mutex unlock for non-existent mutex " + kPointer));
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_cond_timedwait(&condition, &mutex, 0, kFile, 7);
      },
      ::testing::ExitedWithCode(1),
      line(at + "cond_timedwait mutex unlock for non-existent mutex " + kPointer));
  // Here the line ends after the address. The lock count is added only for a mutex the layer
  // knows, as in destroying_a_held_mutex_exits_1.
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_destroy(&mutex, kFile, 7);
      },
      ::testing::ExitedWithCode(1), line(at + "invalid mutex destroy " + kPointer));
  // The expected count is 0, yet the call must not pass: an unknown mutex has no count to compare.
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_assert_count(&mutex, 0, kFile, 7);
      },
      ::testing::ExitedWithCode(1),
      line(at + "invalid mutex " + kPointer + " for lock count assert"));
}

// One thread locks twice, and both levels count, hence "lock count = 2". The locks exist only in
// the child, so the parent's destroy finds a count of 0 and succeeds.
TEST_F(DebugMutexMisuse, destroying_a_held_mutex_exits_1) {
  platform_mutex mutex;
  ASSERT_EQ(debug_pthread_mutex_init(&mutex, "&held", kFile, 10), 0);
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_lock(&mutex, kFile, 11);
        debug_pthread_mutex_lock(&mutex, kFile, 12);
        debug_pthread_mutex_destroy(&mutex, kFile, 13);
      },
      ::testing::ExitedWithCode(1),
      line(std::string("src/a/b/owner.cpp:13 - invalid mutex destroy ") + kPointer +
           " - lock count = 2"));
  EXPECT_EQ(debug_pthread_mutex_destroy(&mutex, kFile, 14), 0);
}

TEST_F(DebugMutexMisuse, a_failed_count_assertion_exits_1) {
  platform_mutex mutex;
  ASSERT_EQ(debug_pthread_mutex_init(&mutex, "&counted", kFile, 20), 0);
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_assert_count(&mutex, 1, kFile, 21);
      },
      ::testing::ExitedWithCode(1),
      line(std::string("src/a/b/owner.cpp:21 - invalid mutex ") + kPointer +
           " lock count 0 should be 1"));
  EXPECT_EQ(debug_pthread_mutex_destroy(&mutex, kFile, 22), 0);
}

// A wait releases one level of a recursive mutex: at depth 2 the mutex stays
// held through the wait, so the thread that should signal could never lock it.
TEST_F(DebugMutexMisuse, condition_wait_below_the_outermost_level_exits_1) {
  platform_mutex mutex;
  platform_condition condition;
  ASSERT_EQ(debug_pthread_mutex_init(&mutex, "&nested", kFile, 30), 0);
  // Nobody signals the condition, so the depth must be checked before the wait begins; otherwise
  // the child would hang.
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_lock(&mutex, kFile, 31);
        debug_pthread_mutex_lock(&mutex, kFile, 32);
        debug_pthread_cond_wait(&condition, &mutex, kFile, 33);
      },
      ::testing::ExitedWithCode(1),
      line(std::string("src/a/b/owner.cpp:33 - cond_wait at depth 2 for mutex ") + kPointer));
  // With a deadline of 0 a wait could return at once. The block would then run to its end without
  // exiting, which EXPECT_EXIT counts as a failure.
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_lock(&mutex, kFile, 34);
        debug_pthread_mutex_lock(&mutex, kFile, 35);
        debug_pthread_cond_timedwait(&condition, &mutex, 0, kFile, 36);
      },
      ::testing::ExitedWithCode(1),
      line(std::string("src/a/b/owner.cpp:36 - cond_timedwait at depth 2 for mutex ") + kPointer));
  EXPECT_EQ(debug_pthread_mutex_destroy(&mutex, kFile, 37), 0);
}

// A plain TEST, because the fixture's SetUp would start the runtime that must still be down here.
TEST(DebugPthreadStartup, thread_creation_before_the_thread_layer_exits_1_on_stderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: only the layers below the thread layer are up.
  list_module_init();
  // The child repeats these two init calls, so it reaches the creation with the mutex layer ready
  // and the thread layer not.
  debug_pthread_init();
  platform_thread* thread = nullptr;
  // This message carries neither file nor line, although both are passed, so the pattern is
  // written out without the line() helper.
  EXPECT_EXIT(
      {
        output_route_stderr_only();
        (void)debug_pthread_create(
            &thread, debug_pthread_thread_kind::joinable, [](void*) {}, nullptr, kFile, 40,
            "early");
      },
      ::testing::ExitedWithCode(1), "^error: debug pthread not initialised!\n$");
}

// debug_pthread_init is left out on purpose. The child runs this one test alone in a new process,
// so tests that started the layer earlier in the parent do not matter. The parent registers
// nothing and has nothing to destroy.
TEST(DebugPthreadStartup, registration_before_the_layer_exits_1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  list_module_init();
  platform_mutex mutex;
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_init(&mutex, "&early", kFile, 50);
      },
      ::testing::ExitedWithCode(1),
      line(std::string("src/a/b/owner.cpp:50 - mutex ") + kPointer +
           " registered before debug_pthread_init"));
}

}  // namespace
