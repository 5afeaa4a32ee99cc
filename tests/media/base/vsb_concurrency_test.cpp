// Threads sharing a vsb with its mutex: runs never overlap, also while a thread holds the
// pool across two allocations with vsb_lock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "media/base/vsb.h"

namespace {

// Four threads fill their runs with their own number, yield, and read them back. If two runs
// overlapped, one thread would find another's number and count the wrong bytes.
TEST(VsbConcurrency, runs_have_one_owner_at_a_time) {
  constexpr int kBlocks = 256;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  size_t header_bytes = 0;
  size_t data_bytes = 0;
  vsb_memreq(7, kBlocks, &header_bytes, &data_bytes);
  void* header = std::aligned_alloc(128, header_bytes);
  void* data = std::aligned_alloc(128, data_bytes);
  vsb* pool = vsb_create(7, kBlocks, header, data, true, false, false);

  // Threads write to their own element and the totals are read after the joins, so the vector
  // needs no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Sizes range from 1 to 4000 and differ between threads: round 0 of thread 1 gives 1 +
        // 104729 % 4000 = 730.
        size_t size = 1 + static_cast<size_t>((round * 7919 + t * 104729) % 4000);
        vsb_lock(pool, 1);
        auto* first = static_cast<unsigned char*>(vsb_alloc(pool, size));
        auto* second = static_cast<unsigned char*>(vsb_alloc(pool, 128));
        vsb_lock(pool, 0);
        // An allocation may return null when the pool is short, which is not counted as a failure.
        if (first) std::memset(first, t + 1, size);
        if (second) std::memset(second, t + 1, 128);
        std::this_thread::yield();
        if (first)
          for (size_t i = 0; i < size; ++i) failures[t] += first[i] != t + 1;
        if (second)
          for (size_t i = 0; i < 128; ++i) failures[t] += second[i] != t + 1;
        vsb_free(pool, first);
        vsb_free(pool, second);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  vsb_statistics figures{};
  vsb_stats(pool, &figures);
  // With everything freed, the space must have joined into one run again.
  EXPECT_EQ(figures.run_counts, 1u);
  // The pool lives in the two blocks, so it is destroyed before they are freed.
  vsb_destroy(pool);
  std::free(header);
  std::free(data);
}

}  // namespace
