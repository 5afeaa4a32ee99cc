// The UI font: fontconfig's sans-serif face, rendered once per code by FreeType into coverage
// bitmaps, measured and blended from them.
#include "platform/ui_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <vector>

namespace {

// Hinted outlines rendered as 8-bit coverage: crisp stems at a dialog font's small size.
constexpr FT_Int32 kLoadFlags = FT_LOAD_DEFAULT | FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL;
constexpr int kCodes = 256;

struct Glyph {
  int32_t left = 0, top = 0;  // of the bitmap, from the pen on the baseline (top: upwards)
  int32_t width = 0, rows = 0;
  int32_t advance = 0;        // pixels (hinted advances are whole pixels)
  std::vector<uint8_t> coverage;  // rows x width
};

struct Font {
  platform_ui_font_choice choice;
  int32_t ascent = 0, descent = 0, line_gap = 0;  // pixels; descent counted downwards
  Glyph glyphs[kCodes];
};

// Fontconfig's answer for "sans-serif": the face file and index, or why there is none. A
// configuration of our own, let go once the answer is copied: the library's global one would
// stay allocated for the process.
platform_ui_font_choice choose_face() {
  platform_ui_font_choice choice{false, "", "", 0, "fontconfig found no face for sans-serif"};
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) {
    choice.failure = "fontconfig did not start";
    return choice;
  }
  FcPattern* pattern = FcPatternCreate();
  if (pattern != nullptr &&
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"))) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    int index = 0;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        file != nullptr && file[0] != '\0') {
      choice.found = true;
      choice.failure.clear();
      choice.file = reinterpret_cast<const char*>(file);
      if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr)
        choice.family = reinterpret_cast<const char*>(family);
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch)
        choice.face_index = index;
    }
    if (match != nullptr) FcPatternDestroy(match);
  }
  if (pattern != nullptr) FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return choice;
}

// 26.6 fixed point to whole pixels, outwards.
int32_t ceil_pixels(FT_Pos value) { return int32_t((value + 63) >> 6); }

void render_glyphs(FT_Face face, Font* font) {
  for (int code = 0; code < kCodes; ++code) {
    Glyph& glyph = font->glyphs[code];
    if (code < 0x20 || code == 0x7F) continue;  // control characters: nothing, no room
    if (FT_Load_Char(face, FT_ULong(code), kLoadFlags) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    glyph.advance = int32_t((slot->advance.x + 32) >> 6);
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.buffer == nullptr) continue;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = int32_t(bitmap.width);
    glyph.rows = int32_t(bitmap.rows);
    glyph.coverage.resize(size_t(glyph.width) * size_t(glyph.rows));
    for (int32_t row = 0; row < glyph.rows; ++row) {
      const uint8_t* line = bitmap.buffer + ptrdiff_t(row) * bitmap.pitch;
      std::copy(line, line + glyph.width, glyph.coverage.begin() + ptrdiff_t(row) * glyph.width);
    }
  }
}

// The font record, made at the first call: the glyphs, or only why there are none.
const Font& loaded() {
  static const Font* font = [] {
    auto* made = new Font{};
    made->choice = choose_face();
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (made->choice.found && FT_Init_FreeType(&library) != 0) {
      made->choice = {false, "", "", 0, "FreeType did not start"};
    } else if (made->choice.found &&
               (FT_New_Face(library, made->choice.file.c_str(), made->choice.face_index,
                            &face) != 0 ||
                FT_Set_Pixel_Sizes(face, 0, platform_ui_font_pixels) != 0)) {
      made->choice = {false, "", "", 0, "FreeType could not open " + made->choice.file};
    }
    if (made->choice.found) {
      const FT_Size_Metrics& size = face->size->metrics;
      made->ascent = ceil_pixels(size.ascender);
      made->descent = ceil_pixels(-size.descender);
      made->line_gap = std::max(0, ceil_pixels(size.height) - made->ascent - made->descent);
      render_glyphs(face, made);
    }
    // Every glyph is in the record now: FreeType is not needed again.
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
    return made;
  }();
  return *font;
}

// The font when there is one, else null.
const Font* the_font() {
  const Font& font = loaded();
  return font.choice.found ? &font : nullptr;
}

const Glyph& glyph_of(const Font& font, char c) { return font.glyphs[uint8_t(c)]; }

// Coverage `alpha` of `colour` over each of a pixel's colour channels (its top byte kept).
uint32_t blend(uint32_t pixel, uint32_t colour, uint32_t alpha) {
  uint32_t out = pixel & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t d = (pixel >> shift) & 255, s = (colour >> shift) & 255;
    out |= ((s * alpha + d * (255 - alpha) + 127) / 255) << shift;
  }
  return out;
}

platform_rect draw(uint32_t* pixels, int32_t stride_pixels, int32_t width, int32_t height,
                   int32_t x, int32_t y, uint32_t colour, const char* text) {
  platform_rect drawn{0, 0, 0, 0};
  const Font* font = the_font();
  if (font == nullptr || pixels == nullptr || text == nullptr) return drawn;
  const int32_t baseline = y + font->ascent;
  int32_t pen = x;
  for (const char* c = text; *c != '\0'; ++c) {
    const Glyph& glyph = glyph_of(*font, *c);
    const int32_t left = pen + glyph.left, top = baseline - glyph.top;
    pen += glyph.advance;
    const int32_t from_x = std::max(0, -left), to_x = std::min(glyph.width, width - left);
    const int32_t from_y = std::max(0, -top), to_y = std::min(glyph.rows, height - top);
    if (from_x >= to_x || from_y >= to_y) continue;
    for (int32_t row = from_y; row < to_y; ++row) {
      const uint8_t* coverage = &glyph.coverage[size_t(row) * size_t(glyph.width)];
      uint32_t* line = pixels + ptrdiff_t(top + row) * stride_pixels + left;
      for (int32_t column = from_x; column < to_x; ++column)
        if (coverage[column] != 0) line[column] = blend(line[column], colour, coverage[column]);
    }
    const platform_rect box{left + from_x, top + from_y, left + to_x, top + to_y};
    drawn = drawn.right <= drawn.left
                ? box
                : platform_rect{std::min(drawn.left, box.left), std::min(drawn.top, box.top),
                                std::max(drawn.right, box.right),
                                std::max(drawn.bottom, box.bottom)};
  }
  return drawn;
}

// Where the pen ends right of x, and the line's height.
platform_point extent(const char* text) {
  const Font* font = the_font();
  if (font == nullptr || text == nullptr) return {0, 0};
  int32_t width = 0;
  for (const char* c = text; *c != '\0'; ++c) width += glyph_of(*font, *c).advance;
  return {width, font->ascent + font->descent};
}

// The line (ascent and descent), the face's gap between lines, and the width of "x", as the
// classic text metrics give them.
platform_text_metrics metrics() {
  const Font* font = the_font();
  if (font == nullptr) return {0, 0, 0};
  return {font->ascent + font->descent, font->line_gap, glyph_of(*font, 'x').advance};
}

constexpr platform_text_engine kEngine{draw, extent, metrics};

}  // namespace

const platform_text_engine* platform_ui_font_engine() {
  return the_font() != nullptr ? &kEngine : nullptr;
}

platform_ui_font_choice platform_ui_font_chosen() { return loaded().choice; }

int32_t platform_ui_font_load_flags() { return kLoadFlags; }
