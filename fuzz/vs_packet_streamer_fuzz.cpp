// Fuzzes the packet streamer over stored streams: raw H.263 bitstreams (start-code scan,
// picture cutting and RFC 2190 packetising), RMP records and H.264 RTP records. One input:
//   byte 0      format: 0 raw H.263, 1 RMP records, 2 H.264 RTP records (modulo 3)
//   then        the stored stream, in a block of exactly its size
// The streamer runs on a stepped engine for up to 200 ticks or until its stream ends; every
// packet it sends must fit the size its format allows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/engine/vs_packet_streamer.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "media/engine/vstream_run.h"

namespace {

constexpr size_t maximum_input_bytes = 512 * 1024;
constexpr int maximum_ticks = 200;
int32_t largest_packet;

void deliver(void*, const uint8_t* packet, int32_t length, uint32_t, uint32_t) {
  if (length <= 0 || length > largest_packet) abort();
  // Touch every byte, so that a packet assembled from outside its buffer is caught.
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum = uint8_t(sum + packet[i]);
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
    vs_init();
    return true;
  }();
  (void)started;
  if (size < 2 || size > maximum_input_bytes) return 0;
  const uint32_t formats[3] = {0, vs_streamer_rmp, vs_streamer_h264_rtp};
  const uint32_t format = formats[data[0] % 3];
  largest_packet = format == 0 ? vs_streamer_raw_packet_limit : vs_streamer_record_max;
  if (!vs_packet_streamer_alloc_stream(0, size - 1)) return 0;
  if (!vs_packet_streamer_write_stream(0, 0, data + 1, size - 1)) abort();
  vs_packet_streamer_record* streamer = vs_packet_streamer_create(7, 0, format);
  vs_packet_port::input input{nullptr, 0, deliver, nullptr};
  if (!vs_packet_connect(vs_packet_streamer_output(streamer), &input)) abort();
  for (int tick = 0; tick < maximum_ticks && !vs_packet_streamer_ended(streamer); ++tick) vs_run(0);
  if (!vs_packet_disconnect(vs_packet_streamer_output(streamer), &input)) abort();
  if (!vs_packet_streamer_destroy(streamer)) abort();
  return 0;
}
