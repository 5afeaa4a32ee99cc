// dtmf_scan: runs the DTMF detector over 16 kHz mono 16-bit little-endian samples, as an
// audio decoder does on its output, and prints the events.
//   dtmf_scan IN.raw
// Every whole 160-sample tick (0, 1, ...) goes through dtmf_detect and dtmf_debounce; each
// event prints {"tick":t,"key":"5","kind":256,"count":n,"ms":d} (kind 256 start, 512 end).
// A trailing part tick is ignored. Exit status 0, 2 for bad arguments, 1 when the file cannot
// be read.
#include <cstdint>
#include <cstdio>

#include "audio/dtmf_detect.h"
#include "media/base/tick_buffer.h"

namespace {

constexpr int tick_samples = 160;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dtmf_scan IN.raw\n");
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "dtmf_scan: cannot read %s\n", argv[1]);
    return 1;
  }
  dtmf_detector detector;
  dtmf_detector_hook hook{0, nullptr};
  dtmf_detector_init(&detector, &hook);
  alignas(16) static uint8_t scratch[dtmf_detector_scratch_bytes];
  uint8_t bytes[2 * tick_samples];
  int16_t samples[tick_samples];
  tick_record tick{{nullptr, nullptr}, {samples, nullptr}, 1};
  long index = 0;
  while (std::fread(bytes, 1, sizeof bytes, in) == sizeof bytes) {
    for (int i = 0; i < tick_samples; ++i)
      samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    const char key = dtmf_detect(&detector, &tick, scratch, sizeof scratch);
    dtmf_event event{};
    if (dtmf_debounce(&detector, key, &event) != 0)
      std::printf("{\"tick\":%ld,\"key\":\"%c\",\"kind\":%d,\"count\":%d,\"ms\":%d}\n", index,
                  event.key, static_cast<int>(event.kind), static_cast<int>(event.tone_count),
                  static_cast<int>(event.duration_ms));
    ++index;
  }
  std::fclose(in);
  return 0;
}
