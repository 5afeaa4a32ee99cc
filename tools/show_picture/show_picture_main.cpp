// show_picture: shows the first frame of a Y4M file (4:2:0) the way the display path does.
//   show_picture IN.y4m --canvas OUT.bgr0   writes the converted picture as raw B, G, R, 0 bytes
//   show_picture IN.y4m --window WxH        draws it with the GDI driver into a top-level window
//                                           of that client size, prints "window 0x<id>" once it
//                                           is on the screen, and runs until SIGINT or SIGTERM
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/canvas.h"
#include "devices/display_gdi.h"
#include "platform/window.h"
#include "video/vutil/surface.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[2], "--canvas") != 0 && std::strcmp(argv[2], "--window") != 0)) {
    std::fprintf(stderr, "usage: show_picture IN.y4m (--canvas OUT.bgr0 | --window WxH)\n");
    return 2;
  }
  int32_t width = 0, height = 0;
  std::vector<uint8_t> planes;
  if (!read_first_frame(argv[1], &width, &height, &planes)) return 1;
  int32_t chroma_width = (width + 1) / 2;
  const uint8_t* y = planes.data();
  const uint8_t* u = y + size_t(width) * size_t(height);
  const uint8_t* v = u + size_t(chroma_width) * size_t((height + 1) / 2);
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
  unsigned window_width = 0, window_height = 0;
  if (std::sscanf(argv[3], "%ux%u", &window_width, &window_height) != 2 || window_width == 0 ||
      window_height == 0 || window_width > 16384 || window_height > 16384) {
    std::fprintf(stderr, "show_picture: bad window size %s\n", argv[3]);
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  platform_window* window = platform_window_create(
      platform_window_kind::top_level, nullptr,
      {0, 0, int32_t(window_width), int32_t(window_height)}, "show_picture");
  if (window == nullptr) {
    std::fprintf(stderr, "show_picture: no window\n");
    return 1;
  }
  display_gdi* gdi = display_gdi_create(int32_t(window_width), int32_t(window_height),
                                        "DISPLAY1", &window);
  if (gdi == nullptr) return 1;
  gdi->ops.draw(&gdi->ops, window, window, nullptr, image);
  std::printf("window 0x%llx\n", static_cast<unsigned long long>(platform_window_native_id(window)));
  std::fflush(stdout);
  while (!stop_requested && platform_window_alive(window)) pause();
  gdi->ops.destroy(&gdi->ops);
  platform_window_destroy(window);
  canvas_destroy(image);
  return 0;
}
