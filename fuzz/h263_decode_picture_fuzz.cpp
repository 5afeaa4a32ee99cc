// Fuzzes the H.263 picture decoder with untrusted bits. One input:
//   byte 0   bit 0 the SSE2 kernels instead of the plain ones
//   then one composed picture (at most 352 x 288 decodes; anything else is refused)
// A fresh decoder decodes the picture twice, so that a predicted picture meets both a missing
// reference (made black) and a real one, then reads its output picture.
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/base/vdec_commands.h"
#include "platform/cpu.h"
#include "video/codec/h263_decoder.h"
#include "video/vutil/surface.h"

namespace {
constexpr size_t maximum_input_bytes = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > maximum_input_bytes) return 0;
  const uint32_t cpu = (data[0] & 1) ? (platform_cpu_flags() & platform_cpu_sse2) : 0;
  // An exact-size copy, so that any read beyond the picture is caught.
  std::vector<uint8_t> picture(data + 1, data + size);
  h263dec_params params{};
  params.width = 352;
  params.height = 288;
  params.reference_slots = 3;
  h263_decoder* decoder = h263_decoder_create(&params, cpu);
  if (!decoder) return 0;
  for (int pass = 0; pass < 2; ++pass) {
    h263_decoder_start(decoder, picture.data(), static_cast<int32_t>(picture.size()));
    (void)h263_decode_picture(decoder);
    surface out{};
    if (h263_decoder_output(decoder, &out)) {
      volatile uint8_t sink = out.y[(out.height - 1) * out.stride + out.width - 1];
      (void)sink;
    }
  }
  h263_decoder_destroy(decoder);
  return 0;
}
