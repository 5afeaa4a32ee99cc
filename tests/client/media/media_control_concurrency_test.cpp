// Media control under threads: two network threads feed the receive entries while the main
// thread changes the layout, the rates and the mute, a quality thread steps the transmit
// picture and interval down and up as the performance monitor would, and the engine runs on
// another; then the chains come down cleanly. The work is bounded by counts; the deadline only catches a
// hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/adapt/quality_ladder.h"
#include "tests/client/media/media_control_harness.h"

namespace {

// The quality steps on media control as the product's are, with the receive side (whose
// re-advertising goes to the SIP stack) held at level 4, 30 fps.
const quality_ops kMediaQualityOps = {
    [](quality_values* v) {
      const media_tx_format format = media_read_tx_format();
      *v = {4, 1, format.camera, uint32_t(format.width), uint32_t(format.height), format.mpi,
            format.video_rate, 640, 4, false};
    },
    [](uint32_t, uint32_t) {},
    [](uint32_t width, uint32_t height) { set_tx_size(int32_t(width), int32_t(height)); },
    set_tx_mpi,
};

TEST_F(MediaControlTest, PacketEntriesLayoutRateAndMuteFromSeveralThreads) {
  add_camera();
  build_call();
  // RTP packets of no valid picture: the receive chains must take them as any far end's.
  std::vector<std::vector<uint8_t>> packets;
  for (uint16_t sequence = 0; sequence < 8; ++sequence) {
    std::vector<uint8_t> packet(200, uint8_t(sequence * 37));
    packet[0] = 0x80;
    packet[1] = 96 | (sequence == 7 ? 0x80 : 0);
    packet[2] = 0;
    packet[3] = uint8_t(sequence);
    packets.push_back(packet);
  }
  const std::vector<uint8_t> audio(72, 0x80);

  constexpr int kRounds = 200;
  std::atomic<int> fed{0};
  const auto feed = [&](bool with_audio) {
    for (int round = 0; round < kRounds; ++round) {
      for (const std::vector<uint8_t>& packet : packets) {
        video_rx_packet(packet.data(), uint32_t(packet.size()));
        content_rx_packet(packet.data(), uint32_t(packet.size()));
      }
      if (with_audio) audio_rx_packet(audio.data(), uint32_t(audio.size()));
      fed.fetch_add(1);
    }
  };
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      vs_run(0);
      as_run_tick(0);
    }
  });
  quality_set_ops_for_tests(&kMediaQualityOps);
  std::atomic<int> steps{0};
  std::thread quality([&] {
    // Down the whole ladder and back up, and again.
    for (int round = 0; round < kRounds; ++round) {
      if (round % 40 < 20)
        quality_degrade_step();
      else
        quality_improve_step();
      steps.fetch_add(1);
    }
  });
  std::thread first(feed, true), second(feed, false);
  for (int round = 0; round < kRounds; ++round) {
    next_layout();
    set_video_rate(round % 2 ? 100000 : 0);
    set_audio_mute(round % 2);
    set_video_mute(round % 3 == 0);
    set_content_rx_enabled(round % 4 < 2);
    request_video_key_frame();
  }
  first.join();
  second.join();
  quality.join();
  quality_set_ops_for_tests(nullptr);
  EXPECT_EQ(fed.load(), 2 * kRounds);
  EXPECT_EQ(steps.load(), kRounds);
  stop.store(true);
  engine.join();
  destroy_all_media();
  destroy_display();
  EXPECT_EQ(vs_object_count(), 0);
  EXPECT_EQ(as_object_count(), 0);
  EXPECT_EQ(media_read_counters(false).video_rx_packets, uint64_t(2 * kRounds) * packets.size());
}

}  // namespace
