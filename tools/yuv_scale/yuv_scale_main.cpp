// yuv_scale: runs the picture scaler and the RGB conversion over raw picture files, for the
// oracle tests and the benchmark inputs.
//   yuv_scale IN WxH OUT WxH [--fast 0|1] [--interlaced]
//     scales every packed I420 picture of IN (stride = width) with vutil_scale_surface and
//     appends it to OUT at the second size.
//   yuv_scale --bgra IN WxH OUT
//     converts every packed BGRA picture of IN (stride 4 x width) with rgb_to_yuv420 into
//     I420 of the same size.
// Exit status 0 when every picture was handled (an invalid surface is skipped with a
// message), 2 for bad arguments, 1 for files that cannot be read or written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "video/vutil/plane_draw.h"
#include "tools/yuv_size_arg.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: yuv_scale IN WxH OUT WxH [--fast 0|1] [--interlaced]\n"
               "       yuv_scale --bgra IN WxH OUT\n");
  return 2;
}

size_t i420_bytes(int width, int height) {
  return static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
}

// Packed I420 planes over `block`: chroma (width/2) x (height/2) with stride width/2.
void lay_out(surface* picture, int width, int height, uint8_t* block) {
  uint8_t* u = block + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  surface_init_planes(picture, width, height, block, u, v, width);
  picture->chroma_stride = static_cast<int16_t>(width / 2);
}

int convert_bgra(const char* in_path, const char* size, const char* out_path) {
  int width, height;
  if (!yuv_parse_size(size, &width, &height)) return usage();
  FILE* in = std::fopen(in_path, "rb");
  if (!in) return 1;
  FILE* out = std::fopen(out_path, "wb");
  if (!out) {
    std::fclose(in);
    return 1;
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  std::vector<uint8_t> planes(i420_bytes(width, height), 0);
  int status = 0;
  while (std::fread(pixels.data(), 1, pixels.size(), in) == pixels.size()) {
    uint8_t* y = planes.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
    rgb_to_yuv420(pixels.data(), width * 4, width, height, y, u, v, width, width / 2);
    if (std::fwrite(planes.data(), 1, planes.size(), out) != planes.size()) status = 1;
  }
  std::fclose(in);
  if (std::fclose(out) != 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--bgra") == 0)
    return convert_bgra(argv[2], argv[3], argv[4]);
  if (argc < 5) return usage();
  int source_width, source_height, destination_width, destination_height;
  if (!yuv_parse_size(argv[2], &source_width, &source_height) ||
      !yuv_parse_size(argv[4], &destination_width, &destination_height))
    return usage();
  uint32_t fast = 1;
  bool interlaced = false;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--interlaced") == 0) {
      interlaced = true;
    } else if (std::strcmp(argv[i], "--fast") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "0") == 0 || std::strcmp(argv[i + 1], "1") == 0)) {
      fast = argv[++i][0] == '1';
    } else {
      return usage();
    }
  }
  vutil_scale_set_fast(fast);
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) return 1;
  FILE* out = std::fopen(argv[3], "wb");
  if (!out) {
    std::fclose(in);
    return 1;
  }
  // The kernels read a few samples past a plane's edge within a line's slack; keep room.
  constexpr size_t kSlack = 64;
  std::vector<uint8_t> source_block(i420_bytes(source_width, source_height) + kSlack);
  std::vector<uint8_t> destination_block(i420_bytes(destination_width, destination_height) +
                                         kSlack, 0);
  size_t source_bytes = i420_bytes(source_width, source_height);
  size_t destination_bytes = i420_bytes(destination_width, destination_height);
  surface source{}, destination{};
  lay_out(&source, source_width, source_height, source_block.data());
  lay_out(&destination, destination_width, destination_height, destination_block.data());
  if (interlaced) source.flags |= SURFACE_INTERLACED;
  int status = 0;
  while (std::fread(source_block.data(), 1, source_bytes, in) == source_bytes) {
    vutil_scale_surface(&source, &destination);
    if (std::fwrite(destination_block.data(), 1, destination_bytes, out) != destination_bytes)
      status = 1;
  }
  std::fclose(in);
  if (std::fclose(out) != 0) status = 1;
  return status;
}
