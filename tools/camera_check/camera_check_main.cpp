// tools/camera_check/camera_check_main.cpp: the capture module's device side from a shell.
//   camera_check --list   each camera of the configured backend as "<n> <name> <w>x<h>"
//                         (its best format; "none" when there is none)
//   camera_check --watch  registers a video call-up (slot 0) and the two audio call-ups
//                         (slots 2 and 3), prints "ready", then "hotplug slot <s>" per call-up;
//                         SIGINT or SIGTERM stops the notifier and ends with 0.
// The backend and device root follow TB_CAMERA / TB_PLATFORM and TB_DEV_ROOT.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices/dshow_camera.h"
#include "tools/tool_startup.h"

namespace {

int listed = 0;

uint8_t print_camera(camera_cell cell, void*) {
  char name[256];
  if (!camera_get_device_name(cell, name, sizeof(name))) std::snprintf(name, sizeof(name), "?");
  int32_t width = 0, height = 0, rate = 0;
  std::string line = std::to_string(listed++) + " " + name + " ";
  if (camera_get_best_format(cell, &width, &height, &rate))
    line += std::to_string(width) + "x" + std::to_string(height);
  else
    line += "none";
  tool_print_line(line);
  com_release_and_free(cell);
  return 1;
}

void print_slot(void* slot) {
  tool_print_line("hotplug slot " + std::to_string(reinterpret_cast<intptr_t>(slot)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--list") {
    static_cast<void>(tool_start(false, "camera_check"));
    camera_enumerate_devices(print_camera, nullptr);
    return 0;
  }
  if (mode == "--watch") {
    const sigset_t stop = tool_start(false, "camera_check");
    camera_register_hotplug(print_slot, reinterpret_cast<void*>(intptr_t{0}));
    hotplug_register_callback(print_slot, reinterpret_cast<void*>(intptr_t{2}), 2);
    hotplug_register_callback(print_slot, reinterpret_cast<void*>(intptr_t{3}), 3);
    tool_print_line("ready");
    tool_wait_for_stop(stop);
    hotplug_stop();  // prints its four unregistering lines
    return 0;
  }
  std::fprintf(stderr, "usage: camera_check --list | --watch\n");
  return 2;
}
