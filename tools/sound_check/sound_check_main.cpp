// tools/sound_check/sound_check_main.cpp: the sound devices from a shell.
//   sound_check --list   every device of the combined list, one line each:
//                        "<index> capture|playback <default byte> <GUID> <name>"
// The backend follows TB_SOUND / TB_PLATFORM, the generation TB_OS_GENERATION.
#include <cstdint>
#include <cstdio>
#include <string>

#include "devices/audio_device.h"
#include "devices/audio_device_lists.h"
#include "devices/dshow_camera.h"
#include "devices/vista_capture.h"
#include "tools/tool_startup.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "--list") {
    std::fprintf(stderr, "usage: sound_check --list\n");
    return 2;
  }
  static_cast<void>(tool_start(false, "sound_check"));
  audio_device_info info{};
  for (int32_t index = 0; audio_device_get_info(index, &info); ++index) {
    platform_guid guid{};
    if (!audio_device_lists_guid(index, &guid)) break;
    char text[40];
    vista_guid_format(guid, text);
    const bool capture = info.is_capture != 0;
    const int default_byte = capture ? info.is_default_capture : info.is_default_playback;
    tool_print_line(std::to_string(index) + (capture ? " capture " : " playback ") +
                    std::to_string(default_byte) + " " + text + " " + info.name);
  }
  hotplug_stop();
  return 0;
}
