// tools/sound_check/sound_check_main.cpp: the sound devices from a shell.
//   sound_check --list   every device of the combined list, one line each:
//                        "<index> capture|playback <default byte> <GUID> <name>"
//   sound_check --loop SECONDS --play IN --record OUT [--echo-wish off]
//                        starts the sound device layer as the application does (the lists
//                        queried first), then every 10 ms of platform clock services it,
//                        appends the capture block to OUT and puts IN's next 320 bytes (raw
//                        16-bit little-endian samples; zeros past its end) for playback, in
//                        the order of the audio thread's tick. The layer's log lines (trace
//                        threshold 0) go to stderr. With the echo-cancellation wish off,
//                        generation 5 opens without the echo canceller (as the 'x' key does).
// The backend follows TB_SOUND / TB_PLATFORM, the generation TB_OS_GENERATION.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/audio_device.h"
#include "devices/audio_device_lists.h"
#include "devices/camera_capture.h"
#include "devices/sound_layer.h"
#include "devices/voice_capture.h"
#include "media/engine/astream.h"
#include "platform/clock.h"
#include "platform/thread_priority.h"
#include "tools/tool_startup.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sound_check --list\n"
               "       sound_check --loop SECONDS --play IN --record OUT [--echo-wish off]\n");
  return 2;
}

int list_devices() {
  audio_device_info info{};
  for (int32_t index = 0; audio_device_get_info(index, &info); ++index) {
    platform_guid guid{};
    if (!audio_device_lists_guid(index, &guid)) break;
    char text[40];
    voice_guid_format(guid, text);
    const bool capture = info.is_capture != 0;
    const int default_byte = capture ? info.is_default_capture : info.is_default_playback;
    tool_print_line(std::to_string(index) + (capture ? " capture " : " playback ") +
                    std::to_string(default_byte) + " " + text + " " + info.name);
  }
  return 0;
}

std::vector<uint8_t> read_all(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path, "rb");
  if (!file) return bytes;
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return bytes;
}

int loop(int seconds, const char* play_path, const char* record_path) {
  const std::vector<uint8_t> play = read_all(play_path);
  FILE* record = std::fopen(record_path, "wb");
  if (!record) {
    std::fprintf(stderr, "sound_check: cannot write %s\n", record_path);
    return 1;
  }
  as_set_trace_level(0);
  as_set_log_callback([](int32_t, int32_t, const char* text) {
    std::lock_guard lock(tool_output_mutex);
    std::fprintf(stderr, "%s\n", text);
  });
  // As the application does before audio starts.
  audio_device_info info{};
  for (int32_t index = 0; audio_device_get_info(index, &info); ++index) {
  }
  sound_layer_init_once();
  // The loop stands for the audio engine's thread, which runs time-critical.
  static_cast<void>(platform_thread_raise_to_time_critical());
  const uint64_t start_ms = platform_clock_ms();
  const int ticks = seconds * 100;
  size_t played = 0;
  uint8_t block[audio_block_bytes];
  for (int tick = 1; tick <= ticks; ++tick) {
    platform_clock_sleep_until_ms(start_ms + static_cast<uint64_t>(tick) * 10);
    sound_service();
    audio_capture_block_get(block);
    std::fwrite(block, 1, sizeof block, record);
    for (size_t i = 0; i < sizeof block; ++i, ++played)
      block[i] = played < play.size() ? play[played] : 0;
    audio_playback_block_put(block);
  }
  std::fclose(record);
  sound_deinit();  // the rings drain and close
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--list") {
    static_cast<void>(tool_start(false, "sound_check"));
    const int result = list_devices();
    hotplug_stop();
    return result;
  }
  const bool wish_given = argc == 9 && std::string(argv[7]) == "--echo-wish";
  if (mode != "--loop" || (argc != 7 && !wish_given) || std::string(argv[3]) != "--play" ||
      std::string(argv[5]) != "--record" || (wish_given && std::string(argv[8]) != "off"))
    return usage();
  const int seconds = std::atoi(argv[2]);
  if (seconds <= 0) return usage();
  static_cast<void>(tool_start(false, "sound_check"));
  if (wish_given) sound_set_echo_cancellation_wish(false);
  const int result = loop(seconds, argv[4], argv[6]);
  hotplug_stop();
  return result;
}
