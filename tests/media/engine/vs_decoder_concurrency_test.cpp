// The video decoder object's packet intake on two network threads, each delivering through
// an O2 receiver, while the test thread runs the engine (TSan runs this): the receiver is
// touched only under packet_rx_mutex and the intake counters are atomic, so every packet is
// counted exactly once across the reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "media/base/vdec_commands.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vs_sink.h"
#include "tests/support/fake_alg.h"
#include "tests/support/vstream_fixture.h"

namespace {

constexpr int kPacketsPerThread = 2000;
constexpr int32_t kPacketBytes = 100;

std::atomic<uint64_t> reported_packets{0};
std::atomic<uint64_t> reported_bytes{0};

// One RTP packet of the H.263 payload type, numbered by thread and index.
std::vector<uint8_t> packet(int thread, int index) {
  std::vector<uint8_t> bytes(kPacketBytes, 0);
  const auto sequence = static_cast<uint16_t>(thread * kPacketsPerThread + index);
  bytes[0] = 0x80;
  bytes[1] = 34;
  bytes[2] = static_cast<uint8_t>(sequence >> 8);
  bytes[3] = static_cast<uint8_t>(sequence);
  bytes[8 + thread] = 1;  // two SSRCs: the receiver sorts them out
  return bytes;
}

class VsDecoderRace : public VstreamStepped {};

TEST_F(VsDecoderRace, two_network_threads_deliver_while_the_engine_runs) {
  fake_alg codec;
  codec.log_calls = false;
  codec.on_control = [](fake_alg_instance*, int32_t command, void*) {
    return command == vdec_cmd_output ? 1 : 0;
  };
  vs_decoder_set_codec_for_tests(vs_decoder_h263, codec.fxns());
  vs_decoder_set_codec_for_tests(vs_decoder_h263_b, codec.fxns());
  reported_packets = 0;
  reported_bytes = 0;
  vs_set_decoder_stats_callback([](int32_t, const vs_decoder_report* report) {
    reported_packets += report->packets;
    reported_bytes += report->bytes;
  });
  vs_decoder* decoders[2] = {vs_decoder_create(1, 352, 288, vs_decoder_h263),
                             vs_decoder_create(2, 352, 288, vs_decoder_h263_b)};
  vs_receiver* receivers[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(vs_decoder_object(decoders[i])->broken, 0);
    receivers[i] = vs_receiver_create(10 + i, nullptr, nullptr);
    ASSERT_EQ(
        vs_packet_connect(vs_receiver_get_output(receivers[i]), vs_decoder_get_input(decoders[i])),
        1);
  }
  std::atomic<int> done{0};
  std::vector<std::thread> network;
  for (int t = 0; t < 2; ++t) {
    network.emplace_back([&, t] {
      for (int i = 0; i < kPacketsPerThread; ++i) {
        std::vector<uint8_t> bytes = packet(t, i);
        // Both threads feed both decoders, so each intake sees two threads at once.
        vs_receiver_deliver(receivers[i % 2], bytes.data(), kPacketBytes, 0);
      }
      ++done;
    });
  }
  while (done.load() < 2) run_ticks(1);
  for (std::thread& thread : network) thread.join();
  run_ticks(125);  // a final report of each decoder covers the rest
  EXPECT_EQ(reported_packets.load(), uint64_t{2} * kPacketsPerThread);
  EXPECT_EQ(reported_bytes.load(), uint64_t{2} * kPacketsPerThread * kPacketBytes);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(vs_packet_disconnect(vs_receiver_get_output(receivers[i]),
                                   vs_decoder_get_input(decoders[i])),
              1);
    EXPECT_EQ(vs_receiver_destroy(receivers[i]), 1);
    EXPECT_EQ(vs_decoder_destroy(decoders[i]), 1);
  }
  vs_decoder_set_codec_for_tests(vs_decoder_h263, nullptr);
  vs_decoder_set_codec_for_tests(vs_decoder_h263_b, nullptr);
  vs_set_decoder_stats_callback(nullptr);
}

}  // namespace
