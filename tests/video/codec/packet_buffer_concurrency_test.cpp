// Tests of the video packet buffer pool: growth by whole blocks up to three, failure
// counting, shrinking on a 256th release, the fatal start without memory, and threads taking
// and releasing buffers at once (this file also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "tests/support/media_fatal.h"
#include "platform/semaphore.h"
#include "video/codec/h263_encoder.h"
#include "video/codec/packet_buffer.h"
#include "video/vutil/surface.h"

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

namespace {

// The H.263 encoder marks the stages of a picture in its thread's trace ring.
struct traced_encode {
  int32_t result = -1;
  platform_semaphore done{0};
};

void encode_one_picture(void* raw) {
  auto* run = static_cast<traced_encode*>(raw);
  h263_create_words words{};
  words.width = 176;
  words.height = 144;
  words.reference_slots = 1;
  words.core_word = 132;
  words.bitstream_bytes = 65536;
  words.packetiser_variant = 1;
  h263_encoder* e = h263_encoder_create(&words, 0);
  if (e) {
    std::vector<uint8_t> frame(176 * 144 * 3 / 2, 90);
    surface input{};
    surface_init_i420(176, 144, &input, frame.data());
    h263_enc_set_input(e, &input);
    run->result = h263_encode_picture(e);
    h263_encoder_destroy(e);
  }
  run->done.post();
}

TEST(H263EncoderTrace, StagesOfAPictureAreWrittenInOrder) {
  dbg_buffer* ring = dbg_buffer_create(64);
  ASSERT_NE(ring, nullptr);
  traced_encode run;
  os_thread_create("h263enc", encode_one_picture, &run, 0, 0, ring);
  run.done.wait();
  ASSERT_EQ(run.result, 0);
  std::vector<dbg_line> lines(80);
  const int n = dbg_buffer_dump_lines(ring, lines.data(), int(lines.size()));
  std::string all;
  for (int i = 0; i < n; ++i) all += std::string(lines[size_t(i)].text) + "\n";
  size_t at = 0;
  for (const char* label : {"263e#0", "263e#1 ", "263e#15", "263e#2 ", "263e#3 ", "263e#4 ", "263e#5 "}) {
    const size_t found = all.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << "\n" << all;
    at = found + 1;
  }
}

}  // namespace
