// video/display_layer/display_text.cpp: the window system's text call drawn with the
// picture code's text drawing. The window canvas is 32-bit RGB and the text drawing blends
// coverage into a luma plane, so each colour channel of the part of the canvas the text can
// touch goes through a scratch plane as luma, with that channel of the text colour as the
// luma colour (chroma untouched): inside the text's box every channel gets exactly the blend a
// picture's luma would; outside it the canvas keeps its pixels.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/window.h"
#include "video/vutil/font.h"
#include "video/vutil/surface.h"
#include "video/display_layer/display_layer.h"

namespace {

constexpr uint32_t unit_scale = 0x10000;
// The text drawing's pen starts 1.5 pixels right of x at unit scale (font.h).
constexpr int pen_pad = 384;
// Its run buffers start on multiples of 8 columns of the picture: the scratch plane starts on
// such a column of the canvas, so the text lands in it as it would in a whole picture.
constexpr int column_group = 8;
// Margins around the text's box that the run buffers may span (all of it blended, outside
// the glyphs with zero coverage).
constexpr int margin_x = 9;
constexpr int margin_top = 2;
constexpr int margin_bottom = 6;
constexpr int channel_shifts[] = {16, 8, 0};

int floor_to(int value, int step) {
  return value >= 0 ? value / step * step : -((-value + step - 1) / step * step);
}
int ceil_to(int value, int step) { return -floor_to(-value, step); }

}  // namespace

platform_rect display_layer_draw_text(uint32_t* pixels, int32_t stride_pixels, int32_t width,
                                      int32_t height, int32_t x, int32_t y, uint32_t colour,
                                      const char* text) {
  constexpr platform_rect nothing{0, 0, 0, 0};
  font_record* font = font_slot(0);
  if (font == nullptr || pixels == nullptr || text == nullptr || width <= 0 || height <= 0)
    return nothing;
  uint16_t codes[font_draw_max_codes + 1];
  int count = 0;
  while (count < font_draw_max_codes && text[count] != 0) {
    codes[count] = static_cast<uint8_t>(text[count]);
    ++count;
  }
  codes[count] = 0;
  if (count == 0) return nothing;

  // (x, y) is the top-left corner of the text, as the window system's text call has it: the
  // pen line goes as far below y as the text reaches above it.
  int min_x, min_y, max_x, max_y;
  font_get_extent(font, codes, 0, 0, &min_x, &min_y, &max_x, &max_y, unit_scale, unit_scale);
  const int pen_y = y - (min_y >> 8);
  const int left = x + ((pen_pad + min_x) >> 8);
  const int right = x + ((pen_pad + max_x + 255) >> 8);
  const int top = y;
  const int bottom = pen_y + ((max_y + 255) >> 8);

  const int region_left = std::max(0, floor_to(left - margin_x, column_group));
  const int region_top = std::max(0, top - margin_top);
  const int region_right = std::min(int(width), right + margin_x);
  const int region_bottom = std::min(int(height), bottom + margin_bottom);
  if (region_right <= region_left || region_bottom <= region_top) return nothing;
  // Even sides for the chroma planes, rows of whole 8-byte groups; never beyond a picture.
  const int plane_width =
      std::min(ceil_to(region_right - region_left, column_group), surface_width_max);
  const int plane_height = std::min(ceil_to(region_bottom - region_top, 2), surface_height_max);
  const int copy_width = std::min(region_right - region_left, plane_width);
  const int copy_height = std::min(region_bottom - region_top, plane_height);

  // Only the text's box goes back: the blend takes a little off samples it passes with no
  // coverage, which outside the box would leave a faint frame of the run buffers around the
  // text.
  const platform_rect kept{std::max(left, region_left), std::max(top, region_top),
                           std::min(right, region_left + copy_width),
                           std::min(bottom, region_top + copy_height)};
  if (kept.right <= kept.left || kept.bottom <= kept.top) return nothing;

  // 8-byte words keep the luma plane on the alignment the run blend asks for.
  const size_t luma_bytes = size_t(plane_width) * size_t(plane_height);
  std::vector<uint64_t> block((luma_bytes * 3 / 2 + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(block.data());
  std::fill(bytes + luma_bytes, bytes + luma_bytes * 3 / 2, uint8_t{128});
  surface plane{};
  surface_init_i420(plane_width, plane_height, &plane, bytes);

  for (int shift : channel_shifts) {
    std::fill(bytes, bytes + luma_bytes, uint8_t{0});
    for (int row = 0; row < copy_height; ++row) {
      const uint32_t* source = pixels + ptrdiff_t(region_top + row) * stride_pixels + region_left;
      uint8_t* line = bytes + ptrdiff_t(row) * plane_width;
      for (int column = 0; column < copy_width; ++column)
        line[column] = uint8_t(source[column] >> shift);
    }
    const uint32_t luma_colour = ((colour >> shift) & 255) << 16;  // U = V = 0: luma only
    font_draw_text(font, codes, x - region_left, pen_y - region_top, &plane, 0, 0, plane_width,
                   plane_height, luma_colour, 0, unit_scale, unit_scale);
    for (int row = kept.top; row < kept.bottom; ++row) {
      uint32_t* target = pixels + ptrdiff_t(row) * stride_pixels;
      const uint8_t* line = bytes + ptrdiff_t(row - region_top) * plane_width - region_left;
      for (int column = kept.left; column < kept.right; ++column)
        target[column] = (target[column] & ~(255u << shift)) | uint32_t(line[column]) << shift;
    }
  }
  return kept;
}

namespace {

// The box of `text` drawn at (0, 0) in 1/256 pixel, as font_get_extent gives it; false for
// an empty text or before the font module started.
bool text_box(const char* text, int* left, int* top, int* right, int* bottom) {
  return font_text_extent_unscaled(0, text, 0, 0, top, left, bottom, right) != 0;
}

}  // namespace

platform_point display_layer_text_extent(const char* text) {
  int left, top, right, bottom;
  if (text == nullptr || !text_box(text, &left, &top, &right, &bottom)) return {0, 0};
  // Where display_layer_draw_text's box ends right of x, and the height of its ink.
  return {(pen_pad + right + 255) >> 8, (bottom - top + 255) >> 8};
}

platform_text_metrics display_layer_text_metrics() {
  // The height of every printable character's ink together; the average width is that of
  // "x", which the box of "xx" exceeds that of "x" by (the last code counts its width, the
  // others their advance).
  char printable[96];
  for (int code = 32; code < 127; ++code) printable[code - 32] = char(code);
  printable[95] = 0;
  int left, top, right, bottom, x_right, xx_right;
  if (!text_box(printable, &left, &top, &right, &bottom) ||
      !text_box("x", &left, &left, &x_right, &left) ||
      !text_box("xx", &left, &left, &xx_right, &left))
    return {0, 0, 0};
  return {(bottom - top + 255) >> 8, 0, (xx_right - x_right + 128) >> 8};
}

const platform_text_engine display_layer_text_engine = {
    display_layer_draw_text, display_layer_text_extent, display_layer_text_metrics};
