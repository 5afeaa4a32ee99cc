// enh_train: trains the four enhancement coefficient tables from raw pictures.
//   enh_train [--seed N] OUTDIR FILE WxH [FILE WxH ...]
//     runs the post-filter pass and the three upscaler passes over every packed I420
//     picture of each FILE (sizes multiples of 16, at most 1984 x 1280), then writes
//     vutil_enhance_postprocess_coeffs.h, vutil_enhance_2x2_coeffs.h,
//     vutil_enhance_15x15_coeffs.h and vutil_enhance_2x1_coeffs.h into OUTDIR. --seed seeds
//     the generator that draws the post-filter pass's fixed quantisers.
// Exit status 0 when the four files were written; 2 for bad arguments, 1 otherwise.
// README.md beside this file gives the recipe of the committed tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/base/media_random.h"
#include "tools/yuv_size_arg.h"
#include "video/training/enhance_training.h"
#include "video/vutil/surface.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: enh_train [--seed N] OUTDIR FILE WxH [FILE WxH ...]\n");
  return 2;
}

struct input_file {
  const char* path;
  int width, height;
};

// Every picture of one file through the four passes; false when the file cannot be read.
bool train_file(const input_file& in) {
  FILE* file = std::fopen(in.path, "rb");
  if (!file) {
    std::fprintf(stderr, "enh_train: cannot open %s\n", in.path);
    return false;
  }
  const size_t bytes = static_cast<size_t>(in.width) * in.height * 3 / 2;
  // 8-byte aligned rows and planes for the encoder's input checks.
  std::vector<uint64_t> block((bytes + 7) / 8);
  auto* base = reinterpret_cast<uint8_t*>(block.data());
  surface picture{};
  surface_init_i420(in.width, in.height, &picture, base);
  int count = 0;
  while (std::fread(base, 1, bytes, file) == bytes) {
    enh_postprocess_train_entry(&picture);
    enh_train_2x2(&picture);
    enh_train_15x15(&picture);
    enh_train_2x1(&picture);
    ++count;
  }
  std::fclose(file);
  std::printf("enh_train: %d pictures of %s\n", count, in.path);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--seed") == 0) {
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    unsigned long seed = std::strtoul(argv[i + 1], &end, 0);
    if (end == argv[i + 1] || *end != '\0') return usage();
    media_random_seed(static_cast<uint32_t>(seed));
    i += 2;
  }
  if (i >= argc) return usage();
  const char* directory = argv[i++];
  std::vector<input_file> inputs;
  for (; i + 1 < argc; i += 2) {
    input_file in{argv[i], 0, 0};
    if (!yuv_parse_size(argv[i + 1], &in.width, &in.height) || in.width % 16 || in.height % 16 ||
        in.width > surface_width_max || in.height > surface_height_max)
      return usage();
    inputs.push_back(in);
  }
  if (i != argc || inputs.empty()) return usage();
  for (const input_file& in : inputs)
    if (!train_file(in)) return 1;
  int written = enh_generate_coeffs(directory);
  written += enh_2x2_write_header(directory);
  written += enh_15x15_write_header(directory);
  written += enh_2x1_write_header(directory);
  return written == 4 ? 0 : 1;
}
