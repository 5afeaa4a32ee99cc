// video/vutil/font_builtin.h: the built-in font's glyph list, loaded into font slot 0 when the
// media engine starts. 256 plain records (six little-endian int32 fields: width, height,
// x offset, y offset, advance, line height; then width x height coverage bytes), code k being
// ISO 8859-1 character k; advance 7, line height 11, glyphs of at most 7 x 11 pixels with
// coverage 0 or 255; codes 32 and 160 are empty, 127-159 have no glyph.
// Threads: any; constant data.
#pragma once
#include <cstdint>

constexpr int font_builtin_glyphs_bytes = 12817;
extern const uint8_t font_builtin_glyphs[font_builtin_glyphs_bytes];
