// The media clocks read, started and resynchronised from many threads at once. Under
// ThreadSanitizer a plain write of the origin or of the 90 kHz offset shows up as a race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "media/base/media_clock.h"
#include "platform/clock.h"

namespace {

constexpr int kThreads = 8;

// Lets all threads go at once.
class StartLine {
 public:
  void arrive_and_wait() {
    waiting_.fetch_add(1);
    while (!open_.load()) std::this_thread::yield();
  }
  void open_when(int count) {
    while (waiting_.load() < count) std::this_thread::yield();
    open_.store(true);
  }

 private:
  std::atomic<int> waiting_{0};
  std::atomic<bool> open_{false};
};

// regression: two first calls raced on the clock origin. The manual clock moves on while the
// threads race, so threads that each took an origin of their own would disagree.
TEST(MediaClockRace, first_calls_on_many_threads_share_one_origin) {
  platform_clock_use_manual(1'000);
  clock_origin_restart_for_tests();
  StartLine start;
  std::atomic<bool> racing{true};
  std::thread mover([&] {
    while (racing.load()) platform_clock_advance_us(1);
  });
  struct Reading {
    uint64_t before, elapsed, after;  // counter, clock, counter
  };
  std::vector<Reading> readings(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Reading& r = readings[i];
      r.before = perf_counter_now();
      r.elapsed = clock_us_now();
      r.after = perf_counter_now();
    });
  }
  start.open_when(kThreads);
  for (auto& thread : threads) thread.join();
  racing.store(false);
  mover.join();

  // The origin that stayed, read with the clock frozen.
  uint64_t origin = perf_counter_now() - clock_us_now();
  // A thread that measured from that origin read the counter between its two readings.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_LE(readings[i].before - readings[i].elapsed, origin) << "thread " << i;
    EXPECT_GE(readings[i].after - readings[i].elapsed, origin) << "thread " << i;
  }
  platform_clock_use_real();
  clock_origin_restart_for_tests();
}

// The offset is written by resyncs while other threads read the clock: every reading is either
// the raw count under the old offset or the reference under the new one.
TEST(MediaClockRace, resync_and_readers_see_whole_offsets) {
  platform_clock_use_manual(1'000);
  clock_origin_restart_for_tests();
  (void)clock_us_now();
  platform_clock_advance_ms(1'000);  // raw 90000, frozen from here
  const uint64_t raw = 90'000;
  const uint64_t references[] = {0x1'0000'0000, 0x2'0000'0000, 500};
  StartLine start;
  std::atomic<int> bad_readings{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < 20'000; ++n) {
        if (i < 2) {
          clock_90khz_resync(references[(n + i) % 3]);
        } else {
          uint64_t now = clock_90khz_now();
          bool known =
              now == raw || now == references[0] || now == references[1] || now == references[2];
          if (!known) bad_readings.fetch_add(1);
        }
      }
    });
  }
  start.open_when(kThreads);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad_readings.load(), 0);
  platform_clock_use_real();
  clock_origin_restart_for_tests();
}

}  // namespace
