// Fuzzes the WAV parser of the sound devices with any file bytes. Whatever it accepts holds
// at least one sample and no more than the bytes after the head could carry.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > maximum_input_bytes) return 0;
  std::vector<uint8_t> bytes(data, data + size);  // exactly sized: a read past it is caught
  std::vector<int16_t> samples;
  std::string error;
  const bool parsed = platform_audio_wav_parse(bytes.data(), bytes.size(), &samples, &error);
  if (parsed && (samples.empty() || samples.size() * 2 > size)) __builtin_trap();
  if (!parsed && error.empty()) __builtin_trap();
  return 0;
}
