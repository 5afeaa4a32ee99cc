// Fuzzes the audio decoder's feed: arbitrary packets come out of a scripted jitter buffer and
// go through the RTP parse, the padding and comfort-noise rules and the codec chunks into the
// product's codec and playout buffer. One input:
//   byte 0   bits 0-1 codec (mu-law, A-law, G.722.1 at 24000), bit 2 feeds with a skip
//   then packets, each a 16-bit big-endian length (taken modulo 2002) and its bytes (the
//   rest of the input when it is shorter)
// Every packet is fed, then one tick is read out; nothing may read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "audio/as_packet_buf.h"
#include "audio/dtmf_detect.h"
#include "audio/vad_agc.h"
#include "media/engine/as_decoder.h"
#include "media/engine/astream.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;
constexpr uint32_t codec_choices[] = {0x2, 0x1, 0x103008, 0x2};

std::deque<std::vector<uint8_t>> queued;

int32_t f_memreq(const as_packet_buf_create_params*, int32_t* bytes) {
  *bytes = static_cast<int32_t>(sizeof(as_packet_buf));
  return *bytes;
}
as_packet_buf* f_create(const as_packet_buf_create_params*, as_packet_buf* memory) {
  return memory;
}
void f_buffer(as_packet_buf*) {}
int32_t f_control(as_packet_buf*, const int32_t* words) {
  return words[0];
}
void f_add(as_packet_buf*, const uint8_t*, int32_t, uint32_t, int32_t* status, int) {
  *status = 0;
}
int32_t f_extract(as_packet_buf*, uint8_t* out, int32_t size, int32_t* length, int32_t) {
  *length = 0;
  if (queued.empty()) return 1;
  const std::vector<uint8_t> packet = std::move(queued.front());
  queued.pop_front();
  if (static_cast<int32_t>(packet.size()) > size) return 1;
  if (!packet.empty()) std::memcpy(out, packet.data(), packet.size());
  *length = static_cast<int32_t>(packet.size());
  return 1;
}
void f_stats(as_packet_buf*, as_packet_buf_stats* stats, int) {
  *stats = {};
}
int32_t f_status(as_packet_buf*) {
  return 0;
}
const char* f_name(int32_t) {
  return "";
}
int32_t f_zero(as_packet_buf*) {
  return 0;
}
int32_t f_ahead(as_packet_buf*, int32_t) {
  return 0;
}
void f_count(as_packet_buf*, int32_t) {}

const as_decoder_services fuzz_services = {
    f_memreq, f_create, f_buffer, f_buffer,  f_buffer, f_buffer,  f_control,
    f_add,    f_extract, f_stats, f_status,  f_name,   f_zero,    f_zero,
    f_ahead,  f_zero,   f_zero,   f_zero,    f_count,  f_count,   dtmf_detector_init,
    dtmf_detect, dtmf_debounce, vad_agc_init, vad_agc_process, vad_agc_control,
};

void start_engine() {
  static bool started = false;
  if (started) return;
  started = true;
  as_set_thread_mode_for_tests(as_thread_mode::stepped);
  as_init();
  as_set_trace_level(5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > maximum_input_bytes) return 0;
  start_engine();
  as_decoder_set_services_for_tests(&fuzz_services);
  as_decoder* decoder = as_decoder_create(0x55, codec_choices[data[0] & 3], 0);
  const int32_t skip = (data[0] & 4) ? 1 : 0;
  size_t at = 1;
  while (at < size) {
    size_t length = 0;
    if (at + 2 <= size) {
      length = (size_t{data[at]} << 8 | data[at + 1]) % 2002;
      at += 2;
    } else {
      at = size;
    }
    length = std::min(length, size - at);
    queued.emplace_back(data + at, data + at + length);
    at += length;
    as_decoder_feed_for_tests(decoder, 0, skip);
  }
  queued.clear();
  (void)as_decoder_destroy(decoder);
  as_decoder_set_services_for_tests(nullptr);
  return 0;
}
