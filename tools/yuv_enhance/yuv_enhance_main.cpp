// yuv_enhance: runs the enhancement dispatcher over raw picture files, for the oracle tests.
//   yuv_enhance IN WxH OUT WxH [--threshold N] [--starter]
//     runs enh_upscale_dispatch on every packed I420 picture of IN and appends the
//     destination to OUT; prints "written" or "not written" per picture (the dispatcher's
//     result). Each plane of both pictures is its own heap block of exactly its size, so a
//     sanitizer sees any access outside a plane. --starter loads the starter tables into the
//     live tables first; --threshold calls enh_set_threshold first.
// Exit status 0 unless the arguments (2) or the files (1) are bad.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "video/vutil/enhance.h"
#include "tools/yuv_size_arg.h"
#include "video/vutil/surface.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: yuv_enhance IN WxH OUT WxH [--threshold N] [--starter]\n");
  return 2;
}

// Three exact-size planes of a packed I420 picture.
struct planes {
  int width, height;
  size_t luma, chroma;
  std::unique_ptr<uint8_t[]> y, u, v;
  surface picture{};
  planes(int w, int h)
      : width(w), height(h), luma(static_cast<size_t>(w) * h),
        chroma(static_cast<size_t>(w / 2) * (h / 2)), y(new uint8_t[luma]()),
        u(new uint8_t[chroma ? chroma : 1]()), v(new uint8_t[chroma ? chroma : 1]()) {
    surface_init_planes(&picture, w, h, y.get(), u.get(), v.get(), w);
    picture.chroma_stride = static_cast<int16_t>(w / 2);
  }
  bool read(FILE* file) {
    return std::fread(y.get(), 1, luma, file) == luma &&
           std::fread(u.get(), 1, chroma, file) == chroma &&
           std::fread(v.get(), 1, chroma, file) == chroma;
  }
  bool write(FILE* file) const {
    return std::fwrite(y.get(), 1, luma, file) == luma &&
           std::fwrite(u.get(), 1, chroma, file) == chroma &&
           std::fwrite(v.get(), 1, chroma, file) == chroma;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  int source_width, source_height, destination_width, destination_height;
  if (!yuv_parse_size(argv[2], &source_width, &source_height) ||
      !yuv_parse_size(argv[4], &destination_width, &destination_height))
    return usage();
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--starter") == 0) {
      enh_fill_starter_all();
    } else if (std::strcmp(argv[i], "--threshold") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0') return usage();
      enh_set_threshold(static_cast<int32_t>(value));
    } else {
      return usage();
    }
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) return 1;
  FILE* out = std::fopen(argv[3], "wb");
  if (!out) {
    std::fclose(in);
    return 1;
  }
  planes source(source_width, source_height), destination(destination_width, destination_height);
  int status = 0;
  while (source.read(in)) {
    int written = enh_upscale_dispatch(&source.picture, &destination.picture);
    std::printf("%s\n", written ? "written" : "not written");
    if (!destination.write(out)) status = 1;
  }
  std::fflush(stdout);
  std::fclose(in);
  if (std::fclose(out) != 0) status = 1;
  return status;
}
