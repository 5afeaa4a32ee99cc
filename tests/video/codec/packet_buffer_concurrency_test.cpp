// Tests of the video packet buffer pool: growth by whole blocks up to three, failure
// counting, shrinking on a 256th release, the fatal start without memory, and threads taking
// and releasing buffers at once (this file also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "media/engine/mmgr.h"
#include "media/engine/vs_mem.h"
#include "tests/support/media_fatal.h"
#include "video/codec/packet_buffer.h"

namespace {

constexpr int kPoolBuffers = packet_buffer_blocks_max * int(packet_buffer_block_buffers);

TEST(PacketBuffer, GrowsByBlocksFailsAtTheLimitAndShrinksOnA256thRelease) {
  packet_buffer_module_init();
  packet_buffer_module_init();  // once per process: changes nothing
  ASSERT_EQ(packet_buffer_get_stats().blocks, 1);
  std::vector<uint8_t*> taken;
  for (int i = 0; i < kPoolBuffers; ++i) {
    uint8_t* buffer = vpacket_packetbuffer();
    ASSERT_NE(buffer, nullptr) << i;
    std::memset(buffer, 0xA5, packet_buffer_bytes);  // the whole buffer is ours (ASan)
    taken.push_back(buffer);
    if (i == 255) EXPECT_EQ(packet_buffer_get_stats().blocks, 1);
    if (i == 256) {  // the 257th outstanding buffer: a second block
      EXPECT_EQ(packet_buffer_get_stats().blocks, 2);
      EXPECT_EQ(packet_buffer_block_of(buffer), 1);
    }
  }
  EXPECT_EQ(packet_buffer_get_stats().blocks, 3);
  const packet_buffer_stats before = packet_buffer_get_stats();
  EXPECT_EQ(vpacket_packetbuffer(), nullptr);  // the 769th request
  const packet_buffer_stats after = packet_buffer_get_stats();
  EXPECT_EQ(after.failed, before.failed + 1);
  EXPECT_EQ(after.requested, before.requested + 1);
  EXPECT_EQ(packet_buffer_block_of(&after), -1);

  // Give the newest block's buffers back first, then the others. A block goes only on a
  // 256th release that finds the newest block wholly free; the first block never goes.
  std::vector<int> outstanding = {256, 256, 256};
  int blocks = 3;
  int shrinks = 0;
  for (int block = 2; block >= 0; --block) {
    for (uint8_t* buffer : taken) {
      if (packet_buffer_block_of(buffer) != block) continue;
      vpacket_packetbuffer_release(buffer);
      --outstanding[block];
      const packet_buffer_stats now = packet_buffer_get_stats();
      if (now.released % 256 == 0 && blocks > 1 && outstanding[blocks - 1] == 0) {
        --blocks;
        ++shrinks;
      }
      ASSERT_EQ(now.blocks, blocks) << "after release " << now.released;
    }
  }
  EXPECT_EQ(shrinks, 2);
  EXPECT_EQ(packet_buffer_get_stats().blocks, 1);
  vpacket_packetbuffer_release(nullptr);
  uint8_t outside[16];
  vpacket_packetbuffer_release(outside);  // of no block: ignored
}

void* refuse(size_t) {
  return nullptr;
}

TEST(PacketBufferDeathTest, FirstBlockWithoutMemoryStopsTheProcess) {
  EXPECT_MEDIA_FATAL(
      {
        static mmgr_fxns table = *get_default_mmgr();
        table.alloc = refuse;
        vs_mem_set_allocator(&table);
        (void)vpacket_packetbuffer();
      },
      "Malloc failed in packetbuffer_init");
}

TEST(PacketBufferConcurrency, BuffersHaveOneOwnerAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t*> mine;
      for (int round = 0; round < kRounds; ++round) {
        // Hold up to 300 buffers each, so that the pool grows and shrinks under the threads.
        if (mine.size() < 300 && (round / 500) % 2 == 0) {
          if (uint8_t* buffer = vpacket_packetbuffer()) {
            std::memset(buffer, t + 1, 64);
            mine.push_back(buffer);
          }
        } else if (!mine.empty()) {
          uint8_t* buffer = mine.back();
          mine.pop_back();
          for (int i = 0; i < 64; ++i) failures[t] += buffer[i] != t + 1;
          vpacket_packetbuffer_release(buffer);
        }
      }
      for (uint8_t* buffer : mine) vpacket_packetbuffer_release(buffer);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  const packet_buffer_stats stats = packet_buffer_get_stats();
  EXPECT_EQ(stats.free_buffers, uint32_t(stats.blocks) * packet_buffer_block_buffers);
}

}  // namespace
