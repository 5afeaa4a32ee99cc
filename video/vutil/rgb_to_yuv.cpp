// 32-bit RGB capture pictures to YUV 4:2:0.
#include <algorithm>

#include "video/vutil/plane_draw.h"

namespace {

// BT.601 full-range weights x 128, each chroma set rounded to sum to 0 so that every grey
// gives 128/128.
constexpr int kUr = -22, kUg = -42, kUb = 64;
constexpr int kVr = 64, kVg = -54, kVb = -10;

// The weights add up to 256, so the shift by 8 maps white to exactly 255 and the result always
// fits a byte.
uint8_t luma(int r, int g, int b) {
  return static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
}

// 16384 is 128 x 128, the grey midpoint before the shift by 7. Pure blue gives U = (16320 + 16384)
// >> 7 = 255.
uint8_t chroma(int wr, int wg, int wb, int r, int g, int b) {
  return static_cast<uint8_t>(std::clamp((wr * r + wg * g + wb * b + 16384) >> 7, 0, 255));
}

}  // namespace

void rgb_to_yuv420(const uint8_t* source, int source_stride_bytes, int width, int height,
                   uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int chroma_stride) {
  // The width is cut to a multiple of 4, and an odd last row is not converted, because the loop
  // below takes rows in pairs.
  width &= ~3;
  if (width <= 0 || height < 2) return;
  ptrdiff_t source_stride = static_cast<ptrdiff_t>(source_stride_bytes / 4) * 4;
  for (int pair = 0; pair < height / 2; ++pair) {
    for (int half = 0; half < 2; ++half) {
      int row = 2 * pair + half;
      const uint8_t* pixel = source + row * source_stride;
      uint8_t* out = y + static_cast<ptrdiff_t>(row) * y_stride;
      for (int x = 0; x < width; ++x, pixel += 4) out[x] = luma(pixel[2], pixel[1], pixel[0]);
    }
    // Chroma is not averaged: each 2 x 2 group takes the colour of its upper left pixel, hence the
    // step of 8 bytes. Bytes 0, 1 and 2 are blue, green and red.
    const uint8_t* pixel = source + 2 * pair * source_stride;
    uint8_t* out_u = u + static_cast<ptrdiff_t>(pair) * chroma_stride;
    uint8_t* out_v = v + static_cast<ptrdiff_t>(pair) * chroma_stride;
    for (int x = 0; x < width / 2; ++x, pixel += 8) {
      out_u[x] = chroma(kUr, kUg, kUb, pixel[2], pixel[1], pixel[0]);
      out_v[x] = chroma(kVr, kVg, kVb, pixel[2], pixel[1], pixel[0]);
    }
  }
}
