// Threads sharing an fsb with its mutex: no block is ever handed to two owners at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "media/base/fsb.h"

namespace {

TEST(FsbConcurrency, blocks_have_one_owner_at_a_time) {
  constexpr uint32_t kBlockSize = 16;
  constexpr uint32_t kBlocks = 8;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  size_t header_bytes = 0;
  size_t data_bytes = 0;
  fsb_memreq(kBlockSize, kBlocks, &header_bytes, &data_bytes);
  // Rounded up to whole uint64_t elements, which gives the header 8-byte alignment; a byte
  // vector's type would not ask for that.
  std::vector<uint64_t> header((header_bytes + 7) / 8);
  std::vector<unsigned char> data(data_bytes);
  fsb* pool = fsb_create(kBlockSize, kBlocks, header.data(), data.data(), true);

  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills its block with its own number, yields to invite overlap, then counts bytes
    // that changed. A second owner would have written another number. Every thread touches only
    // its own failures element, so the counters need no lock.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto* block = static_cast<unsigned char*>(fsb_alloc(pool));
        if (!block) continue;  // all taken by the others for now
        std::memset(block, t + 1, kBlockSize);
        std::this_thread::yield();
        for (uint32_t i = 0; i < kBlockSize; ++i) failures[t] += block[i] != t + 1;
        fsb_free(pool, block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Every successful fsb_alloc was paired with an fsb_free, so after the joins no block may be
  // missing.
  EXPECT_EQ(fsb_count_free(pool), kBlocks);
  fsb_destroy(pool);
}

}  // namespace
