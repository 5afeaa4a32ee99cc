// Fuzzes the video packet receiver with whole exchanges: packets arriving from the network
// and the decoder object's frame pulls, in any order. One input:
//   byte 0      receiver kind: 0 H.263 (RFC 2190), 1 H.263 (RFC 2429), 2 H.264
//   byte 1      bit 0 split-packet switch, bit 1 accept any payload type, bits 2-3 delay
//               mode, bits 4-7 the output size class (small sizes spoil frames)
//   then records, each starting with a byte whose top bit chooses:
//     0: a packet: length (16 bits, big-endian, at most 2100), arrival step (16 bits), bytes
//     1: a frame pull: time step (16 bits), call number (low 3 bits of the first byte)
// Times advance by the steps (90 kHz ticks), so waits, give-ups and timing all run. At the
// end the receiver is flushed and every packet buffer must be back in the pool.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "video/codec/packet_buffer.h"
#include "video/codec/rtp_video.h"
#include "video/codec/vpacket_rx.h"

namespace {

constexpr size_t maximum_input_bytes = 256 * 1024;
constexpr int maximum_records = 4096;
constexpr int32_t maximum_packet_bytes = 2100;
constexpr int32_t kinds[3] = {video_payload_h263, video_payload_h263_2429, video_payload_h264};

uint32_t read16(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 8 | bytes[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > maximum_input_bytes) return 0;
  auto memory = std::make_unique<vpacket_rx_state>();
  vpacket_rx_state* rx = vpacket_rx_create(memory.get(), kinds[data[0] % 3]);
  vpacket_rx_set_split_packets(rx, data[1] & 1);
  const uint8_t accept_any = (data[1] >> 1) & 1;
  vpacket_rx_set_delay(rx, (data[1] >> 2) & 3, 200);
  // From 40 bytes up to the decoder's full buffer.
  const int32_t output_size = (data[1] >> 4) == 15 ? vpacket_rx_frame_bytes : 40 + 300 * (data[1] >> 4);
  std::vector<uint8_t> output(static_cast<size_t>(output_size));
  int32_t now = 0;
  size_t at = 2;
  for (int record = 0; record < maximum_records && at < size; ++record) {
    const uint8_t op = data[at++];
    if (size - at < 2) break;
    const uint32_t step = read16(data + at);
    at += 2;
    if (op & 0x80) {
      now += int32_t(step) * 8;
      int32_t length = -1;
      if (vpacket_rx_get_frame(rx, output.data(), output_size, &length, now, 1 + (op & 7)) == 1) {
        if (length < 0 || length > output_size) abort();
      }
      int32_t event = 0;
      vpacket_rx_take_event(rx, &event);
      continue;
    }
    if (size - at < 2) break;
    const int32_t length = int32_t(read16(data + at) % (maximum_packet_bytes + 1));
    at += 2;
    const int32_t available = int32_t(std::min<size_t>(size - at, size_t(length)));
    // An exact-size copy, so that a read past the packet is caught.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size_t(available ? available : 1)]);
    std::memcpy(packet.get(), data + at, size_t(available));
    at += size_t(available);
    now += int32_t(step);
    vpacket_rx_add_packet(rx, packet.get(), available, now, accept_any);
    if (rx->packets_held < 0 || rx->packets_held > 225) abort();
  }
  vpacket_rx_stats stats{};
  vpacket_rx_get_stats(rx, &stats);
  vpacket_rx_flush(rx);
  const packet_buffer_stats pool = packet_buffer_get_stats();
  if (pool.free_buffers != uint32_t(pool.blocks) * packet_buffer_block_buffers) abort();
  return 0;
}
