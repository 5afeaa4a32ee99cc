// Self-contained surfaces, the validity check, sizes and the platform hooks.
#include "video/vutil/surface.h"

#include <cstdint>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"

namespace {

size_t round_up_16(int value) {
  return (static_cast<size_t>(value) + 15) & ~size_t{15};
}

// The record holds its dimensions as int16_t, so larger values would be altered on storing. This
// is looser than surface_check: 0 x 0 or 3000 x 2000 can be created but does not pass the check.
bool representable(int width, int height) {
  return width >= 0 && height >= 0 && width <= INT16_MAX && height <= INT16_MAX;
}

// The last failing condition decides, so a surface with several faults reports the latest.
int error_code(const surface* picture) {
  // With width 0 and a null v, for example, the code is surface_no_v, not surface_bad_width.
  int code = surface_ok;
  if (picture->width <= 0) code = surface_bad_width;
  if (picture->height <= 0) code = surface_bad_height;
  if (picture->width > surface_width_max) code = surface_too_wide;
  if (picture->height > surface_height_max) code = surface_too_high;
  if (!picture->y) code = surface_no_y;
  if (!picture->u) code = surface_no_u;
  if (!picture->v) code = surface_no_v;
  if (picture->flags & SURFACE_ALPHA) {
    if (!picture->alpha_y) code = surface_no_alpha_y;
    if (!picture->alpha_uv) code = surface_no_alpha_uv;
  }
  return code;
}

using plane_hook = void (*)(const void*, size_t);

// Lengths are counted in strides, so line padding is included. The alpha planes reuse the luma and
// chroma lengths because they share those strides. Plane pointers go to the hook without a null
// test.
void for_each_plane(const surface* picture, plane_hook hook) {
  if (!picture) return;
  size_t luma = static_cast<size_t>(picture->stride) * picture->height;
  size_t chroma = static_cast<size_t>(picture->height / 2) * picture->chroma_stride;
  hook(picture->y, luma);
  hook(picture->u, chroma);
  hook(picture->v, chroma);
  if (picture->flags & SURFACE_ALPHA) {
    hook(picture->alpha_y, luma);
    hook(picture->alpha_uv, chroma);
  }
}

}  // namespace

// Both dimensions are rounded up separately: 18 x 18 asks for 32 x 32 x 3/2 = 1536 bytes, more
// than the packed layout fills.
void surface_yuv420_memreq(int width, int height, size_t* record_bytes, size_t* plane_bytes) {
  *record_bytes = sizeof(surface);
  *plane_bytes = round_up_16(width) * round_up_16(height) * 3 / 2;
}

surface* surface_yuv420_create(int width, int height) {
  if (!representable(width, height)) return nullptr;
  mmgr_fxns* memory = get_default_mmgr();
  size_t record_bytes = 0;
  size_t plane_bytes = 0;
  surface_yuv420_memreq(width, height, &record_bytes, &plane_bytes);
  auto* planes = static_cast<uint8_t*>(memory->alloc(plane_bytes));
  if (!planes) return nullptr;
  auto* picture = static_cast<surface*>(memory->alloc(record_bytes));
  if (!picture) {
    memory->free(planes);
    return nullptr;
  }
  return surface_init_i420(width, height, picture, planes);
}

// Relies on y still being the start of the plane block, as surface_init_i420 set it. U and V lie
// inside that block and must not be freed on their own.
int surface_yuv420_destroy(surface* picture) {
  if (!picture) return 0;
  mmgr_fxns* memory = get_default_mmgr();
  if (picture->y) memory->free(picture->y);
  memory->free(picture);
  return 1;
}

int surface_check(const surface* picture, const char* name) {
  if (!picture) {
    dbg_trace("NO SURF     ");
    return 0;
  }
  // Traced before the verdict, so valid surfaces leave a record too. Width goes in the upper 16
  // bits and height in the lower: 176 x 144 becomes 0x00B00090. The uint16_t cast stops a negative
  // height from spreading its sign into the width.
  dbg_trace2(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(picture)),
             static_cast<uint32_t>(picture->width) << 16 | static_cast<uint16_t>(picture->height),
             "vald");
  int code = error_code(picture);
  if (code == surface_ok) return 1;
  dbg_trace1(static_cast<uint32_t>(code), "VALIDATE");
  os_errorf("surface validate failed [%s] err %d w=%d h=%d y=%x u=%x v=%x stride=%d\n", name, code,
            picture->width, picture->height, picture->y, picture->u, picture->v, picture->stride);
  return 0;
}

int surface_validate(const surface* picture, const char* name) {
  return surface_check(picture, name);
}

int surface_validate_default(const surface* picture) {
  return surface_validate(picture, "?");
}

// In quarters of the luma size, Y is 4, U and V 1 each, alpha_y 4 and alpha_uv 1, hence 6 or 11. A
// stride of 176 and 144 lines give 38016 bytes, or 69696 with alpha.
uint32_t surface_byte_size(const surface* picture) {
  if (!picture) return 0;
  uint32_t luma = static_cast<uint32_t>(picture->stride) * static_cast<uint32_t>(picture->height);
  return (picture->flags & SURFACE_ALPHA) ? luma * 11 >> 2 : luma * 6 >> 2;
}

void surface_hook_barrier(const surface* picture) {
  for_each_plane(picture, os_hook_barrier);
}

void surface_hook_sync(const surface* picture) {
  for_each_plane(picture, os_hook_sync);
}
