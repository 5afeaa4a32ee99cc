/*
 * Checks the debug mutex layer by what a caller can see: return codes, the state read back through
 * a query, text printed to stdout, and the hook for long holds. Each call passes an invented line
 * number, so an expected locker_line or message points to one exact call. One fixture runs on a
 * hand-moved clock, which makes hold times exact without sleeping; where contention is needed, a
 * second thread is started and joined before its stack context goes away. A second fixture gives
 * two mutexes ranks and checks the lock order, running the violation in a child process because it
 * ends the process.
 */
#include "shared/misc/pthread_support_debug.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/semaphore.h"
#include "tests/support/output_routing.h"
#include "tests/support/runtime_start.h"

namespace {

// Handed over as the caller's file in place of __FILE__. The refusal messages print this path
// whole, while the long lock report prints just its last part, locker.cpp.
constexpr const char* kFile = "tests/shared/misc/locker.cpp";

// Gives each test a freshly registered mutex at clock time 1000. A test has to release its own
// locks before it ends, as TearDown goes straight to destroying the mutex and expects 0.
class DebugMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    // Time stands still at 1000 ms until a test advances it, so a lock taken first thing has a
    // locker time of exactly 1000.
    platform_clock_use_manual(1000);
    // The name keeps its ampersand, as a stringized argument would. The slow lock hook receives it
    // unchanged, but the long lock report prints test_mutex without it.
    ASSERT_EQ(debug_pthread_mutex_init(&mutex_, "&test_mutex", kFile, 10), 0);
  }
  void TearDown() override {
    // The hook is set for the layer and not for one mutex, so a recorder left installed would go
    // on receiving calls from later tests.
    debug_pthread_set_slow_lock_hook(nullptr);
    EXPECT_EQ(debug_pthread_mutex_destroy(&mutex_, kFile, 11), 0);
    platform_clock_use_real();
  }
  // A failed query is recorded as a test failure and yields a zeroed state. EXPECT is needed here
  // because the ASSERT macros return without a value and so do not compile in a function that
  // returns one.
  debug_pthread_mutex_state state() {
    debug_pthread_mutex_state result{};
    EXPECT_TRUE(debug_pthread_mutex_query(&mutex_, &result));
    return result;
  }

  platform_mutex mutex_;
};

TEST_F(DebugMutex, nested_lock_and_unlock_end_at_zero_and_keep_the_outer_locker) {
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 20), 0);
  platform_clock_advance_ms(5);
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 21), 0);
  debug_pthread_mutex_state inner = state();
  EXPECT_EQ(inner.lock_count, 2u);
  EXPECT_EQ(inner.hold_count, 2u);
  EXPECT_EQ(inner.hold_depth, 2u);
  EXPECT_EQ(inner.locker_line, 20u);
  EXPECT_EQ(inner.locker_time_ms, 1000u);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 22), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 23), 0);
  debug_pthread_mutex_state after = state();
  EXPECT_EQ(after.lock_count, 0u);
  EXPECT_EQ(after.hold_count, 0u);
  EXPECT_EQ(after.hold_depth, 0u);
  EXPECT_EQ(after.pending_count, 0u);
  // The counts drop to zero but the locker fields stay, as a record of the last outermost lock.
  // Use hold_count, not a filled-in locker, to tell whether the mutex is held.
  EXPECT_STREQ(after.locker_file, kFile);
  EXPECT_EQ(after.locker_line, 20u);
  EXPECT_EQ(after.locker_thread, platform_thread_current_id());
}

TEST_F(DebugMutex, trylock_nests_on_the_holder) {
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 30), 0);
  // From the holder, trylock succeeds as a nested lock instead of reporting EBUSY, and it needs an
  // unlock of its own.
  ASSERT_EQ(debug_pthread_mutex_trylock(&mutex_, kFile, 31), 0);
  EXPECT_EQ(state().hold_depth, 2u);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 32), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 33), 0);
  EXPECT_EQ(state().lock_count, 0u);
}

TEST_F(DebugMutex, long_lock_report_turns_true_after_the_limit) {
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 40), 0);
  // The hold began at 1000, so it is 4000 ms old here, under the limit of 5000. The next advance
  // of 1100 takes it to 5100, which is over the limit and appears as 5.100s in the printed report.
  platform_clock_advance_ms(4000);
  EXPECT_FALSE(debug_pthread_report_long_locks(5000, 0));
  platform_clock_advance_ms(1100);
  EXPECT_TRUE(debug_pthread_report_long_locks(5000, 0));
  ::testing::internal::CaptureStdout();
  // This call passes 1 to get the report printed; the calls with 0 use just the return value.
  EXPECT_TRUE(debug_pthread_report_long_locks(5000, 1));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("mutex \"test_mutex\" locked for 5.100s in thread 0x"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find(" by locker.cpp:40\n"), std::string::npos) << printed;
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 41), 0);
  // The locker fields survive the unlock, so the report must not go by them: with the mutex free,
  // it has to turn false again.
  EXPECT_FALSE(debug_pthread_report_long_locks(5000, 0));
}

// Lock calls still waiting count in the lock count but have no locker: were the
// report to look at the lock count, a mutex that nobody holds through the layer
// would read as "locked for" the whole age of the clock.
TEST_F(DebugMutex, long_lock_report_ignores_a_lock_call_not_yet_granted) {
  mutex_.lock();  // held outside the layer, so the debug lock below must wait
  platform_semaphore started(0);
  struct Context {
    platform_mutex* mutex;
    platform_semaphore* started;
  } context{&mutex_, &started};
  platform_thread* waiter = platform_thread_start(
      "waiter",
      [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        c->started->post();
        debug_pthread_mutex_lock(c->mutex, kFile, 50);
        debug_pthread_mutex_unlock(c->mutex, kFile, 51);
      },
      &context);
  // The semaphore shows merely that the thread is running, since it posts before it calls lock.
  // The loop that follows yields until the query shows the call as pending; without it the state
  // could be read too early.
  started.wait();
  while (state().pending_count == 0) platform_thread_yield();
  // Goes well past the 5000 ms limit while nothing is held, so a report based on the lock count of
  // 1 would wrongly turn true.
  platform_clock_advance_ms(10'000);
  debug_pthread_mutex_state waiting = state();
  EXPECT_EQ(waiting.lock_count, 1u);
  EXPECT_EQ(waiting.hold_count, 0u);
  EXPECT_FALSE(debug_pthread_report_long_locks(5000, 0));
  // The lock was taken on the platform mutex itself, so it must be given back there too; the layer
  // has no holder on record and would refuse. The waiter can then be granted the mutex, and the
  // join makes the final count stable.
  mutex_.unlock();
  platform_thread_join(waiter);
  EXPECT_EQ(state().lock_count, 0u);
}

// Holds what the hook was last told. The name and file are copied into strings, so the checks do
// not depend on the pointers staying valid after the hook returns.
struct SlowLockCall {
  int calls = 0;
  platform_mutex* mutex = nullptr;
  std::string name;
  uint32_t held_ms = 0;
  std::string file;
  unsigned line = 0;
};
// A global, because the hook is a plain function with no context argument. It has no lock of its
// own: the tests that install the recorder make their lock calls on the test thread.
SlowLockCall slow_lock_call;

void record_slow_lock(platform_mutex* mutex, const char* name, uint32_t held_ms, const char* file,
                      unsigned line) {
  // The new value is built in full before it is assigned, so the old call count is still readable:
  // calls rises by one while the other fields are replaced.
  slow_lock_call = {slow_lock_call.calls + 1, mutex, name, held_ms, file, line};
}

TEST_F(DebugMutex, slow_lock_hook_fires_after_more_than_two_seconds) {
  struct Case {
    uint64_t held_ms;
    int calls;
  };
  // The limit is strict: a hold of exactly 2000 ms stays silent, and 2001 is the first to fire.
  constexpr Case kCases[] = {{2500, 1}, {2000, 0}, {2001, 1}};
  debug_pthread_set_slow_lock_hook(record_slow_lock);
  for (const Case& c : kCases) {
    // Clears the previous case, or the call made for 2500 would still be counted when the 2000
    // case expects none.
    slow_lock_call = {};
    ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 60), 0);
    platform_clock_advance_ms(c.held_ms);
    ASSERT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 61), 0);
    EXPECT_EQ(slow_lock_call.calls, c.calls) << c.held_ms;
    if (c.calls == 0) continue;
    EXPECT_EQ(slow_lock_call.mutex, &mutex_);
    EXPECT_EQ(slow_lock_call.name, "&test_mutex");
    EXPECT_EQ(slow_lock_call.held_ms, c.held_ms);
    EXPECT_EQ(slow_lock_call.file, kFile);
    // The line is that of the lock call, 60, and not that of the unlock that found the hold too
    // long, 61.
    EXPECT_EQ(slow_lock_call.line, 60u);
  }
}

// Runs `body` on a second thread while the test thread waits for it.
void on_other_thread(void (*body)(void*), void* context) {
  platform_thread* thread = platform_thread_start("other", body, context);
  // A failed assertion leaves this helper but not the calling test. Callers therefore start their
  // result at -1, which no check accepts, so a thread that never ran still fails the test.
  ASSERT_NE(thread, nullptr);
  platform_thread_join(thread);
}

// The lock count includes waiters, so it cannot tell who may unlock: only the
// holder may, and a refused unlock leaves every count as it was.
TEST_F(DebugMutex, unlock_by_a_non_holder_is_refused_and_changes_nothing) {
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 70), 0);
  debug_pthread_mutex_state before = state();
  struct Context {
    platform_mutex* mutex;
    int result;
    std::string printed;
  } context{&mutex_, -1, {}};
  ::testing::internal::CaptureStdout();
  // The helper joins the thread before it returns, so the text is complete when the capture is
  // read. The capture covers the whole process, output of the second thread included.
  on_other_thread(
      [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        c->result = debug_pthread_mutex_unlock(c->mutex, kFile, 71);
      },
      &context);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(context.result, 1);
  char expected[160];
  // Pointers print as "0x" and uppercase hex digits.
  std::snprintf(expected, sizeof expected, "%s:%u - mutex unlock by non-holder 0x%lX\n", kFile, 71u,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&mutex_)));
  EXPECT_EQ(printed, expected);
  debug_pthread_mutex_state after = state();
  EXPECT_EQ(after.lock_count, before.lock_count);
  EXPECT_EQ(after.hold_count, before.hold_count);
  EXPECT_EQ(after.hold_depth, before.hold_depth);
  EXPECT_EQ(after.locker_thread, before.locker_thread);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 72), 0);
}

TEST_F(DebugMutex, unlock_of_an_unlocked_mutex_returns_1) {
  ::testing::internal::CaptureStdout();
  // A count that was simply lowered would wrap round to a huge unsigned value here; the call
  // returns 1 and the count stays 0. The message also differs from the one for a non-holder.
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 80), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(":80 - mutex unlock for already unlocked mutex 0x"), std::string::npos);
  EXPECT_EQ(state().lock_count, 0u);
}

TEST_F(DebugMutex, a_blocked_locker_is_pending_and_then_the_holder) {
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 90), 0);
  struct Context {
    platform_mutex* mutex;
    // Atomic because the waiter writes it on its own thread; the test compares it with the
    // recorded locker after the join.
    std::atomic<uint32_t> thread{0};
  } context{&mutex_};
  platform_thread* waiter = platform_thread_start(
      "waiter",
      [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        c->thread = platform_thread_current_id();
        debug_pthread_mutex_lock(c->mutex, kFile, 91);
        platform_clock_advance_ms(1);
        debug_pthread_mutex_unlock(c->mutex, kFile, 92);
      },
      &context);
  while (state().pending_count == 0) platform_thread_yield();
  debug_pthread_mutex_state waiting = state();
  EXPECT_EQ(waiting.lock_count, 2u);
  EXPECT_EQ(waiting.hold_count, 1u);
  EXPECT_STREQ(waiting.first_waiting_file, kFile);
  EXPECT_EQ(waiting.first_waiting_line, 91u);
  EXPECT_EQ(waiting.locker_line, 90u);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 93), 0);
  platform_thread_join(waiter);
  debug_pthread_mutex_state after = state();
  // The waiter has locked and unlocked by now, so it is the last outermost locker, and with no one
  // left waiting the first_waiting_file is null again.
  EXPECT_EQ(after.locker_line, 91u);
  EXPECT_EQ(after.locker_thread, context.thread.load());
  EXPECT_EQ(after.pending_count, 0u);
  EXPECT_EQ(after.first_waiting_file, nullptr);
  EXPECT_EQ(after.lock_count, 0u);
}

TEST_F(DebugMutex, trylock_of_a_mutex_held_elsewhere_takes_nothing) {
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 100), 0);
  struct Context {
    platform_mutex* mutex;
    int result;
  } context{&mutex_, -1};
  on_other_thread(
      [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        c->result = debug_pthread_mutex_trylock(c->mutex, kFile, 101);
      },
      &context);
  // On another thread the same call gives EBUSY, and the failed attempt leaves no trace: the lock
  // count stays at the holder's 1 and nothing is pending.
  EXPECT_EQ(context.result, EBUSY);
  debug_pthread_mutex_state held = state();
  EXPECT_EQ(held.lock_count, 1u);
  EXPECT_EQ(held.pending_count, 0u);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 102), 0);
}

TEST_F(DebugMutex, timed_wait_past_its_deadline_gives_the_mutex_back_to_the_waiter) {
  platform_condition condition;
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 110), 0);
  // The deadline is the present reading of a clock that nobody advances, so it has already been
  // reached and the wait ends without a signal. Even on ETIMEDOUT the mutex is held again, so the
  // unlock below is still due.
  EXPECT_EQ(debug_pthread_cond_timedwait(&condition, &mutex_, platform_clock_ms(), kFile, 111),
            ETIMEDOUT);
  debug_pthread_mutex_state after = state();
  EXPECT_EQ(after.lock_count, 1u);
  EXPECT_EQ(after.hold_count, 1u);
  EXPECT_EQ(after.hold_depth, 1u);
  EXPECT_EQ(after.locker_line, 111u);  // the wait is the new locker
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 112), 0);
}

TEST_F(DebugMutex, a_signal_ends_a_wait_and_the_signaller_could_lock) {
  platform_condition condition;
  struct Context {
    platform_mutex* mutex;
    platform_condition* condition;
    // A plain bool is enough because both threads touch it with the mutex held: the signaller
    // inside its lock, the test thread before a wait or after one has returned.
    bool ready = false;
    // Starts at a value that cannot pass for the expected depth of 1 if the signaller never stores
    // one.
    uint32_t depth_seen = 99;
  } context{&mutex_, &condition};
  // Locking before the thread starts means the signaller cannot get in until the wait releases the
  // mutex, so its signal cannot come before the wait and be lost. The loop on ready covers
  // spurious wakeups.
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 120), 0);
  platform_thread* signaller = platform_thread_start(
      "signaller",
      [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        debug_pthread_mutex_lock(c->mutex, kFile, 121);
        debug_pthread_mutex_state seen{};
        (void)debug_pthread_mutex_query(c->mutex, &seen);
        c->depth_seen = seen.hold_depth;
        c->ready = true;
        c->condition->signal();
        debug_pthread_mutex_unlock(c->mutex, kFile, 122);
      },
      &context);
  while (!context.ready) ASSERT_EQ(debug_pthread_cond_wait(&condition, &mutex_, kFile, 123), 0);
  EXPECT_EQ(context.depth_seen, 1u);  // the signaller's own outermost lock
  EXPECT_EQ(state().locker_line, 123u);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 124), 0);
  platform_thread_join(signaller);
  EXPECT_EQ(state().lock_count, 0u);
}

TEST_F(DebugMutex, slow_lock_hook_fires_before_a_wait_on_a_long_held_mutex) {
  platform_condition condition;
  debug_pthread_set_slow_lock_hook(record_slow_lock);
  slow_lock_call = {};
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 130), 0);
  platform_clock_advance_ms(3000);
  EXPECT_EQ(debug_pthread_cond_timedwait(&condition, &mutex_, platform_clock_ms(), kFile, 131),
            ETIMEDOUT);
  EXPECT_EQ(slow_lock_call.calls, 1);
  EXPECT_EQ(slow_lock_call.held_ms, 3000u);
  EXPECT_EQ(slow_lock_call.line, 130u);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 132), 0);
  EXPECT_EQ(slow_lock_call.calls, 1);  // the wait started a new hold
}

TEST_F(DebugMutex, wait_by_a_non_holder_is_refused) {
  platform_condition condition;
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 140), 0);
  struct Context {
    platform_mutex* mutex;
    platform_condition* condition;
    int result;
  } context{&mutex_, &condition, -1};
  ::testing::internal::CaptureStdout();
  // The refusal has to come before any waiting. Nobody signals this condition, so a wait that went
  // ahead would block the other thread and the join with it.
  on_other_thread(
      [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        c->result = debug_pthread_cond_wait(c->condition, c->mutex, kFile, 141);
      },
      &context);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(context.result, 1);
  EXPECT_NE(printed.find(":141 - cond_wait mutex unlock by non-holder 0x"), std::string::npos);
  EXPECT_EQ(state().hold_depth, 1u);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 142), 0);
}

TEST_F(DebugMutex, query_and_assert_count_follow_the_hold_count) {
  // The second argument is the hold count the caller expects: 0 before the lock and 1 after it.
  debug_pthread_mutex_assert_count(&mutex_, 0, kFile, 150);
  ASSERT_EQ(debug_pthread_mutex_lock(&mutex_, kFile, 151), 0);
  debug_pthread_mutex_assert_count(&mutex_, 1, kFile, 152);
  EXPECT_EQ(debug_pthread_mutex_unlock(&mutex_, kFile, 153), 0);
  // Never passed to the init call, so the layer has no record of it and the query returns false.
  platform_mutex unregistered;
  debug_pthread_mutex_state ignored{};
  EXPECT_FALSE(debug_pthread_mutex_query(&unregistered, &ignored));
}

TEST_F(DebugMutex, statistics_count_registrations_and_lock_calls) {
  // The counters cover every registered mutex, the fixture's own included, so the test compares
  // differences and not absolute values.
  debug_pthread_statistics before = debug_pthread_mutex_statistics();
  platform_mutex other;
  ASSERT_EQ(debug_pthread_mutex_init(&other, "&other", kFile, 160), 0);
  ASSERT_EQ(debug_pthread_mutex_lock(&other, kFile, 161), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&other, kFile, 162), 0);
  debug_pthread_statistics during = debug_pthread_mutex_statistics();
  EXPECT_EQ(debug_pthread_mutex_destroy(&other, kFile, 163), 0);
  debug_pthread_statistics after = debug_pthread_mutex_statistics();
  EXPECT_EQ(during.active_mutexes, before.active_mutexes + 1);
  // The maximum is a high-water mark that earlier tests may have pushed up, so it can only be
  // bounded from below.
  EXPECT_GE(during.max_active_mutexes, during.active_mutexes);
  EXPECT_EQ(during.lock_calls, before.lock_calls + 1);
  EXPECT_EQ(after.active_mutexes, before.active_mutexes);
  EXPECT_GE(during.free_lockers, 1u);  // the entry of that lock call went back
}

// --- Ranks ---

class RankedMutexes : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    debug_pthread_mutex_attributes low{1}, high{2};
    ASSERT_EQ(debug_pthread_mutex_init_attr(&low_, &low, "&low", kFile, 200), 0);
    ASSERT_EQ(debug_pthread_mutex_init_attr(&high_, &high, "&high", kFile, 201), 0);
  }
  void TearDown() override {
    EXPECT_EQ(debug_pthread_mutex_destroy(&low_, kFile, 202), 0);
    EXPECT_EQ(debug_pthread_mutex_destroy(&high_, kFile, 203), 0);
  }
  platform_mutex low_, high_;
};

TEST_F(RankedMutexes, rising_order_relocking_and_trylock_pass) {
  ASSERT_EQ(debug_pthread_mutex_lock(&low_, kFile, 210), 0);
  ASSERT_EQ(debug_pthread_mutex_lock(&high_, kFile, 211), 0);
  ASSERT_EQ(debug_pthread_mutex_lock(&low_, kFile, 212), 0);  // already held: fine
  EXPECT_EQ(debug_pthread_mutex_unlock(&low_, kFile, 213), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&high_, kFile, 214), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&low_, kFile, 215), 0);
  // A trylock cannot deadlock, so it may go against the order.
  ASSERT_EQ(debug_pthread_mutex_lock(&high_, kFile, 216), 0);
  ASSERT_EQ(debug_pthread_mutex_trylock(&low_, kFile, 217), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&low_, kFile, 218), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&high_, kFile, 219), 0);
  // Once released, the high mutex no longer constrains the thread.
  ASSERT_EQ(debug_pthread_mutex_lock(&low_, kFile, 220), 0);
  EXPECT_EQ(debug_pthread_mutex_unlock(&low_, kFile, 221), 0);
}

TEST_F(RankedMutexes, locking_against_the_order_exits_1) {
  // The threadsafe style starts the test program afresh for the child instead of just forking, so
  // the child does not inherit a process whose other threads have vanished.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        debug_pthread_mutex_lock(&high_, kFile, 230);
        debug_pthread_mutex_lock(&low_, kFile, 231);
      },
      ::testing::ExitedWithCode(1),
      "^tests/shared/misc/locker.cpp:231 - mutex \"&low\" \\(rank 1\\) locked while holding "
      "\"&high\" \\(rank 2\\)\n$");
}

}  // namespace
