// show_picture: shows the first frame of a Y4M file (4:2:0) the way the display path does.
//   show_picture IN.y4m --canvas OUT.bgr0   writes the converted picture as raw B, G, R, 0 bytes
//   show_picture IN.y4m --window WxH        draws it with the stretch driver into a top-level window
//                                           of that client size, prints "window 0x<id>" once it
//                                           is on the screen, and runs until SIGINT or SIGTERM
//   show_picture IN.y4m --display WxH [--aspect A]
//                                           shows it through a display window (no parent) of that
//                                           size, prints "window 0x<id>" for the main window once
//                                           painted, then a line per call-up ("mouse X Y LEFT
//                                           DOWN DOUBLE", "key CODE") until SIGINT or SIGTERM
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/canvas.h"
#include "devices/display_stretch.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "video/vutil/surface.h"
#include "video/display_layer/display_layer.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// The first frame's planes; false with a message when the file is not a 4:2:0 Y4M stream.
bool read_first_frame(const char* path, int32_t* width, int32_t* height,
                      std::vector<uint8_t>* planes) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "show_picture: cannot open %s\n", path);
    return false;
  }
  char header[256] = {};
  bool ok = std::fgets(header, sizeof header, file) != nullptr &&
            std::strncmp(header, "YUV4MPEG2 ", 10) == 0;
  *width = *height = 0;
  for (char* field = ok ? std::strtok(header + 10, " \n") : nullptr; field != nullptr;
       field = std::strtok(nullptr, " \n")) {
    if (field[0] == 'W') *width = std::atoi(field + 1);
    if (field[0] == 'H') *height = std::atoi(field + 1);
    if (field[0] == 'C' && std::strncmp(field, "C420", 4) != 0) ok = false;
  }
  ok = ok && *width > 0 && *height > 0 && *width <= 8192 && *height <= 8192;
  char frame[256] = {};
  ok = ok && std::fgets(frame, sizeof frame, file) != nullptr && std::strncmp(frame, "FRAME", 5) == 0;
  if (ok) {
    size_t chroma = size_t((*width + 1) / 2) * size_t((*height + 1) / 2);
    planes->resize(size_t(*width) * size_t(*height) + 2 * chroma);
    ok = std::fread(planes->data(), 1, planes->size(), file) == planes->size();
  }
  std::fclose(file);
  if (!ok) std::fprintf(stderr, "show_picture: %s holds no whole 4:2:0 Y4M frame\n", path);
  return ok;
}

bool parse_size(const char* text, int32_t* width, int32_t* height) {
  unsigned w = 0, h = 0;
  if (std::sscanf(text, "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 16384 || h > 16384) {
    std::fprintf(stderr, "show_picture: bad window size %s\n", text);
    return false;
  }
  *width = int32_t(w);
  *height = int32_t(h);
  return true;
}

// The call-ups print from the display's window thread.
void print_mouse(void*, int32_t x, int32_t y, int32_t left, int32_t down, int32_t double_click) {
  std::printf("mouse %d %d %d %d %d\n", x, y, left, down, double_click);
  std::fflush(stdout);
}
void print_key(void*, int32_t code) {
  std::printf("key %d\n", code);
  std::fflush(stdout);
}

int run_display(const char* size, int32_t aspect, const surface* picture) {
  int32_t width = 0, height = 0;
  if (!parse_size(size, &width, &height)) return 2;
  display_layer* display = display_layer_create(width, height, "show_picture", aspect, nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "show_picture: no display\n");
    return 1;
  }
  display_layer_set_mouse_callback(display, nullptr, print_mouse);
  display_layer_set_key_callback(display, nullptr, print_key);
  if (display_layer_show(display, picture) == 0) {
    display_layer_destroy(display);
    return 1;
  }
  // A show this soon after the window came is painted by the throttle's deferred paint: once
  // its time has passed, the window's thread going idle means the picture is on the screen.
  platform_sleep_ms(2 * display_paint_interval_ms);
  auto* window = *static_cast<platform_window**>(display_layer_window_handle(display));
  platform_window_wait_idle(window);
  std::printf("window 0x%llx\n", static_cast<unsigned long long>(platform_window_native_id(window)));
  std::fflush(stdout);
  while (!stop_requested && platform_window_exists(window) && platform_window_alive(window))
    platform_sleep_ms(20);
  display_layer_destroy(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool display_mode = (argc == 4 || argc == 6) && std::strcmp(argv[2], "--display") == 0 &&
                      (argc == 4 || std::strcmp(argv[4], "--aspect") == 0);
  if (!display_mode &&
      (argc != 4 || (std::strcmp(argv[2], "--canvas") != 0 && std::strcmp(argv[2], "--window") != 0))) {
    std::fprintf(stderr,
                 "usage: show_picture IN.y4m (--canvas OUT.bgr0 | --window WxH | --display WxH "
                 "[--aspect A])\n");
    return 2;
  }
  int32_t width = 0, height = 0;
  std::vector<uint8_t> planes;
  if (!read_first_frame(argv[1], &width, &height, &planes)) return 1;
  int32_t chroma_width = (width + 1) / 2;
  const uint8_t* y = planes.data();
  const uint8_t* u = y + size_t(width) * size_t(height);
  const uint8_t* v = u + size_t(chroma_width) * size_t((height + 1) / 2);
  if (display_mode) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    surface picture{};
    surface_init_planes(&picture, width, height, const_cast<uint8_t*>(y), const_cast<uint8_t*>(u),
                        const_cast<uint8_t*>(v), width);
    picture.chroma_stride = static_cast<int16_t>(chroma_width);
    return run_display(argv[3], argc == 6 ? std::atoi(argv[5]) : 0, &picture);
  }
  canvas* image = canvas_create(width, height);
  if (image == nullptr) return 1;
  yuv420_to_rgb32(y, u, v, width, chroma_width, width, height,
                  reinterpret_cast<uint8_t*>(image->pixels), canvas_stride(image));
  if (std::strcmp(argv[2], "--canvas") == 0) {
    FILE* out = std::fopen(argv[3], "wb");
    bool ok = out != nullptr &&
              std::fwrite(image->pixels, 4, size_t(width) * size_t(height), out) ==
                  size_t(width) * size_t(height);
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    canvas_destroy(image);
    return ok ? 0 : 1;
  }
  int32_t window_width = 0, window_height = 0;
  if (!parse_size(argv[3], &window_width, &window_height)) return 2;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  platform_window* window = platform_window_create(
      platform_window_kind::top_level, nullptr,
      {0, 0, int32_t(window_width), int32_t(window_height)}, "show_picture");
  if (window == nullptr) {
    std::fprintf(stderr, "show_picture: no window\n");
    return 1;
  }
  display_stretch* stretch = display_stretch_create(int32_t(window_width), int32_t(window_height),
                                        "DISPLAY1", &window);
  if (stretch == nullptr) return 1;
  stretch->ops.draw(&stretch->ops, window, window, nullptr, image);
  std::printf("window 0x%llx\n", static_cast<unsigned long long>(platform_window_native_id(window)));
  std::fflush(stdout);
  while (!stop_requested && platform_window_alive(window)) pause();
  stretch->ops.destroy(&stretch->ops);
  platform_window_destroy(window);
  canvas_destroy(image);
  return 0;
}
