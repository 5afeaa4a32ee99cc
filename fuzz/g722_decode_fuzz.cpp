// Fuzzes the G.722 decoder with any code words. One input:
//   byte 0      bit 0 the mode (0 or 1); bits 1-7 the first chunk's length
//   then 16-bit code words (any value, high bits included), decoded in chunks whose lengths
//   come from the low byte of the word before each chunk
// The output area is exactly twice the chunk, so a write past it is caught by the sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/g722.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > maximum_input_bytes) return 0;
  const int32_t mode = data[0] & 1;
  std::vector<int16_t> codes((size - 1) / 2);
  if (!codes.empty()) std::memcpy(codes.data(), data + 1, codes.size() * 2);
  g722_decoder_state state;
  g722_decoder_reset(&state);
  size_t offset = 0;
  size_t chunk = data[0] >> 1;
  while (offset < codes.size()) {
    chunk = std::min(chunk, codes.size() - offset);
    std::vector<int16_t> samples(chunk * 2);
    const int32_t count = g722_decode(codes.data() + offset, samples.data(), mode,
                                      static_cast<int32_t>(chunk), &state);
    if (count != static_cast<int32_t>(chunk * 2)) __builtin_trap();
    offset += chunk;
    chunk = offset > 0 ? (static_cast<uint16_t>(codes[offset - 1]) & 0xff) + 1 : 1;
  }
  return 0;
}
