// Reference border extension.
#include "video/vutil/yuv_extend.h"

#include <cstring>

#include "media/base/os.h"
#include "video/vutil/surface.h"

namespace {

// Pads planes in place, copying edge samples of the inner picture outward into a border that lies
// inside the given width and height. The side pass runs first, then the vertical pass copies whole
// lines, sides included. The surface functions apply this to luma and then to both half-size
// chroma planes.
bool border_accepted(int border) {
  return border >= 0 && (border == 12 || border % 8 == 0);
}

}  // namespace

void plane_extend_horizontal(uint8_t* plane, int stride, int width, int rows, int border) {
  if (!border_accepted(border)) os_exitf("bad yuv extend border width %d\n", border);
  for (int row = 0; row < rows; ++row) {
    uint8_t* line = plane + static_cast<ptrdiff_t>(row) * stride;
    // With width 352 and border 16, columns 0 to 15 take sample 16 and columns 336 to 351 take
    // sample 335.
    std::memset(line, line[border], border);
    std::memset(line + width - border, line[width - border - 1], border);
  }
}

void plane_extend_vertical(uint8_t* plane, int stride, int width, int height, int border) {
  if (width % 4 != 0) os_exitf("bad yuv extend yuv-extend width %d\n", width);
  const uint8_t* top = plane + static_cast<ptrdiff_t>(border) * stride;
  const uint8_t* bottom = plane + static_cast<ptrdiff_t>(height - border - 1) * stride;
  for (int row = 0; row < border; ++row) {
    std::memcpy(plane + static_cast<ptrdiff_t>(row) * stride, top, width);
    std::memcpy(plane + static_cast<ptrdiff_t>(height - border + row) * stride, bottom, width);
  }
}

void plane_extend_borders(uint8_t* plane, int stride, int width, int height, int border) {
  plane_extend_horizontal(plane, stride, width, height, border);
  plane_extend_vertical(plane, stride, width, height, border);
}

void yuv_extend_borders(surface* picture, int border, int, int) {
  plane_extend_borders(picture->y, picture->stride, picture->width, picture->height, border);
  // The chroma passes check the halved border again: luma 24 gives 12, which is accepted, but 12
  // gives 6 and 8 gives 4, which stop the process after luma has been written. The halved width
  // must also be a multiple of 4.
  int chroma_border = border / 2;
  int chroma_width = picture->width / 2;
  int chroma_height = picture->height / 2;
  plane_extend_borders(picture->u, picture->chroma_stride, chroma_width, chroma_height,
                       chroma_border);
  plane_extend_borders(picture->v, picture->chroma_stride, chroma_width, chroma_height,
                       chroma_border);
}

void yuv_extend_borders_16(surface* picture) {
  yuv_extend_borders(picture, 16, 0, 0);
}
