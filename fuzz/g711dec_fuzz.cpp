// Fuzzes the G.711 decoder instance's command 1 with untrusted payloads. One input:
//   byte 0      codec flags (bits 0 and 1)
//   byte 1      maximum payload duration in ms
//   then payloads, each a length (2 bytes, below 2001) and an output capacity in samples
//   (2 bytes, below 1025) followed by up to that many payload bytes
// The instance's memory records are laid out here, without the host; the output area is
// exactly the capacity, so a write past it is caught by the sanitizer. Command 2 now and then.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/g711.h"
#include "media/base/as_codec_commands.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > maximum_input_bytes) return 0;
  g711dec_params params;
  params.codec_flags = data[0] & 3;
  params.max_payload_ms = data[1];
  params.owner = nullptr;
  alg_mem_rec records[g711dec_record_count];
  g711dec_alg_alloc(&params, nullptr, records);
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (alg_mem_rec& record : records) {
    blocks.emplace_back(new uint8_t[record.size > 0 ? record.size : 1]);
    record.base = blocks.back().get();
  }
  auto* instance = static_cast<g711dec_instance*>(records[0].base);
  instance->header.fxns = &g711dec_alg;
  g711dec_alg_init(&instance->header, records, nullptr, &params);
  size_t offset = 2;
  while (offset + 4 <= size) {
    const int32_t length = (data[offset] | (data[offset + 1] << 8)) % 2001;
    const int32_t capacity = (data[offset + 2] | (data[offset + 3] << 8)) % 1025;
    offset += 4;
    std::vector<uint8_t> payload(static_cast<size_t>(length));
    const size_t available = std::min(payload.size(), size - offset);
    if (available > 0) std::memcpy(payload.data(), data + offset, available);
    offset += available;
    std::vector<int16_t> output(static_cast<size_t>(capacity));
    as_subbands subbands{{capacity > 0 ? output.data() : nullptr, nullptr}};
    as_decode_record record;
    record.payload = payload.data();
    record.length = length;
    record.bytes_left = 0;
    record.output = &subbands;
    record.capacity_samples = capacity;
    record.samples = 0;
    record.valid = 0;
    g711dec_alg_control(&instance->header, as_codec_cmd_process, &record);
    if (record.samples < 0 || record.samples > capacity) __builtin_trap();
    if ((length & 15) == 15) {
      as_decode_stats stats;
      g711dec_alg_control(&instance->header, as_codec_cmd_stats, &stats);
    }
  }
  return 0;
}
