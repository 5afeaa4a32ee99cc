// video/vutil/font_cache.cpp: the glyph cache, scaled metrics and glyph placement (see font.h).
// Callers hold the font mutex; the counters are plain integers under it.
#include <cstring>

#include "media/base/custom_format.h"
#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "video/vutil/font.h"
#include "video/vutil/font_internal.h"
#include "video/vutil/glyph_codec.h"
#include "video/vutil/vutil_scale.h"

namespace {

// Decoded glyphs are kept in a table of 16 sets inside one block, which font_mem_alloc must create
// before the first lookup. font_cache_find refreshes the stamp of a hit and hands a miss to
// font_cache, which evicts the way with the oldest stamp and decodes the glyph into a bordered
// box. The scaled metrics and font_place_glyph read the same entries, so measuring a text also
// fills the cache for drawing it. Only font_place_glyph moves the clock, so glyphs touched between
// two placements share a stamp.
font_memory_block* cache_block = nullptr;
uint32_t cache_clock = 0;
uint32_t cache_placements = 0;
uint32_t cache_misses = 0;

constexpr uint32_t unit_scale = 0x10000;

}  // namespace

void font_mem_alloc() {
  cache_block = static_cast<font_memory_block*>(font_memory_manager()->alloc2(sizeof(font_memory_block)));
  if (!cache_block) {
    os_exitf("Could not allocate font mem %d %d %d\n", int(sizeof cache_block->directory),
             int(sizeof cache_block->entries), int(sizeof cache_block->work));
  }
  // A zeroed way has a null font, so no real record matches it until font_cache fills it.
  std::memset(cache_block, 0, sizeof(font_memory_block));
}

font_memory_block* font_mem() { return cache_block; }

// Returns the filled entry, an 8-byte header followed by the pixel box, or null when the record is
// not cached. The pointer holds only until a later miss in the same set reuses the way.
uint8_t* font_cache(font_record* font, int code) {
  if (!font->cached) return nullptr;
  const int set = code & 15;
  font_cache_way* ways = cache_block->directory[set];
  int victim = 0;
  int oldest = -1;
  for (int way = 0; way < font_cache_ways; ++way) {
    // Both sides are cut to 16 bits, so the age survives a wrap of the clock: clock 0x10002 and
    // stamp 0xFFFE give 4.
    const int age = uint16_t(uint16_t(cache_clock) - ways[way].stamp);
    if (age > oldest) {
      oldest = age;
      victim = way;
    }
  }
  ways[victim] = {font, uint16_t(code), uint16_t(cache_clock)};
  uint8_t* entry = cache_block->entries[set * font_cache_ways + victim];
  const int width = font_glyph_width(font, code);
  const int height = font_glyph_height(font, code);
  entry[0] = uint8_t(width);
  entry[1] = uint8_t(height);
  // The offsets are kept as two's-complement bytes (-2 becomes 254), so readers must cast them
  // back to int8_t.
  entry[2] = uint8_t(int8_t(font_glyph_x_offset(font, code)));
  entry[3] = uint8_t(int8_t(font_glyph_y_offset(font, code)));
  entry[4] = uint8_t(font_glyph_advance(font, code));
  entry[5] = uint8_t(font_glyph_line_height(font, code));
  // Rows have 4 blank columns on each side. Byte 7 is one blank row plus 4 columns, the distance
  // from the box start to the first pixel: a glyph 7 wide has stride 15 and origin 19.
  entry[6] = uint8_t(width + 8);
  entry[7] = uint8_t(width + 12);
  if (width >= 32 || height >= 32) os_exitf("Font character too big %d x %d\n", width, height);
  if (width * height > 1443) os_exitf("font cache: workbuf size exceeded");
  font_get_glyph(font, code, cache_block->work, width);
  // One blank row above and two below, rounded up to 8 bytes: 7 x 11 needs 14 * 15 = 210, so 216.
  int box = (height + 3) * (width + 8);
  box = (box + 7) & ~7;
  if (box > font_cache_box_bytes) {
    os_errorf("font_cache : internal buffer size exceeded %d\n", box);
    box = font_cache_box_bytes;
  }
  uint8_t* box_start = entry + 8;
  // The way may still hold another glyph's pixels, and the border has to be zero because placement
  // can start sampling left of the origin.
  std::memset(box_start, 0, size_t(box));
  for (int y = 0; y < height; ++y) {
    std::memcpy(box_start + (y + 1) * (width + 8) + 4, cache_block->work + y * width,
                size_t(width));
  }
  return entry;
}

// For a record that is not cached no way matches, so the call counts a miss and returns null.
uint8_t* font_cache_find(font_record* font, int code) {
  font_cache_way* ways = cache_block->directory[code & 15];
  for (int way = 0; way < font_cache_ways; ++way) {
    if (ways[way].font == font && ways[way].code == uint16_t(code)) {
      ways[way].stamp = uint16_t(cache_clock);
      return cache_block->entries[(code & 15) * font_cache_ways + way];
    }
  }
  ++cache_misses;
  return font_cache(font, code);
}

// Ways are matched by the record's address, so a record has to be purged before its memory serves
// another font. Stamps stay, so a purged way gets no preference as the next victim.
void font_cache_purge(font_record* font) {
  if (!cache_block) return;
  for (auto& set : cache_block->directory) {
    for (font_cache_way& way : set) {
      if (way.font == font) {
        way.font = nullptr;
        way.code = 0;
      }
    }
  }
}

int font_get_glyph(font_record* font, int code, uint8_t* buffer, int stride) {
  dbg_trace("get char");
  // Offset 0 is a real glyph (the loader puts the first glyph there): no default swap.
  const uint32_t offset = font_glyph_offset(font, code);
  const uint8_t* header = font->glyph_data + offset;
  // The byte bound is what is left of the font data after this glyph's header, so a truncated
  // stream ends in -1.
  const int result = glyph_decompress(
      header + font_glyph_header_bytes, int(font->data_length - offset - font_glyph_header_bytes),
      buffer, stride, font_glyph_width(font, code), font_glyph_height(font, code),
      font_glyph_mode(font, code));
  dbg_trace("get char ok");
  return result;
}

namespace {

// A metric in 1/256 pixel: the entry's byte (signed for the offsets) x scale >> 8.
int scaled_metric(font_record* font, int code, int index, bool is_signed, uint32_t scale,
                  int (*field)(font_record*, int)) {
  // Without an entry the scale is ignored, matching the unscaled pixels font_place_glyph draws for
  // such a record.
  if (!font->cached) return field(font, code) * 256;
  const uint8_t* entry = font_cache_find(font, code);
  const int64_t value = is_signed ? int8_t(entry[index]) : entry[index];
  // Scales are 16.16, so an advance of 7 at 0x10000 gives 1792, which is 7 * 256; an offset of -2
  // at 0x8000 gives -256, one pixel.
  return int((value * int64_t(scale)) >> 8);
}

}  // namespace

int font_glyph_width_scaled(font_record* font, int code, uint32_t x_scale, uint32_t) {
  return scaled_metric(font, code, 0, false, x_scale, font_glyph_width);
}
int font_glyph_height_scaled(font_record* font, int code, uint32_t, uint32_t y_scale) {
  return scaled_metric(font, code, 1, false, y_scale, font_glyph_height);
}
int font_glyph_x_offset_scaled(font_record* font, int code, uint32_t x_scale, uint32_t) {
  return scaled_metric(font, code, 2, true, x_scale, font_glyph_x_offset);
}
int font_glyph_y_offset_scaled(font_record* font, int code, uint32_t, uint32_t y_scale) {
  return scaled_metric(font, code, 3, true, y_scale, font_glyph_y_offset);
}
int font_glyph_advance_scaled(font_record* font, int code, uint32_t x_scale, uint32_t) {
  return scaled_metric(font, code, 4, false, x_scale, font_glyph_advance);
}
int font_glyph_line_height_scaled(font_record* font, int code, uint32_t, uint32_t y_scale) {
  return scaled_metric(font, code, 5, false, y_scale, font_glyph_line_height);
}

void font_place_glyph(font_record* font, int code, uint8_t* destination, int destination_stride,
                      int x_fraction, int y_fraction, uint32_t x_scale, uint32_t y_scale) {
  // The clock moves before the lookup, so this glyph gets a newer stamp than those of the previous
  // placement.
  ++cache_clock;
  ++cache_placements;
  if (cache_clock % 1024 == 0) {
    char line[250];
    custom_snprintf(line, int(sizeof line), "font tim=%d hits=%d/%d", int(cache_clock),
                    int(cache_misses), int(cache_placements));
    dbg_hook_call(2, line);
  }
  const uint8_t* entry = font_cache_find(font, code);
  if (!entry) {
    font_get_glyph(font, code, destination, destination_stride);
    return;
  }
  const int width = entry[0];
  const int height = entry[1];
  const int box_stride = entry[6];
  const uint8_t* origin = entry + 8 + entry[7];
  // At unit scale the rows are copied as they are and the fractions are dropped, so glyphs land on
  // whole pixels.
  if (x_scale == unit_scale && y_scale == unit_scale) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(destination + y * destination_stride, origin + y * box_stride, size_t(width));
    }
    return;
  }
  if ((x_scale >> 8) == 0 || (y_scale >> 8) == 0) return;  // below 1/256: nothing to draw
  // Source step per output pixel in 16.16: scale 0x20000 gives 0x1000000 / 0x200 = 0x8000, half a
  // source pixel.
  const uint32_t dx = 0x1000000u / (x_scale >> 8);
  const uint32_t dy = 0x1000000u / (y_scale >> 8);
  // A pen fraction moves the sampling start back: 128 at unit step gives -0x8000. Vertically, half
  // a step is added as well.
  const int32_t sx = int32_t((-int64_t(x_fraction) * dx) >> 8);
  const int32_t sy = int32_t(dy / 2 + ((-int64_t(y_fraction) * dy) >> 8));
  // The scaled size is rounded up before the margin is added: width 7 at 0x18000 is 10.5, so 11 +
  // 2 = 13 columns. The output begins one column left of the destination, which the caller's
  // buffer must have room for.
  const int columns = int((uint64_t(width) * x_scale + 0xFFFF) >> 16) + 2;
  const int rows = int((uint64_t(height) * y_scale + 0xFFFF) >> 16) + 1;
  vutil_scale_glyph(sx, int32_t(dx), sy, int32_t(dy), origin, box_stride, destination - 1,
                    destination_stride, columns, rows);
}

void font_cache_counters(uint32_t* clock, uint32_t* placements, uint32_t* misses) {
  *clock = cache_clock;
  *placements = cache_placements;
  *misses = cache_misses;
}
