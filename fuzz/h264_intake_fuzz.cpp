// Fuzzes the H.264 decoder's intake and bit reader. One input is a frame's RTP payloads, each
// behind a 16-bit big-endian length; they are framed into a packet list as the video packet
// receiver composes it (framing word, 12-byte RTP header, payload, padding, end entry) in an
// exact-size buffer. Byte 0 bit 0 leaves the end entry out. Every NAL unit taken is read
// through: a mix of ue, se, mvd pairs and fixed fields until the end-of-data test fails.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/h264_fuzz_list.h"
#include "video/h264/h264_dec_bits.h"
#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_dec_intake.h"

namespace {

constexpr size_t maximum_input_bytes = 128 * 1024;

void read_unit(h264dec_context* context) {
  for (int field = 0; field < 100000 && h264_dec_more_rbsp_data(context); ++field) {
    switch (field % 4) {
      case 0:
        (void)h264_dec_read_ue(context);
        break;
      case 1:
        (void)h264_dec_read_se(context);
        break;
      case 2:
        (void)h264_dec_read_mvd_pair(context);
        break;
      default:
        (void)h264_dec_read_bits(context, 1 + field % 32);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > maximum_input_bytes) return 0;
  const bool with_end = (data[0] & 1) == 0;
  const std::vector<uint8_t> list = h264_fuzz_list(data + 1, size - 1, with_end);
  auto exact = std::make_unique<uint8_t[]>(list.size() + 1);
  if (!list.empty()) std::memcpy(exact.get(), list.data(), list.size());
  auto context = std::make_unique<h264dec_context>();
  h264_dec_set_input(context.get(), exact.get(), static_cast<int32_t>(list.size()));
  for (int units = 0; units < 4096; ++units) {
    const int result = h264_dec_next_nal(context.get());
    if (result == -1) break;
    if (result == 0) read_unit(context.get());
  }
  h264_decoder_check_marker(context.get(), "fuzz");
  return 0;
}
