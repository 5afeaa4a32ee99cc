// Fuzzes the whole H.264 decoder: byte 0 picks a persistent decoder created at 352x288 or at
// 1280x720 (so that state left by one input meets the next, as on a live call); the rest is a
// sequence of frames, each a 16-bit big-endian byte count followed by that many bytes of
// length-prefixed RTP payloads, framed into one packet list and decoded as one access unit.
// At most 64 frames an input. The output record must describe a picture inside its slot.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/h264_fuzz_list.h"
#include "video/h264/h264_dec_picture.h"

namespace {

constexpr size_t maximum_input_bytes = 256 * 1024;
constexpr int maximum_frames = 64;
constexpr int32_t creation_sizes[2][2] = {{352, 288}, {1280, 720}};

h264_decoder* decoder_for(int choice) {
  static std::unique_ptr<h264_decoder> decoders[2];
  if (!decoders[choice]) {
    decoders[choice] = std::make_unique<h264_decoder>();
    h264_decoder_init(decoders[choice].get(), creation_sizes[choice][0], creation_sizes[choice][1], 0);
  }
  return decoders[choice].get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > maximum_input_bytes) return 0;
  const int choice = data[0] & 1;
  h264_decoder* decoder = decoder_for(choice);
  size_t p = 1;
  for (int frame = 0; frame < maximum_frames && p + 2 <= size; ++frame) {
    const size_t length = std::min<size_t>(size_t{data[p]} << 8 | data[p + 1], size - p - 2);
    std::vector<uint8_t> list = h264_fuzz_list(data + p + 2, length, true);
    p += 2 + length;
    const int32_t result = h264_decode_access_unit(decoder, list.data(), static_cast<int32_t>(list.size()));
    if (result < 0 || result > 1000) __builtin_trap();
    if (decoder->has_output) {
      const h264dec_output& o = decoder->output;
      if (o.width <= 0 || o.height <= 0 || o.width > creation_sizes[choice][0] * 2 ||
          o.crop_left + o.crop_right >= o.width || o.crop_top + o.crop_bottom >= o.height)
        __builtin_trap();
      // Touch the first and last samples of the picture.
      volatile uint8_t sample = o.y[0];
      sample = o.y[(o.height - 1) * o.stride + o.width - 1];
      (void)sample;
    }
  }
  return 0;
}
