// tools/font_tool/font_tool_main.cpp: font files and text drawing from the command line, for
// the file tests.
//
//   font_tool save-builtin FILE   writes the built-in font (slot 0) with font_save
//   font_tool load FILE           loads FILE (compression on) and prints
//                                 "chars=<char_count> data=<data_length>"
//   font_tool draw WxH X Y SCALE TEXT OUT [--box ALPHA] [--round]
//                                 draws TEXT (8-bit codes) with the built-in font in white
//                                 (colour 0xFF8080) with its pen at pixel (X, Y), both scales
//                                 SCALE, onto a grey (128) I420 picture of W x H (clip: the
//                                 whole picture), over a background box of ALPHA (default 0)
//                                 with round ends when asked, and writes the picture to OUT
//
// The three planes of the drawn picture are separate heap blocks of exactly stride x lines
// bytes, so that a write past a plane is seen by the address sanitizer.
// The font module is started with font_module_init alone (no engine thread). Exit status 0
// on success, 1 when the font is refused or a file cannot be written (the refusal message is
// on standard output), 2 on usage.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "video/vutil/font.h"
#include "video/vutil/surface.h"

namespace {

constexpr const char* usage_text =
    "usage: font_tool save-builtin|load FILE\n"
    "       font_tool draw WxH X Y SCALE TEXT OUT [--box ALPHA] [--round]\n";
constexpr uint32_t white = 0xFF8080;

int usage() {
  std::fputs(usage_text, stderr);
  return 2;
}

bool parse_int(const char* text, int* value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != 0 || parsed < -100000 || parsed > 100000) return false;
  *value = int(parsed);
  return true;
}

int draw(int argc, char** argv) {
  if (argc < 8) return usage();
  int width = 0, height = 0, x = 0, y = 0, box_alpha = 0;
  uint32_t flags = 0;
  if (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 2 || height < 2 ||
      width > surface_width_max || height > surface_height_max || width % 2 || height % 2) {
    return usage();
  }
  if (!parse_int(argv[3], &x) || !parse_int(argv[4], &y)) return usage();
  char* end = nullptr;
  const double scale = std::strtod(argv[5], &end);
  if (end == argv[5] || *end != 0 || !(scale > 0.0) || scale > 16.0) return usage();
  for (int i = 8; i < argc; ++i) {
    if (std::strcmp(argv[i], "--round") == 0) {
      flags |= font_draw_round_ends;
    } else if (std::strcmp(argv[i], "--box") == 0 && i + 1 < argc &&
               parse_int(argv[i + 1], &box_alpha) && box_alpha >= 0 && box_alpha <= 255) {
      ++i;
    } else {
      return usage();
    }
  }
  const auto scale_fixed = uint32_t(std::lround(scale * 65536.0));
  const size_t luma_bytes = size_t(width) * size_t(height);
  const size_t chroma_bytes = size_t(width / 2) * size_t(height / 2);
  std::vector<uint8_t*> planes = {new uint8_t[luma_bytes], new uint8_t[chroma_bytes],
                                  new uint8_t[chroma_bytes]};
  std::memset(planes[0], 128, luma_bytes);
  std::memset(planes[1], 128, chroma_bytes);
  std::memset(planes[2], 128, chroma_bytes);
  surface picture{};
  surface_init_planes(&picture, width, height, planes[0], planes[1], planes[2], width);

  std::vector<uint16_t> codes;
  for (const char* c = argv[6]; *c; ++c) codes.push_back(static_cast<uint8_t>(*c));
  codes.push_back(0);
  font_draw(font_slot(0), codes.data(), x, y, &picture, 0, 0, width, height, white,
            uint32_t(box_alpha) << 24, scale_fixed, scale_fixed, flags);

  FILE* file = std::fopen(argv[7], "wb");
  bool written = file != nullptr;
  if (file) {
    written = std::fwrite(planes[0], 1, luma_bytes, file) == luma_bytes &&
              std::fwrite(planes[1], 1, chroma_bytes, file) == chroma_bytes &&
              std::fwrite(planes[2], 1, chroma_bytes, file) == chroma_bytes;
    written = std::fclose(file) == 0 && written;
  }
  for (uint8_t* plane : planes) delete[] plane;
  if (!written) std::printf("cannot write %s\n", argv[7]);
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  font_module_init();
  if (std::strcmp(argv[1], "draw") == 0) return draw(argc, argv);
  if (argc != 3) return usage();
  if (std::strcmp(argv[1], "save-builtin") == 0) return font_save_slot(argv[2], 0) == 0 ? 0 : 1;
  if (std::strcmp(argv[1], "load") == 0) {
    font_record* font = font_load_file(argv[2], 1);
    if (!font) return 1;
    std::printf("chars=%u data=%u\n", font->char_count, font->data_length);
    font_destroy(font);
    return 0;
  }
  return usage();
}
