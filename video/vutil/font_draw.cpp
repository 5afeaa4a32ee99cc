// Text drawn into pictures: measuring, the background box, and runs of codes rendered into a
// private coverage buffer that is then blended into the planes in one pass (see font.h).
// Every glyph lookup runs under the font mutex; buffers come from the picture code's
// internal pool, held with int_lock for the whole drawing.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "video/vutil/font.h"
#include "video/vutil/font_internal.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"

namespace {

// Positions and extents are in 1/256 pixel and scales in 16.16, while clip edges are whole pixels.
// font_draw copies the text, measures it once for the background box, then cuts it into runs and
// passes each to fd_sub with the pen where the previous run ended. fd_sub measures its run again
// to size a buffer, has font_place_glyph fill it, blends it into luma, then shrinks the same
// buffer for chroma, so luma must come first. Both rely on extent_locked, which needs the font
// mutex already held.
constexpr uint32_t unit_scale = 0x10000;
// The text block: the kept text and its 0, then the current run and its 0.
constexpr int text_block_codes = 128;
// The longest run, 32 codes, plus its terminating 0.
constexpr int run_block_codes = 33;
constexpr size_t text_block_bytes = 322;
static_assert((text_block_codes + run_block_codes) * sizeof(uint16_t) == text_block_bytes);

// Runs by the product of the scales: (limit of s, codes per run).
struct run_rule {
  uint32_t s_max;
  int codes;
};
// Limits are on the product of both scales in 8.8, so bigger glyphs get shorter runs and the
// coverage buffer stays bounded. Unit scale gives 0x100 * 0x100 = 0x10000 and 32 codes; 1.5 by 1
// gives 0x18000 and 16; 2 by 2 gives 0x40000 and 8.
constexpr run_rule run_rules[] = {{0x10000, 32}, {0x20000, 16}, {UINT32_MAX, 8}};

// The clip rectangle of a drawing, in pixels, right and bottom exclusive.
struct clip_rect {
  int left, top, right, bottom;
};

int count_codes(const uint16_t* text, int limit) {
  int count = 0;
  while (count < limit && text[count] != 0) ++count;
  return count;
}

// The extent without locking (font mutex held by the caller).
void extent_locked(font_record* font, const uint16_t* text, int pen_x, int pen_y, int* min_x,
                   int* min_y, int* max_x, int* max_y, uint32_t x_scale, uint32_t y_scale) {
  // The limits start inverted, so an empty text returns a minimum above its maximum.
  int low_x = font_extent_empty, low_y = font_extent_empty;
  int high_x = -font_extent_empty, high_y = -font_extent_empty;
  for (int i = 0; text[i] != 0; ++i) {
    const int code = text[i];
    const int left = pen_x + font_glyph_x_offset_scaled(font, code, x_scale, y_scale);
    const int top = pen_y + font_glyph_y_offset_scaled(font, code, x_scale, y_scale);
    // The last glyph counts by its width instead of its advance, so the extent ends at its pixels
    // and not at the gap meant for a following glyph.
    const int step = text[i + 1] != 0 ? font_glyph_advance_scaled(font, code, x_scale, y_scale)
                                      : font_glyph_width_scaled(font, code, x_scale, y_scale);
    low_x = std::min(low_x, left);
    high_x = std::max(high_x, left + step);
    low_y = std::min(low_y, top);
    high_y = std::max(high_y, top + font_glyph_height_scaled(font, code, x_scale, y_scale));
    pen_x += step;
  }
  *min_x = low_x;
  *min_y = low_y;
  *max_x = high_x;
  *max_y = high_y;
}

// The plane's origin at the clip rectangle's top-left corner.
uint8_t* clip_origin(uint8_t* plane, int stride, int left, int top) {
  return plane + static_cast<ptrdiff_t>(top) * stride + left;
}

// A block of the internal pool (its lock is already held by font_draw).
class pool_block {
 public:
  pool_block(mmgr_fxns* table, size_t bytes)
      : table_(table), block_(static_cast<uint8_t*>(table->int_alloc(bytes))) {}
  ~pool_block() {
    if (block_) table_->int_free(block_);
  }
  pool_block(const pool_block&) = delete;
  pool_block& operator=(const pool_block&) = delete;
  uint8_t* data() const { return block_; }

 private:
  mmgr_fxns* table_;
  uint8_t* block_;
};

// The darkened box behind the text, luma only, with optional half-disc ends.
void draw_background(surface* picture, const clip_rect& clip, int min_x, int min_y, int max_x,
                     int max_y, int alpha, bool round_ends) {
  // The box extends a seventh of the text height above and below, with its edges rounded outward.
  // For min_y 2560 and max_y 5376, e is 402, the top is 2158 >> 8 = 8, the bottom is 6033 >> 8 =
  // 23, and the height is 15.
  const int e = (max_y - min_y) / 7;
  const int box_top = (min_y - e) >> 8;
  const int box_height = ((max_y + e + 255) >> 8) - box_top;
  const int box_left = min_x >> 8;
  const int box_width = ((max_x + 255) >> 8) - box_left;
  dbg_trace2(uint32_t(box_width), uint32_t(box_height), "bkgd");
  render_clipped_bar(picture->y, box_left, box_top, box_width, box_height, picture->stride,
                     clip.left, clip.top, clip.right, clip.bottom, 0, alpha);
  if (!round_ends) return;
  // Each end cap is a square as wide as the box is high, set outside the box, so round ends widen
  // the background by two box heights.
  render_clipped_half_disc(picture->y, box_left - box_height, box_top, box_height, box_height,
                           picture->stride, clip.left, clip.top, clip.right, clip.bottom, alpha, 0,
                           0);
  render_clipped_half_disc(picture->y, box_left + box_width, box_top, box_height, box_height,
                           picture->stride, clip.left, clip.top, clip.right, clip.bottom, alpha, 0,
                           1);
}

}  // namespace

int font_run_length(uint32_t x_scale, uint32_t y_scale) {
  const uint64_t s = uint64_t(x_scale >> 8) * uint64_t(y_scale >> 8);
  for (const run_rule& rule : run_rules) {
    if (s <= rule.s_max) return rule.codes;
  }
  // Reached when the product exceeds UINT32_MAX, which 64-bit arithmetic lets happen for huge
  // scales.
  return run_rules[std::size(run_rules) - 1].codes;
}

void font_get_extent(font_record* font, const uint16_t* text, int pen_x, int pen_y, int* min_x,
                     int* min_y, int* max_x, int* max_y, uint32_t x_scale, uint32_t y_scale) {
  os_mutex_lock(font_lock_mutex());
  font_check(font, "get extent");
  extent_locked(font, text, pen_x, pen_y, min_x, min_y, max_x, max_y, x_scale, y_scale);
  os_mutex_unlock(font_lock_mutex());
}

// Returns 1 with the extent in 1/256 pixel, or 0 with the outputs untouched for an empty slot, a
// null or empty text, or one of 128 or more bytes.
int font_text_extent(int slot, const char* text, int pen_x, int pen_y, int* top, int* left,
                     int* bottom, int* right, uint32_t x_scale, uint32_t y_scale) {
  font_record* font = font_slot(slot);
  if (!font || !text) return 0;
  const size_t length = std::strlen(text);
  if (length == 0 || length >= text_block_codes) return 0;
  uint16_t codes[text_block_codes];
  // The cast keeps bytes above 127 positive: where char is signed, 0xE9 would otherwise turn into
  // code 65513 instead of 233.
  for (size_t i = 0; i < length; ++i) codes[i] = static_cast<uint8_t>(text[i]);
  codes[length] = 0;
  // The outputs change order here: this function takes top, left, bottom, right, and
  // font_get_extent takes x before y.
  font_get_extent(font, codes, pen_x, pen_y, left, top, right, bottom, x_scale, y_scale);
  return 1;
}

int font_text_extent_unscaled(int slot, const char* text, int pen_x, int pen_y, int* top, int* left,
                              int* bottom, int* right) {
  return font_text_extent(slot, text, pen_x, pen_y, top, left, bottom, right, unit_scale,
                          unit_scale);
}

void font_draw_text(font_record* font, const uint16_t* text, int x, int y, surface* picture,
                    int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
                    uint32_t background, uint32_t x_scale, uint32_t y_scale) {
  font_draw(font, text, x, y, picture, clip_left, clip_top, clip_right, clip_bottom, colour,
            background, x_scale, y_scale, 0);
}

void font_draw_text2(font_record* font, const uint16_t* text, int x, int y, surface* picture,
                     int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
                     uint32_t background, uint32_t x_scale, uint32_t y_scale, uint32_t flags) {
  font_draw(font, text, x, y, picture, clip_left, clip_top, clip_right, clip_bottom, colour,
            background, x_scale, y_scale, flags);
}

// Text beyond font_draw_max_codes is cut off without an error. Null or empty text returns before
// any lock is taken, so the later code can rely on at least one code.
void font_draw(font_record* font, const uint16_t* text, int x, int y, surface* picture,
               int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
               uint32_t background, uint32_t x_scale, uint32_t y_scale, uint32_t flags) {
  if (!surface_validate(picture, "font draw")) os_exitf("font draw surface validation failed\n");
  dbg_trace1(uint32_t(x), "fontdraw");
  const int count = text ? count_codes(text, font_draw_max_codes) : 0;
  if (count == 0) return;

  os_mutex_lock(font_lock_mutex());
  font_check(font, "font draw text");
  mmgr_fxns* table = media_allocator();
  // The pool lock is taken inside the font mutex and released before it; the blocks fd_sub
  // allocates also depend on it.
  table->int_lock(1);
  auto* block = static_cast<uint16_t*>(table->int_alloc(text_block_bytes));
  if (!block) os_exitf("font temp_text allocation failed\n");
  uint16_t* kept = block;
  uint16_t* run = block + text_block_codes;
  std::memcpy(kept, text, size_t(count) * sizeof(uint16_t));
  kept[count] = 0;

  // Widened outward to whole groups of 4, but never beyond the surface: the blends write
  // everywhere inside this rectangle.
  const clip_rect clip{std::max(0, clip_left & ~3), std::max(0, clip_top & ~3),
                       std::min((clip_right + 3) & ~3, int(picture->width)),
                       std::min((clip_bottom + 3) & ~3, int(picture->height))};

  // One and a half pixels at unit scale: 256 * 3 >> 1 = 384. The pen starts this far right of x,
  // leaving room for the box's left margin.
  const int pad = ((int(x_scale >> 8)) * 3) >> 1;
  int pen = x * 256 + pad;
  int min_x, min_y, max_x, max_y;
  extent_locked(font, kept, pen, y * 256, &min_x, &min_y, &max_x, &max_y, x_scale, y_scale);
  // The margins serve only the background box; fd_sub works out its own bounds from the pen.
  min_x -= pad;
  max_x += pad;
  min_y -= int(y_scale >> 8);
  max_y += int(y_scale >> 8);

  const int background_alpha = int(background >> 24);
  // The box is drawn once, before any run, so that it never darkens text already drawn. A picture
  // with an alpha plane gets no box.
  if (background_alpha != 0 && !(picture->flags & SURFACE_ALPHA) && clip.right > clip.left &&
      clip.bottom > clip.top) {
    draw_background(picture, clip, min_x, min_y, max_x, max_y, background_alpha,
                    (flags & font_draw_round_ends) != 0);
  }

  const int run_length = font_run_length(x_scale, y_scale);
  // At unit scale 40 codes become runs of 32 and 8. The pen carries on in 1/256 pixel, so no
  // rounding builds up between runs.
  for (int start = 0; start < count; start += run_length) {
    const int codes = std::min(run_length, count - start);
    std::memcpy(run, kept + start, size_t(codes) * sizeof(uint16_t));
    run[codes] = 0;
    dbg_trace2(uint32_t(start), uint32_t(codes), "run ");
    fd_sub(font, run, pen, y * 256, picture, clip.left, clip.top, clip.right, clip.bottom, colour,
           x_scale, y_scale, run_length);
    // The advance of every code counts here, the last one included, because the next run starts
    // after it; extent_locked would give only its width.
    for (int i = 0; i < codes; ++i)
      pen += font_glyph_advance_scaled(font, run[i], x_scale, y_scale);
  }

  table->int_free(block);
  table->int_lock(0);
  os_mutex_unlock(font_lock_mutex());
  dbg_trace("font done");
}

// Draws one run of at most run_length codes. A run that is too large, or whose buffer cannot be
// allocated, is left out, and font_draw goes on with the next one.
void fd_sub(font_record* font, const uint16_t* run, int pen_x, int pen_y, surface* picture,
            int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
            uint32_t x_scale, uint32_t y_scale, int run_length) {
  if (reinterpret_cast<uintptr_t>(picture->y) % 8 != 0) {
    os_errorf("Font bad surface pointer alignment\n");
  }
  int min_x, min_y, max_x, max_y;
  extent_locked(font, run, pen_x, pen_y, &min_x, &min_y, &max_x, &max_y, x_scale, y_scale);
  // Edges are rounded outward to multiples of 8 with at least one spare pixel on each side, which
  // takes the extra column font_place_glyph writes on the left. An extent from 10.5 to 20 pixels
  // gives left 8, right 24 and w 16.
  const int left = ((min_x >> 8) - 1) & ~7;
  const int right = (((max_x + 255) >> 8) + 8) & ~7;
  const int top = (min_y >> 8) - 1;
  const int bottom = ((max_y + 255) >> 8) + 1;
  if (right <= 0 || bottom <= 0) return;
  const int w = right - left;
  // A multiple of 4 rows, so that halving the buffer for chroma leaves no odd row over.
  const int h = (bottom - top + 3) & ~3;
  if (w <= 0 || h <= 0) return;
  // One row of colour followed by the coverage, summed in 64 bits so that huge scales are caught
  // by the limit instead of wrapping.
  const int64_t bytes = int64_t(w) + int64_t(w) * h;
  if (bytes > font_run_buffer_max) {
    os_errorf("font memreq failed %d %d %d (%d %d)\n", int(bytes), w, h, int(x_scale),
              int(y_scale));
    return;
  }
  pool_block block(media_allocator(), size_t(bytes));
  if (!block.data()) return;
  uint8_t* colour_row = block.data();
  uint8_t* coverage = colour_row + w;
  std::memset(coverage, 0, size_t(w) * size_t(h));
  // The colour is packed as luma, u, v from bit 16 downwards. One row is enough because the blends
  // get a colour stride of 0 and reuse it for each line.
  std::memset(colour_row, int((colour >> 16) & 255), size_t(w));

  int sum = 0;
  for (int i = 0; i < run_length && run[i] != 0; ++i) {
    const int code = run[i];
    // Pen positions are made relative to the buffer, then split into whole pixels and a fraction:
    // 2688 with left 8 gives 640, which is pixel 2 and fraction 128.
    const int gx =
        pen_x + sum + font_glyph_x_offset_scaled(font, code, x_scale, y_scale) - left * 256;
    const int gy = pen_y + font_glyph_y_offset_scaled(font, code, x_scale, y_scale) - top * 256;
    font_place_glyph(font, code, coverage + (gx >> 8) + ptrdiff_t(gy >> 8) * w, w, gx & 255,
                     gy & 255, x_scale, y_scale);
    sum += font_glyph_advance_scaled(font, code, x_scale, y_scale);
  }

  const bool has_alpha = (picture->flags & SURFACE_ALPHA) != 0;
  const int clip_width = clip_right - clip_left;
  const int clip_height = clip_bottom - clip_top;
  dbg_trace2(uint32_t(w), uint32_t(h), "blnd");
  // Pictures with alpha have the alpha plane updated along with luma; the others take the plain
  // blend.
  if (has_alpha) {
    render_clipped_over(
        colour_row, 0, coverage, w, w, h,
        clip_origin(picture->y, picture->stride, clip_left, clip_top), picture->stride,
        clip_origin(picture->alpha_y, picture->stride, clip_left, clip_top), picture->stride,
        clip_width, clip_height, 255, 0, 0, w, h, left - clip_left, top - clip_top);
  } else {
    render_clipped_blit(colour_row, 0, coverage, w, w, h,
                        clip_origin(picture->y, picture->stride, clip_left, clip_top),
                        picture->stride, clip_width, clip_height, 0, 0, w, h, left - clip_left,
                        top - clip_top);
  }

  const int u = int((colour >> 8) & 255);
  const int v = int(colour & 255);
  // A colour with both chroma bytes 0 leaves the chroma planes as they were.
  if (u == 0 && v == 0) return;
  // 2 x 2 shrink in place: each result lands at or before the samples it reads.
  const int half_w = w / 2;
  const int half_h = h / 2;
  for (int row = 0; row < half_h; ++row) {
    const uint8_t* upper = coverage + ptrdiff_t(2 * row) * w;
    const uint8_t* lower = upper + w;
    uint8_t* out = coverage + ptrdiff_t(row) * half_w;
    for (int column = 0; column < half_w; ++column) {
      // The mean is truncated: two samples of 255 and two of 0 give 510 >> 2 = 127. This
      // overwrites the full-size coverage.
      out[column] = uint8_t(
          (upper[2 * column] + upper[2 * column + 1] + lower[2 * column] + lower[2 * column + 1]) >>
          2);
    }
  }
  // The luma row is no longer needed, so its w bytes now hold a half row of u followed by a half
  // row of v.
  std::memset(colour_row, u, size_t(half_w));
  std::memset(colour_row + half_w, v, size_t(half_w));
  // The left and top clip edges are multiples of 4, so they halve exactly. Shifting a negative run
  // position rounds it down, which keeps the offsets below consistent.
  const int chroma_left = clip_left >> 1;
  const int chroma_top = clip_top >> 1;
  const int chroma_width = (clip_right >> 1) - chroma_left;
  const int chroma_height = (clip_bottom >> 1) - chroma_top;
  const int dx = (left >> 1) - chroma_left;
  const int dy = (top >> 1) - chroma_top;
  const int cs = picture->chroma_stride;
  if (has_alpha) {
    // Both chroma planes share alpha_uv, so they are blended in one call.
    render_clipped_over_chroma(colour_row, colour_row + half_w, 0, coverage, half_w, half_w, half_h,
                               clip_origin(picture->u, cs, chroma_left, chroma_top),
                               clip_origin(picture->v, cs, chroma_left, chroma_top), cs,
                               clip_origin(picture->alpha_uv, cs, chroma_left, chroma_top), cs,
                               chroma_width, chroma_height, 255, 0, 0, half_w, half_h, dx, dy);
    return;
  }
  render_clipped_blit(colour_row, 0, coverage, half_w, half_w, half_h,
                      clip_origin(picture->u, cs, chroma_left, chroma_top), cs, chroma_width,
                      chroma_height, 0, 0, half_w, half_h, dx, dy);
  render_clipped_blit(colour_row + half_w, 0, coverage, half_w, half_w, half_h,
                      clip_origin(picture->v, cs, chroma_left, chroma_top), cs, chroma_width,
                      chroma_height, 0, 0, half_w, half_h, dx, dy);
}
