// Picture utilities: sample addresses, checksums and the visible byte stamp.
#include <cstdint>
#include <cstring>

#include "media/base/os.h"
#include "video/vutil/surface.h"

namespace {

constexpr int kGlyphSize = 8;
constexpr int kGlyphPitch = 12;
constexpr int kBandLines = 20;
// The stamp spans columns width/2 - 44 .. width/2 + 48 and lines height/2 - 10 .. + 9.
constexpr int kStampMinWidth = 96;
constexpr int kStampMinHeight = 20;

void draw_glyph(uint8_t* top_left, ptrdiff_t stride, bool one) {
  for (int row = 0; row < kGlyphSize; ++row) {
    for (int column = 0; column < kGlyphSize; ++column) {
      bool lit =
          one ? (row == column || row + column == kGlyphSize - 1)
              : (row == 0 || row == kGlyphSize - 1 || column == 0 || column == kGlyphSize - 1);
      top_left[row * stride + column] = lit ? 255 : 0;
    }
  }
}

}  // namespace

void surface_pixel_pointers(const surface* picture, int x, int y, uint8_t** py, uint8_t** pu,
                            uint8_t** pv) {
  *py = picture->y + static_cast<ptrdiff_t>(y) * picture->stride + x;
  ptrdiff_t chroma = static_cast<ptrdiff_t>(y / 2) * picture->chroma_stride + x / 2;
  *pu = picture->u + chroma;
  *pv = picture->v + chroma;
}

// A word that would reach past the width is read short (missing bytes 0): on the last line
// of a plane without padding the full word would lie outside the plane.
uint32_t plane_xor_checksum(const uint8_t* plane, int width, int rows, int stride) {
  if (rows <= 0 || width <= 0) return 0;
  uint32_t sum = 0;
  for (int row = 0; row < rows; ++row) {
    const uint8_t* line = plane + static_cast<ptrdiff_t>(row) * stride;
    for (int offset = 0; offset < width; offset += 4) {
      uint32_t word = 0;
      int bytes = width - offset < 4 ? width - offset : 4;
      for (int i = 0; i < bytes; ++i) word |= uint32_t{line[offset + i]} << (8 * i);
      sum ^= word;
    }
  }
  os_hook_barrier(plane, static_cast<size_t>(rows) * stride);
  return sum;
}

uint32_t surface_xor_checksum(const surface* picture, bool with_y, bool with_u, bool with_v) {
  if (!picture) return 0;
  uint32_t sum = 0;
  int chroma_width = picture->width / 2;
  int chroma_rows = picture->height / 2;
  if (with_y)
    sum ^= plane_xor_checksum(picture->y, picture->width, picture->height, picture->stride);
  if (with_u)
    sum ^= plane_xor_checksum(picture->u, chroma_width, chroma_rows, picture->chroma_stride);
  if (with_v)
    sum ^= plane_xor_checksum(picture->v, chroma_width, chroma_rows, picture->chroma_stride);
  return sum;
}

// Pictures smaller than the stamp are left alone: it would be written outside the plane.
void surface_stamp_byte(surface* picture, uint32_t value) {
  if (!picture || !picture->y || picture->width < kStampMinWidth ||
      picture->height < kStampMinHeight)
    return;
  ptrdiff_t stride = picture->stride & ~3;
  uint8_t* band = picture->y + (picture->height / 2 - kBandLines / 2) * stride;
  for (int line = 0; line < kBandLines; ++line)
    std::memset(band + line * stride, 0, picture->width);
  uint8_t* glyphs =
      picture->y + (picture->height / 2 - kGlyphSize / 2) * stride + picture->width / 2 - 44;
  for (int k = 0; k < 8; ++k) draw_glyph(glyphs + k * kGlyphPitch, stride, (value >> (7 - k)) & 1);
}
