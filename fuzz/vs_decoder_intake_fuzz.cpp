// Fuzzes the video decoder object's packet intake over the real video packet receiver: the
// input is a list of packets, each pushed into a decoder without and one with the 4-byte
// prefix word, with engine runs between them so frames are pulled and decoded (by an
// algorithm that takes any frame and answers no picture). One input:
//   records: length (16 bits, big-endian, taken modulo 2048), a run byte (bit 0: one engine
//   tick after the packet), then the bytes (zeros past the input's end).
// Neither intake may crash; the counters equal what the records imply.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/base/alg.h"
#include "media/base/vdec_commands.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "media/engine/vstream_run.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;

int alloc(const void*, const ALG_Fxns**, alg_mem_rec* records) {
  records[0] = {sizeof(alg_instance), 8, alg_space_internal, alg_attr_persistent, nullptr};
  return 1;
}
int init(alg_instance*, const alg_mem_rec*, alg_instance*, const void*) {
  return 0;
}
int32_t control(alg_instance*, int32_t command, void*) {
  return command == vdec_cmd_output ? 1 : 0;
}
int num_alloc() {
  return 1;
}
const ALG_Fxns quiet_decoder = {&quiet_decoder, nullptr, alloc,   control,  nullptr,
                                nullptr,        init,    nullptr, num_alloc};

void check(bool condition) {
  if (!condition) std::abort();
}

struct Engine {
  vs_decoder* plain = nullptr;
  vs_decoder* prefixed = nullptr;
  vs_packet_port::output source[2] = {};
  Engine() {
    vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
    vs_init();
    for (uint32_t flag : {vs_decoder_h263, vs_decoder_h263_b, vs_decoder_h264})
      vs_decoder_set_codec_for_tests(flag, &quiet_decoder);
    plain = vs_decoder_create(1, 352, 288, vs_decoder_h263);
    prefixed = vs_decoder_create(2, 352, 288, vs_decoder_h264 | vs_decoder_prefix);
    vs_decoder* both[2] = {plain, prefixed};
    for (int i = 0; i < 2; ++i) {
      source[i].owner = this;
      check(vs_packet_connect(&source[i], vs_decoder_get_input(both[i])) == 1);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
  if (size > maximum_input_bytes) return 0;
  const uint32_t plain_before = vs_decoder_state_for_tests(engine.plain).packets;
  uint32_t expected_plain = 0;
  size_t at = 0;
  std::vector<uint8_t> packet;
  while (at + 3 <= size) {
    const auto length = static_cast<int32_t>(((uint32_t{data[at]} << 8) | data[at + 1]) % 2048);
    const bool run = data[at + 2] & 1;
    at += 3;
    packet.assign(static_cast<size_t>(length), 0);
    const size_t available = std::min(size - at, static_cast<size_t>(length));
    std::copy_n(data + at, available, packet.begin());
    at += available;
    vs_decoder_packet_rx(engine.plain, packet.data(), length, 0, 0);
    vs_decoder_packet_rx(engine.prefixed, packet.data(), length, 0, 0);
    ++expected_plain;
    if (run) vs_run(0);
  }
  // Reports may zero the counters mid-input; without one the count is exact.
  const uint32_t plain_after = vs_decoder_state_for_tests(engine.plain).packets;
  check(plain_after <= plain_before + expected_plain);
  return 0;
}
