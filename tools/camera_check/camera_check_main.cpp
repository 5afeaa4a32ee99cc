// tools/camera_check/camera_check_main.cpp: the capture module's device side from a shell.
//   camera_check --list   each camera of the configured backend as "<n> <name> <w>x<h>"
//                         (its best format; "none" when there is none)
//   camera_check --watch  registers a video call-up (slot 0) and the two audio call-ups
//                         (slots 2 and 3), prints "ready", then "hotplug slot <s>" per call-up;
//                         SIGINT or SIGTERM stops the notifier and ends with 0.
//   camera_check --grab RAW --type yuy2|rgb32|yv12|i420 --size WxH [--bottom-up] --out OUT
//                         opens a headless camera offering that type, pushes the frames of RAW
//                         one by one as its samples (RGB32 top-down unless --bottom-up), takes
//                         each converted picture and appends its planes packed (Y, U, V) to
//                         OUT; 0 when every frame came out.
// The backend and device root follow TB_CAMERA / TB_PLATFORM and TB_DEV_ROOT.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/camera_capture.h"
#include "media/base/vs_mem.h"
#include "platform/camera.h"
#include "platform/settings.h"
#include "tools/tool_startup.h"
#include "tools/yuv_size_arg.h"
#include "video/vutil/surface.h"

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

struct grab_type {
  const char* name;
  const platform_guid* subtype;
  uint16_t bit_count;
  uint32_t compression;
  int bytes_per_two_pixels;
};
const grab_type grab_types[] = {
    {"yuy2", &platform_media_subtype_yuy2, 16, 0x32595559, 4},
    {"rgb32", &platform_media_subtype_rgb32, 32, 0, 8},
    {"yv12", &platform_media_subtype_yv12, 12, 0x32315659, 3},
    {"i420", &platform_media_subtype_i420, 12, 0x30323449, 3},
};

uint8_t keep_first(camera_cell cell, void* out) {
  *static_cast<camera_cell*>(out) = cell;
  return 0;
}

void append_plane(std::FILE* out, const uint8_t* plane, int stride, int width, int rows) {
  for (int row = 0; row < rows; ++row)
    std::fwrite(plane + static_cast<ptrdiff_t>(row) * stride, 1, static_cast<size_t>(width), out);
}

int grab(int argc, char** argv) {
  const char *raw = nullptr, *out_path = nullptr, *type_name = nullptr;
  int width = 0, height = 0;
  bool bottom_up = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--bottom-up") {
      bottom_up = true;
    } else if (option == "--type" && has_value) {
      type_name = argv[++i];
    } else if (option == "--out" && has_value) {
      out_path = argv[++i];
    } else if (option == "--size" && has_value) {
      if (!yuv_parse_size(argv[++i], &width, &height)) return 2;
    } else if (!raw && option.rfind("--", 0) != 0) {
      raw = argv[i];
    } else {
      return 2;
    }
  }
  const grab_type* type = nullptr;
  for (const grab_type& known : grab_types)
    if (type_name && std::strcmp(type_name, known.name) == 0) type = &known;
  if (!raw || !out_path || !type || width == 0) return 2;
  platform_settings_set(platform_setting::camera, "headless");
  const int device = camera_headless_add_device("grab", width, height, 30);
  const bool top_down = type->subtype == &platform_media_subtype_rgb32 && !bottom_up;
  const platform_media_type media = platform_media_video_type(
      *type->subtype, width, top_down ? -height : height, 333'333, type->bit_count,
      type->compression);
  camera_headless_set_capabilities(device, &media, 1);
  camera_headless_set_current_format(device, nullptr);
  camera_cell cell = nullptr;
  camera_enumerate_devices(keep_first, &cell);
  camera_object* camera = cell ? camera_open_device(width, height, 1, *cell) : nullptr;
  com_release_and_free(cell);
  std::FILE* in = std::fopen(raw, "rb");
  std::FILE* out = std::fopen(out_path, "wb");
  int result = camera && in && out ? 0 : 1;
  const size_t frame_bytes =
      static_cast<size_t>(width) * height * static_cast<size_t>(type->bytes_per_two_pixels) / 2;
  std::vector<uint8_t> frame(frame_bytes);
  while (result == 0 && std::fread(frame.data(), 1, frame.size(), in) == frame.size()) {
    surface* picture = nullptr;
    if (camera_headless_push_sample(device, frame.data(), frame.size(), nullptr))
      picture = camera_take_frame(camera);
    if (!picture) {
      result = 1;
      break;
    }
    append_plane(out, picture->y, picture->stride, picture->width, picture->height);
    append_plane(out, picture->u, picture->chroma_stride, picture->width / 2, picture->height / 2);
    append_plane(out, picture->v, picture->chroma_stride, picture->width / 2, picture->height / 2);
    vs_free(picture);
  }
  if (in) std::fclose(in);
  if (out && std::fclose(out) != 0) result = 1;
  camera_close(camera);
  return result;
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
  if (mode == "--grab") return grab(argc, argv);
  std::fprintf(stderr,
               "usage: camera_check --list | --watch | --grab RAW --type yuy2|rgb32|yv12|i420 "
               "--size WxH [--bottom-up] --out OUT\n");
  return 2;
}
