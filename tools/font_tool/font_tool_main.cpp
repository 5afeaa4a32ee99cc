// tools/font_tool/font_tool_main.cpp: font files from the command line, for the file tests.
//
//   font_tool save-builtin FILE   writes the built-in font (slot 0) with font_save
//   font_tool load FILE           loads FILE (compression on) and prints
//                                 "chars=<char_count> data=<data_length>"
//
// The font module is started with font_module_init alone (no engine thread). Exit status 0
// on success, 1 when the font is refused or cannot be written (the refusal message is on
// standard output), 2 on usage.
#include <cstdio>
#include <cstring>

#include "video/vutil/font.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: font_tool save-builtin|load FILE\n");
    return 2;
  }
  font_module_init();
  if (std::strcmp(argv[1], "save-builtin") == 0) return font_save_slot(argv[2], 0) == 0 ? 0 : 1;
  if (std::strcmp(argv[1], "load") == 0) {
    font_record* font = font_load_file(argv[2], 1);
    if (!font) return 1;
    std::printf("chars=%u data=%u\n", font->char_count, font->data_length);
    font_destroy(font);
    return 0;
  }
  std::fprintf(stderr, "usage: font_tool save-builtin|load FILE\n");
  return 2;
}
