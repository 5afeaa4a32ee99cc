// Surface record initialisers.
#include "video/vutil/surface.h"

namespace {

// Everything but the flags; chroma stride is half the stride, band 0, no alpha planes.
void fill(surface* picture, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v, int stride) {
  // Values are narrowed to int16_t without a check, so callers must keep sizes and stride within
  // 32767.
  picture->width = static_cast<int16_t>(width);
  picture->height = static_cast<int16_t>(height);
  picture->stride = static_cast<int16_t>(stride);
  picture->chroma_stride = static_cast<int16_t>(stride / 2);
  picture->y = y;
  picture->u = u;
  picture->v = v;
  picture->alpha_y = nullptr;
  picture->alpha_uv = nullptr;
  picture->flags = 0;
  picture->band = 0;
}

}  // namespace

surface* surface_init_i420(int width, int height, surface* picture, uint8_t* block) {
  // For 176 x 144, U starts at 25344 and V at 31680. V's offset comes from the pixel total, so odd
  // sizes can leave a gap after U: 8 bytes for 17 x 17.
  long luma = static_cast<long>(width) * height;
  fill(picture, width, height, block, block + luma, block + luma * 5 / 4, width);
  return picture;
}

void surface_init_contiguous(surface* picture, int width, int height, uint8_t* block, int stride) {
  uint8_t* u = block + static_cast<long>(height) * stride;
  uint8_t* v = u + static_cast<long>(stride / 2) * (height / 2);
  fill(picture, width, height, block, u, v, stride);
  // Must follow fill, which resets the flags to 0.
  picture->flags = SURFACE_ONE_BLOCK;
}

void surface_init_full(surface* picture, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v,
                       uint8_t* alpha_y, uint8_t* alpha_uv, int stride) {
  fill(picture, width, height, y, u, v, stride);
  // One alpha plane is enough to set the flag; surface_check then rejects the surface for the
  // plane that is null.
  if (alpha_y || alpha_uv) {
    picture->alpha_y = alpha_y;
    picture->alpha_uv = alpha_uv;
    picture->flags = SURFACE_ALPHA;
  }
}

void surface_init_planes(surface* picture, int width, int height, uint8_t* y, uint8_t* u,
                         uint8_t* v, int stride) {
  fill(picture, width, height, y, u, v, stride);
}
