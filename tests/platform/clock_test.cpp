#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/mutex.h"
#include "platform/semaphore.h"

namespace {

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { platform_clock_use_manual(1000, 1'700'000'000'000); }
  void TearDown() override { platform_clock_use_real(); }
};

TEST_F(ManualClock, moves_only_when_advanced) {
  EXPECT_EQ(platform_clock_ms(), 1000u);
  EXPECT_EQ(platform_clock_us(), 1'000'000u);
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

TEST(Semaphore, maximum_refuses_extra_posts) {
  platform_semaphore semaphore(0, 2);
  EXPECT_EQ(semaphore.post(), platform_semaphore_post_result::posted);
  EXPECT_EQ(semaphore.post(), platform_semaphore_post_result::posted);
  EXPECT_EQ(semaphore.post(), platform_semaphore_post_result::at_maximum);
  EXPECT_EQ(semaphore.count(), 2u);
  EXPECT_TRUE(semaphore.try_wait());
  EXPECT_TRUE(semaphore.try_wait());
  EXPECT_FALSE(semaphore.try_wait());
}

TEST(Mutex, is_recursive) {
  platform_mutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
  mutex.unlock();
}

}  // namespace
