// Clearing, rectangle copies, clones and field interleaving.
#include <cstdint>
#include <cstring>

#include "media/base/os.h"
#include "video/vutil/vs_surface.h"
#include "video/vutil/surface.h"

namespace {

constexpr uint8_t kBlackLuma = 0;
constexpr uint8_t kGreyChroma = 128;

// Fills `rows` lines of `width` bytes; a plane without padding in one run.
void fill_plane(uint8_t* plane, int width, int rows, int stride, uint8_t value) {
  if (!plane || width <= 0 || rows <= 0) return;
  if (width == stride) {
    std::memset(plane, value, static_cast<size_t>(stride) * rows);
    return;
  }
  for (int row = 0; row < rows; ++row)
    std::memset(plane + static_cast<ptrdiff_t>(row) * stride, value, width);
}

// Copies `rows` lines of `words` 32-bit words between two planes, each addressed with its
// stride rounded down to 4 as the word copy requires.
void copy_words(const uint8_t* source, int source_stride, uint8_t* destination,
                int destination_stride, int x, int y, int words, int rows) {
  if (words <= 0) return;
  ptrdiff_t from_stride = source_stride & ~3;
  ptrdiff_t to_stride = destination_stride & ~3;
  for (int row = 0; row < rows; ++row)
    std::memcpy(destination + (y + row) * to_stride + x, source + (y + row) * from_stride + x,
                static_cast<size_t>(words) * 4);
}

bool fits(const surface* picture, int x, int y, int w, int h) {
  return int64_t{x} + w <= picture->width && int64_t{y} + h <= picture->height;
}

void interleave(const uint8_t* field, int field_stride, uint8_t* frame, int frame_stride, int width,
                int rows) {
  for (int row = 0; row < rows; ++row)
    std::memcpy(frame + static_cast<ptrdiff_t>(2 * row) * frame_stride,
                field + static_cast<ptrdiff_t>(row) * field_stride, width);
}

}  // namespace

// The chroma planes are cleared over their (height/2) lines: a whole-plane run of
// height x chroma_stride / 2 bytes would run half a line past a plane of odd height.
void surface_clear(surface* picture) {
  if (!picture) return;
  bool packed = picture->width == picture->stride;
  int chroma_width = packed ? picture->chroma_stride : picture->width / 2;
  fill_plane(picture->y, picture->width, picture->height, picture->stride, kBlackLuma);
  fill_plane(picture->u, chroma_width, picture->height / 2, picture->chroma_stride, kGreyChroma);
  fill_plane(picture->v, chroma_width, picture->height / 2, picture->chroma_stride, kGreyChroma);
  surface_debug_hook();
}

// The rectangle is checked against the source as well as the destination: a source smaller
// than the destination would otherwise be read past its planes.
void surface_yuv420_copy(const surface* source, int x, int y, int w, int h, surface* destination) {
  if (!source || !destination) return;
  if (x < 0 || y < 0 || w < 0 || h < 0 || !fits(destination, x, y, w, h))
    os_exitf("surface_yuv420_copy: bad rectange! %d %d %d %d %dx%d\n", x, y, w, h,
             destination->width, destination->height);
  if (!fits(source, x, y, w, h))
    os_exitf("surface_yuv420_copy: rectangle beyond the source! %d %d %d %d %dx%d\n", x, y, w, h,
             source->width, source->height);
  copy_words(source->y, source->stride, destination->y, destination->stride, x, y, w / 4, h);
  int chroma_words = (w / 2) / 4;
  copy_words(source->u, source->chroma_stride, destination->u, destination->chroma_stride, x / 2,
             y / 2, chroma_words, h / 2);
  copy_words(source->v, source->chroma_stride, destination->v, destination->chroma_stride, x / 2,
             y / 2, chroma_words, h / 2);
}

surface* surface_clone(const surface* picture) {
  if (!picture) return nullptr;
  surface* copy = vs_surface_create(picture->width, picture->height, "clone");
  if (!copy) return nullptr;
  surface_yuv420_copy(picture, 0, 0, picture->width, picture->height, copy);
  return copy;
}

void surface_field_combine(const surface* top, const surface* bottom, surface* frame) {
  if (!top || !bottom || !frame) return;
  int code = 0;
  if (top->width != bottom->width) code = 1;
  if (top->width != frame->width) code = 2;
  if (top->height != bottom->height) code = 3;
  if (frame->height != 2 * top->height) code = 4;
  if (code) {
    os_errorf("Field combine error %d\n", code);
    return;
  }
  int width = top->width;
  int rows = top->height;
  interleave(top->y, top->stride, frame->y, frame->stride, width, rows);
  interleave(bottom->y, bottom->stride, frame->y + frame->stride, frame->stride, width, rows);
  const uint8_t* top_chroma[2] = {top->u, top->v};
  const uint8_t* bottom_chroma[2] = {bottom->u, bottom->v};
  uint8_t* frame_chroma[2] = {frame->u, frame->v};
  for (int plane = 0; plane < 2; ++plane) {
    interleave(top_chroma[plane], top->chroma_stride, frame_chroma[plane], frame->chroma_stride,
               width / 2, rows / 2);
    interleave(bottom_chroma[plane], bottom->chroma_stride,
               frame_chroma[plane] + frame->chroma_stride, frame->chroma_stride, width / 2,
               rows / 2);
  }
  surface_debug_hook();
}
