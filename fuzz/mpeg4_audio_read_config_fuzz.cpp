// Fuzzes mpeg4_audio_read_config: the input is the AudioSpecificConfig. An
// accepted config must have read no more than the bytes given, and its fields
// must fit their widths.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "shared/capability_set/mpeg4_audio_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);  // exact size
  for (size_t i = 0; i < size; ++i) bytes[i] = data[i];
  uint32_t object_type = 0, frequency = 0, channels = 0;
  if (!mpeg4_audio_read_config(bytes.get(), size, &object_type, &frequency, &channels)) return 0;
  const size_t needed = (data[0] & 0x7) == 0x7 && (data[1] & 0x80) != 0 ? 5 : 2;
  if (size < needed || object_type > 31 || channels > 15 || frequency > 0xFFFFFF) std::abort();
  return 0;
}
