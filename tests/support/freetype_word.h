// tests/support/freetype_word.h: a word as FreeType itself renders it in the UI font (the face
// fontconfig chose, at platform_ui_font_pixels, with the engine's load flags): each glyph's
// coverage at the pen on the baseline, the pen moved by the glyph's advance, laid as `ink`
// over a plain `background` one glyph after the other (neighbours' bitmaps may overlap). The
// independent reading the UI font's pixels are judged against.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <vector>

#include "platform/ui_font.h"

// A plane of width x height 0x00RRGGBB pixels with `word` on it, its top-left at (x, y) (the
// baseline at y + the face's ascent); empty when the face cannot be opened.
inline std::vector<uint32_t> freetype_word(const char* word, int32_t x, int32_t y, int32_t width,
                                           int32_t height, uint32_t ink, uint32_t background) {
  const platform_ui_font_choice choice = platform_ui_font_chosen();
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<uint32_t> plane;
  if (!choice.found || FT_Init_FreeType(&library) != 0) return plane;
  if (FT_New_Face(library, choice.file.c_str(), choice.face_index, &face) == 0 &&
      FT_Set_Pixel_Sizes(face, 0, platform_ui_font_pixels) == 0) {
    plane.assign(size_t(width) * size_t(height), background);
    const int32_t ascent = int32_t((face->size->metrics.ascender + 63) >> 6);
    int32_t pen = x;
    for (const char* c = word; *c != '\0'; ++c) {
      if (FT_Load_Char(face, FT_ULong(uint8_t(*c)), platform_ui_font_load_flags()) != 0) continue;
      const FT_GlyphSlot slot = face->glyph;
      for (int32_t row = 0; row < int32_t(slot->bitmap.rows); ++row)
        for (int32_t column = 0; column < int32_t(slot->bitmap.width); ++column) {
          const int32_t px = pen + slot->bitmap_left + column;
          const int32_t py = y + ascent - slot->bitmap_top + row;
          if (px < 0 || py < 0 || px >= width || py >= height) continue;
          const uint32_t cover = slot->bitmap.buffer[row * slot->bitmap.pitch + column];
          uint32_t& pixel = plane[size_t(py) * size_t(width) + size_t(px)];
          uint32_t mixed = 0;
          for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t d = (pixel >> shift) & 255, s = (ink >> shift) & 255;
            mixed |= ((s * cover + d * (255 - cover) + 127) / 255) << shift;
          }
          pixel = mixed;
        }
      pen += int32_t((slot->advance.x + 32) >> 6);
    }
  }
  if (face != nullptr) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return plane;
}
