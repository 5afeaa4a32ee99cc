// Fuzzes the sample-rate converter's checked entry with any rates, block sizes and capacities.
// One input:
//   byte 0, 1   input and output rate indices into `rates` (the six supported and two others)
//   byte 2, 3   maximum block (little-endian, below 2048)
//   then blocks, each n (2 bytes, signed) and capacity (2 bytes, signed) followed by up to n
//   samples (missing ones read as 0)
// Input and output areas are exactly n and capacity samples, so a kernel that overruns either
// is caught by the sanitizer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "audio/resampler.h"

namespace {

constexpr int32_t rates[] = {8000, 16000, 32000, 44100, 48000, 96000, 22050, 0};
constexpr size_t maximum_input_bytes = 64 * 1024;

int16_t read16(const uint8_t* data) {
  return static_cast<int16_t>(data[0] | (data[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > maximum_input_bytes) return 0;
  constexpr size_t rate_count = sizeof(rates) / sizeof(rates[0]);
  const resampler_params params = {rates[data[0] % rate_count], rates[data[1] % rate_count],
                                   (data[2] | (data[3] << 8)) % 2048, 1};
  alg_mem_rec records[resampler_record_count];
  resampler_get_info(&params, records);
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (alg_mem_rec& record : records) {
    blocks.emplace_back(new uint8_t[record.size]);
    record.base = blocks.back().get();
  }
  resampler* converter = resampler_create(&params, records);
  size_t offset = 4;
  while (offset + 4 <= size) {
    const int32_t n = read16(data + offset);
    const int32_t capacity = read16(data + offset + 2);
    offset += 4;
    std::vector<int16_t> input(static_cast<size_t>(n > 0 ? n : 0));
    const size_t available = std::min(input.size() * 2, size - offset);
    if (available > 0) std::memcpy(input.data(), data + offset, available);
    offset += available;
    std::vector<int16_t> output(static_cast<size_t>(capacity > 0 ? capacity : 0));
    const int32_t count =
        as_alg_resampler_resample(converter, input.data(), n, output.data(), capacity);
    if (count < 0 || count > (capacity > 0 ? capacity : 0)) __builtin_trap();
  }
  return 0;
}
