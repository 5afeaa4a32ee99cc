/*
 * Checks the platform clock and the semaphore, mutex and condition waits that take their deadlines
 * from it. The ManualClock tests freeze time at a known start and move it by hand, so a wait on
 * another thread can run out without a real delay. The RealClock tests read the running clock and
 * therefore check bounds instead of exact values. The choice of clock outlives a single test body,
 * which is why the fixture puts the real one back. Results from helper threads are read after the
 * join.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/mutex.h"
#include "platform/semaphore.h"

namespace {

class ManualClock : public ::testing::Test {
 protected:
  // Monotonic time and UTC start at unrelated values, so a test can tell which of the two has
  // moved.
  void SetUp() override { platform_clock_use_manual(1000, 1'700'000'000'000); }
  void TearDown() override { platform_clock_use_real(); }
};

TEST_F(ManualClock, moves_only_when_advanced) {
  EXPECT_EQ(platform_clock_ms(), 1000u);
  EXPECT_EQ(platform_clock_us(), 1'000'000u);
  // 1'000'000 + 1500 = 1'001'500 us, which reads as 1001 ms because the half is dropped; UTC moves
  // by the same whole millisecond.
  platform_clock_advance_us(1500);
  EXPECT_EQ(platform_clock_ms(), 1001u);
  EXPECT_EQ(platform_clock_utc_ms(), 1'700'000'000'000 + 1);
}

TEST_F(ManualClock, utc_step_leaves_monotonic_alone) {
  platform_clock_step_utc_ms(-3'600'000);
  EXPECT_EQ(platform_clock_ms(), 1000u);
  EXPECT_EQ(platform_clock_utc_ms(), 1'700'000'000'000 - 3'600'000);
}

TEST_F(ManualClock, timed_semaphore_wait_ends_when_clock_passes_deadline) {
  platform_semaphore semaphore(0);
  std::atomic<int> outcome{-1};
  // An absolute deadline: the waiter may start after the clock has moved.
  std::thread waiter([&] { outcome = semaphore.wait_until_ms(1500) ? 1 : 0; });
  // This reaches 1499, one short of the deadline; the last step makes it exactly 1500, which
  // already counts as passed. The yield merely gives the waiter a chance to block first, and the
  // outcome is the same if it has not.
  platform_clock_advance_ms(499);
  std::this_thread::yield();
  platform_clock_advance_ms(1);
  waiter.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_GE(platform_clock_ms(), 1500u);
}

TEST_F(ManualClock, timed_semaphore_wait_takes_a_post) {
  platform_semaphore semaphore(0);
  std::atomic<int> outcome{-1};
  // The clock stands still here, so the 500 ms cannot run out and the post is what ends the wait.
  // A post that comes before the wait stays in the count and is taken then.
  std::thread waiter([&] { outcome = semaphore.wait_for_ms(500) ? 1 : 0; });
  EXPECT_EQ(semaphore.post(), platform_semaphore_post_result::posted);
  waiter.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(semaphore.count(), 0u);
}

TEST_F(ManualClock, sleep_returns_after_advance) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    platform_clock_sleep_until_ms(11'000);
    woke = true;
  });
  // 1000 + 10'000 is exactly the sleeper's deadline. As that deadline is absolute, a sleeper that
  // starts after this advance returns at once instead of hanging.
  platform_clock_advance_ms(10'000);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(RealClock, monotonic_and_utc_are_plausible) {
  uint64_t first = platform_clock_us();
  uint64_t second = platform_clock_us();
  EXPECT_LE(first, second);
  EXPECT_GT(platform_clock_utc_ms(), 1'600'000'000'000);  // after 2020
}

// Deadlines far ahead (an unsigned 64-bit expiry may be anything): the time left in
// nanoseconds saturates instead of wrapping to a small value or to 0 ("already due").
TEST(RealClock, wait_slices_toward_far_deadlines_saturate) {
  const uint64_t now_ms = platform_clock_ms();
  EXPECT_EQ(platform_clock_wait_slice_ns(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(platform_clock_wait_slice_ns(now_ms + (uint64_t{1} << 62)), UINT64_MAX);
  // This many milliseconds still fits in 64 bits as microseconds but overflows as nanoseconds, so
  // the last conversion step has to saturate too.
  EXPECT_EQ(platform_clock_wait_slice_ns(UINT64_MAX / 1000), UINT64_MAX);
  const uint64_t five_seconds = platform_clock_wait_slice_ns(now_ms + 5000);
  // The lower bound leaves a second for the time that passes between the two clock readings.
  EXPECT_LE(five_seconds, 5'001'000'000u);
  EXPECT_GE(five_seconds, 4'000'000'000u);
  // A deadline already past leaves 0. The condition keeps now_ms - 1 from wrapping round to
  // UINT64_MAX, a far deadline, when the clock reads 0.
  EXPECT_EQ(platform_clock_wait_slice_ns(now_ms > 0 ? now_ms - 1 : 0), 0u);
}

// A condition wait toward such a deadline blocks until signalled: it neither times out at
// once nor returns without cause.
TEST(RealClock, condition_wait_toward_a_far_deadline_waits_for_the_signal) {
  for (uint64_t deadline : {UINT64_MAX, platform_clock_ms() + (uint64_t{1} << 62)}) {
    SCOPED_TRACE(deadline);
    platform_mutex mutex;
    platform_condition condition;
    bool waiting = false;  // under mutex
    bool signalled = false;
    int returns = 0;
    // Starts as the failing value, so the check at the end passes only if a wait really returned
    // signalled.
    platform_wait_result last = platform_wait_result::timed_out;
    std::thread waiter([&] {
      mutex.lock();
      waiting = true;
      while (!signalled) {
        last = condition.wait_until_ms(mutex, deadline);
        ++returns;
        // The cap ends a wait that keeps returning without cause, so the test fails on its count
        // instead of spinning for ever.
        if (last == platform_wait_result::timed_out || returns > 1000) break;
      }
      mutex.unlock();
    });
    for (;;) {  // the waiter gives the mutex up only inside its wait
      mutex.lock();
      // Leaves with the mutex still held: the flag is set and the signal sent before the waiter
      // can look at the flag again, so the signal cannot be lost.
      if (waiting) break;
      mutex.unlock();
      std::this_thread::yield();
    }
    signalled = true;
    condition.signal();
    mutex.unlock();
    waiter.join();
    EXPECT_EQ(last, platform_wait_result::signalled);
    EXPECT_LE(returns, 2);  // the signal, and perhaps one spurious return
  }
}

TEST(Semaphore, maximum_refuses_extra_posts) {
  platform_semaphore semaphore(0, 2);
  EXPECT_EQ(semaphore.post(), platform_semaphore_post_result::posted);
  EXPECT_EQ(semaphore.post(), platform_semaphore_post_result::posted);
  // The count is already 2. The refused post must leave it there, so exactly two of the three
  // waits below succeed.
  EXPECT_EQ(semaphore.post(), platform_semaphore_post_result::at_maximum);
  EXPECT_EQ(semaphore.count(), 2u);
  EXPECT_TRUE(semaphore.try_wait());
  EXPECT_TRUE(semaphore.try_wait());
  EXPECT_FALSE(semaphore.try_wait());
}

TEST(Mutex, is_recursive) {
  platform_mutex mutex;
  mutex.lock();
  // The same thread locks a second time, and each successful lock needs its own unlock.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
  mutex.unlock();
}

}  // namespace
