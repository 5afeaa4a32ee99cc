// Fuzzes the klav.conf reader with the writer as its oracle: whatever bytes the file holds,
// the record read from them keeps its texts terminated and its numbers in their ranges, and
// written and read again it is the same record (and the same text).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/klav_config.h"

namespace {

bool terminated(const char* field, size_t bytes) { return std::memchr(field, '\0', bytes) != nullptr; }

bool in_range(int64_t value, int64_t lowest, int64_t highest) {
  return value == 0 || (value >= lowest && value <= highest);
}

bool usable(const config_settings& s) {
  return terminated(s.display_name, sizeof s.display_name) &&
         terminated(s.video_input, sizeof s.video_input) &&
         terminated(s.audio_input, sizeof s.audio_input) &&
         terminated(s.trace_logs, sizeof s.trace_logs) && in_range(s.bitrate_tx, 1, INT32_MAX) &&
         in_range(s.bitrate_rx, 1, INT32_MAX) && in_range(s.num_connections, 1, 10) &&
         in_range(s.udp_port, 1, 65535) &&
         in_range(s.max_resolution, 1, config_max_resolution_limit) &&
         in_range(s.max_rx_resolution, 1, config_max_rx_resolution_limit) &&
         s.codec < config_codec_count && s.register_protocol <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::unique_ptr<char[]> bytes(new char[size]);  // exact size: a read past it is seen
  if (size > 0) std::memcpy(bytes.get(), data, size);
  config_settings first;
  config_settings_init(&first);
  config_read_text(&first, std::string_view(bytes.get(), size));
  if (!usable(first)) std::abort();
  const std::string written = config_write_text(&first);
  config_settings second;
  config_settings_init(&second);
  config_read_text(&second, written);
  if (!config_settings_equal(first, second)) std::abort();
  if (config_write_text(&second) != written) std::abort();
  return 0;
}
