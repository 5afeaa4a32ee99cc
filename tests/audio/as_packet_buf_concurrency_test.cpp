// The jitter buffer shared by a receiving thread and the audio engine thread: one thread adds
// a stream (with a second SSRC taking over part way) while the other extracts, queries, skips,
// adjusts and resets, partly inside as_packet_buf_lock/_unlock. The owner's notices arrive on
// whichever thread released the lock, never with it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "audio/as_packet_buf.h"
#include "media/base/as_heap.h"
#include "media/base/as_object.h"
#include "video/codec/rtp_header.h"

namespace {

std::atomic<int> quality_events{0};
std::atomic<int> ssrc_changes{0};
as_packet_buf* shared_buffer = nullptr;

void on_quality(as_packet_buf_owner*, int32_t) {
  // Re-entering the buffer here is allowed: no lock is held while notices are delivered.
  (void)as_packet_buf_seq_span(shared_buffer);
  quality_events.fetch_add(1);
}

void on_ssrc(as_packet_buf_owner*, uint32_t, uint32_t) {
  ssrc_changes.fetch_add(1);
}

TEST(AsPacketBufConcurrency, AddsRaceExtractionsQueriesAndResets) {
  static constexpr as_packet_buf_owner_ops ops{on_quality, on_ssrc};
  as_object object{};
  media_object_header_init(&object, 9, nullptr);
  as_packet_buf_owner owner{&object, &ops};
  const as_packet_buf_create_params params{&owner, 0, 0, 2};
  as_packet_buf buffer{};
  shared_buffer = &buffer;
  as_packet_buf_create(&params, &buffer);
  constexpr int kPackets = 6000;
  std::atomic<bool> adding{true};

  std::thread receiver([&] {
    std::vector<uint8_t> packet(172, 0x55);
    for (int i = 0; i < kPackets; ++i) {
      const uint32_t ssrc = i < kPackets / 2 ? 0x1111 : 0x2222;
      (void)rtp_write_header(0, ssrc, static_cast<uint32_t>(i) * 160, static_cast<uint16_t>(i), 0,
                             packet.data(), packet.size());
      int32_t out = -1;
      as_packet_buf_add(&buffer, packet.data(), static_cast<int32_t>(packet.size()),
                        static_cast<uint32_t>(i) * 160, &out, 0);
      ASSERT_EQ(out, 0);
    }
    adding.store(false);
  });

  std::vector<uint8_t> out(as_packet_buf_packet_bytes_max);
  int round = 0;
  while (adding.load() || round < 200) {
    ++round;
    int32_t length = 0;
    if (round % 3 == 0) {
      as_packet_buf_lock(&buffer);
      const int32_t offset = as_packet_buf_count_stale(&buffer);
      (void)as_packet_buf_extract(&buffer, out.data(), static_cast<int32_t>(out.size()), &length,
                                  offset);
      (void)as_packet_buf_ms_ahead(&buffer, 0);
      (void)as_packet_buf_count_pending(&buffer);
      const int held = static_cast<int>(
          std::count_if(std::begin(buffer.slots), std::end(buffer.slots),
                        [](const as_packet_buf_slot& slot) { return slot.sequence != -1; }));
      EXPECT_EQ(buffer.packets_in_buffer, held);
      if (round % 300 == 0) as_packet_buf_reset(&buffer);  // notice delivered at the unlock
      as_packet_buf_unlock(&buffer);
    } else {
      (void)as_packet_buf_extract(&buffer, out.data(), static_cast<int32_t>(out.size()), &length,
                                  0);
    }
    if (round % 7 == 0) as_packet_buf_skip(&buffer, 2);
    if (round % 11 == 0) as_yad_packet_adjust_offset(&buffer, 5);
    if (round % 13 == 0) {
      as_packet_buf_stats stats{};
      as_packet_buf_get_stats(&buffer, &stats, 0);
      (void)as_packet_buf_jitter_ms(&buffer);
      (void)as_packet_buf_take_status(&buffer);
    }
    if (round % 500 == 0) as_packet_buf_reset(&buffer);
  }
  receiver.join();
  EXPECT_EQ(ssrc_changes.load(), 1);
  EXPECT_GE(quality_events.load(), 1);
  as_packet_buf_destroy(&buffer);
  const as_packet_heap_figures figures = as_packet_heap_stats();
  EXPECT_EQ(figures.allocations, figures.frees);
  as_heap_reset_for_tests();
}

}  // namespace
