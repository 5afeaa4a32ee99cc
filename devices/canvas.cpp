// The canvas: lifetime, copies, packing into display surface formats, and drawing.
#include "devices/canvas.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/base/os.h"
#include "platform/window.h"
#include "video/vutil/surface.h"

// Allocates 32-bit pictures as a record plus a separate pixel block, copies or packs their pixels
// into display memory, and draws into them. A surface reaches a display format in two steps:
// display_layer_canvas_from_surface makes a converted canvas, then canvas_to_surface_format packs
// it row by row through a table indexed by format code. Copying and packing do no clipping, so the
// caller's sizes must fit; lines and rectangles go through canvas_set_pixel, which drops outside
// points.
canvas* canvas_create(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto* picture = static_cast<canvas*>(os_aligned_malloc(sizeof(canvas)));
  if (picture == nullptr) return nullptr;
  picture->width = width;
  picture->height = height;
  picture->pixels = static_cast<uint32_t*>(os_aligned_malloc(size_t(width) * size_t(height) * 4));
  if (picture->pixels == nullptr) {
    os_aligned_free(picture);
    return nullptr;
  }
  return picture;
}

void canvas_destroy(canvas* picture) {
  if (picture == nullptr) return;
  os_aligned_free(picture->pixels);
  os_aligned_free(picture);
}

void canvas_blit(const canvas* picture, int32_t x, int32_t y, int32_t width, int32_t height,
                 uint8_t* destination, int32_t destination_stride) {
  size_t row_bytes = size_t(width) * 4;
  // The row step is the canvas width, not the copied width: with a canvas 10 wide, (2, 3) starts
  // at byte (3 * 10 + 2) * 4 = 128.
  const uint8_t* source = reinterpret_cast<const uint8_t*>(picture->pixels) +
                          (size_t(y) * size_t(picture->width) + size_t(x)) * 4;
  // Full-width rows lying back to back on both sides copy as one block, remainder included.
  if (x == 0 && width == picture->width && size_t(destination_stride) == row_bytes) {
    std::memcpy(destination, source, row_bytes * size_t(height));
    return;
  }
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(destination + int64_t{row} * destination_stride,
                source + size_t(row) * size_t(picture->width) * 4, row_bytes);
}

canvas* display_layer_canvas_from_surface(const surface* picture) {
  canvas* out = canvas_create(picture->width, picture->height);
  if (out == nullptr) return nullptr;
  yuv420_to_rgb32(picture->y, picture->u, picture->v, picture->stride, picture->chroma_stride,
                  picture->width, picture->height, reinterpret_cast<uint8_t*>(out->pixels),
                  canvas_stride(out));
  return out;
}

namespace {

using pack_row_fn = void (*)(const uint32_t* in, int32_t width, uint8_t* out);

void pack_row_32(const uint32_t* in, int32_t width, uint8_t* out) {
  std::memcpy(out, in, size_t(width) * 4);
}
void pack_row_24(const uint32_t* in, int32_t width, uint8_t* out) {
  for (int32_t x = 0; x < width; ++x) {
    // The low byte goes first and the top byte is dropped: 0x00112233 becomes 33 22 11.
    out[x * 3] = static_cast<uint8_t>(in[x]);
    out[x * 3 + 1] = static_cast<uint8_t>(in[x] >> 8);
    out[x * 3 + 2] = static_cast<uint8_t>(in[x] >> 16);
  }
}
void pack_row_555(const uint32_t* in, int32_t width, uint8_t* out) {
  for (int32_t x = 0; x < width; ++x) {
    uint16_t p = platform_pixel_to_555(in[x]);
    std::memcpy(out + x * 2, &p, 2);
  }
}
void pack_row_565(const uint32_t* in, int32_t width, uint8_t* out) {
  for (int32_t x = 0; x < width; ++x) {
    uint16_t p = platform_pixel_to_565(in[x]);
    std::memcpy(out + x * 2, &p, 2);
  }
}
// Indexed by canvas_surface_code, so the order must follow the enum's values 0 to 3.
constexpr pack_row_fn pack_rows[] = {pack_row_32, pack_row_24, pack_row_555, pack_row_565};

}  // namespace

// Writes the whole canvas, so the locked surface must hold at least its width and height.
bool canvas_to_surface_format(const canvas* picture, int32_t code,
                              const canvas_surface_lock* lock) {
  if (code < 0 || code >= static_cast<int32_t>(std::size(pack_rows))) return false;
  if (code == canvas_code_rgb32) {
    canvas_blit(picture, 0, 0, picture->width, picture->height, lock->data, lock->pitch);
    return true;
  }
  for (int32_t y = 0; y < picture->height; ++y)
    pack_rows[code](picture->pixels + size_t(y) * size_t(picture->width), picture->width,
                    lock->data + int64_t{y} * lock->pitch);
  return true;
}

void canvas_fill(canvas* picture, uint32_t value) {
  std::fill_n(picture->pixels, size_t(picture->width) * size_t(picture->height), value);
}

void canvas_set_pixel(canvas* picture, int32_t x, int32_t y, uint32_t value) {
  if (x < 0 || y < 0 || x >= picture->width || y >= picture->height) return;
  *canvas_pixel_ptr(picture, x, y) = value;
}

// Steps one pixel at a time along the longer axis (y when both are equal) and interpolates the
// other with a truncating division. (0, 0) to (4, 2) sets x 0 to 3 with y 0, 0, 1, 1. The swaps
// make the loop run upwards, so the end left out is the one with the larger stepped coordinate,
// whichever order the caller gave.
void canvas_draw_line(canvas* picture, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      uint32_t value) {
  int64_t dx = std::abs(int64_t{x1} - x0), dy = std::abs(int64_t{y1} - y0);
  if (dx == 0 && dy == 0) return;
  if (dy < dx) {
    if (x1 < x0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    for (int64_t x = x0; x < x1; ++x)
      canvas_set_pixel(picture, static_cast<int32_t>(x),
                       static_cast<int32_t>(y0 + ((x - x0) * (int64_t{y1} - y0)) / (int64_t{x1} - x0)),
                       value);
  } else {
    if (y1 < y0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    for (int64_t y = y0; y < y1; ++y)
      canvas_set_pixel(picture,
                       static_cast<int32_t>(x0 + ((y - y0) * (int64_t{x1} - x0)) / (int64_t{y1} - y0)),
                       static_cast<int32_t>(y), value);
  }
}

// With x0 < x1 and y0 < y1, the corner the top line leaves out, (x1, y0), is the first pixel of
// the right line, and the left line's (x0, y1) the first of the bottom one; (x1, y1) is set by
// none.
void canvas_draw_rect(canvas* picture, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      uint32_t value) {
  canvas_draw_line(picture, x0, y0, x1, y0, value);
  canvas_draw_line(picture, x0, y1, x1, y1, value);
  canvas_draw_line(picture, x0, y0, x0, y1, value);
  canvas_draw_line(picture, x1, y0, x1, y1, value);
}

void canvas_subtract(const canvas* a, const canvas* b, canvas* out) {
  size_t count = size_t(out->width) * size_t(out->height);
  // Whole words are subtracted, so a borrow crosses channels: 0x00000100 - 0x00000001 gives
  // 0x000000FF. Each index is read before it is written, so out may be a or b.
  for (size_t i = 0; i < count; ++i) out->pixels[i] = a->pixels[i] - b->pixels[i];
}
