// The packet heap from several threads at once: the first allocations race to build it
// (exactly one build), then allocation and release run side by side, with the figures as
// relaxed atomics and the owner table under its own lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media/base/as_heap.h"
#include "media/base/as_object.h"
#include "media/engine/astream.h"

namespace {

TEST(AsHeapConcurrency, racing_first_allocations_build_one_heap_and_share_it) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<as_object> owners(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      std::vector<void*> held;
      for (int i = 0; i < kRounds; ++i) {
        void* block = as_packet_heap_alloc(static_cast<size_t>(100 + (i * 37 + t) % 1900));
        ASSERT_NE(block, nullptr);
        static_cast<uint8_t*>(block)[0] = static_cast<uint8_t>(t);
        held.push_back(block);
        if (held.size() > 50) {
          as_packet_heap_release(held.front());
          held.erase(held.begin());
        }
        if (i % 100 == 0) (void)as_heap_register_owner(&owners[t], i);
      }
      for (void* block : held) as_packet_heap_release(block);
      (void)as_heap_register_owner(&owners[t], -1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  as_packet_heap_figures figures = as_packet_heap_stats();
  EXPECT_EQ(figures.allocations, uint32_t{kThreads * kRounds});
  EXPECT_EQ(figures.failures, 0u);
  EXPECT_EQ(figures.frees, uint32_t{kThreads * kRounds});
  EXPECT_EQ(figures.free_blocks, as_packet_heap_blocks);
  as_heap_reset_for_tests();
}

}  // namespace
