// Engine surfaces in guarded blocks.
#include "video/vutil/vs_surface.h"

#include <cstddef>

#include "media/base/vs_mem.h"
#include "video/vutil/surface.h"

// The record sits at the start of the block and the planes begin at this fixed offset, so a larger
// record would overlap the luma.
static_assert(sizeof(surface) <= vs_surface_record_bytes);

surface* vs_surface_alloc(int width, int height, uint32_t flags) {
  if (width < 0 || height < 0 || width > vs_surface_dimension_max ||
      height > vs_surface_dimension_max)
    return nullptr;
  vs_mem_ensure_default();
  // The height formula always leaves at least one spare line: 144 becomes 152 and 143 becomes 144.
  // For 176 x 144 the padded luma is 192 x 152 = 29184 bytes, while the stride stays 176.
  size_t padded_width = (static_cast<size_t>(width) + 31) & ~size_t{31};
  size_t padded_height = (static_cast<size_t>(height) + 8) & ~size_t{7};
  size_t luma = padded_width * padded_height;
  size_t size = luma * 3 / 2 + vs_surface_record_bytes;
  if (flags & vs_surface_with_alpha) size += luma * 5 / 4;
  auto* block = static_cast<uint8_t*>(vs_guarded_malloc(size));
  if (!block) return nullptr;
  auto* picture = reinterpret_cast<surface*>(block);
  uint8_t* planes = block + vs_surface_record_bytes;
  int stride = (width + 15) & ~15;
  if (flags & vs_surface_with_alpha) {
    // These planes are spaced by the padded sizes; the branch without alpha packs them by stride
    // and real height instead.
    uint8_t* u = planes + luma;
    uint8_t* v = u + luma / 4;
    uint8_t* alpha_y = v + luma / 4;
    uint8_t* alpha_uv = alpha_y + luma;
    surface_init_full(picture, width, height, planes, u, v, alpha_y, alpha_uv, stride);
  } else {
    surface_init_contiguous(picture, width, height, planes, stride);
  }
  // The surface pointer is also the block's address, so record and planes are released together.
  return picture;
}

surface* vs_surface_create(int width, int height, const char*) {
  return vs_surface_alloc(width, height, 0);
}

surface* vs_surface_create_default(int width, int height) {
  return vs_surface_create(width, height, "unknown");
}

surface* vs_surface_create_flags(int width, int height, uint32_t flags, const char*) {
  return vs_surface_alloc(width, height, flags);
}
