// video/vutil/vs_surface.h: the engine's own pictures, each in one guarded block: the
// `surface` record in the first 64 bytes, the planes after it. Luma width is rounded up to 32
// and the height to the next multiple of 8 above it for room; the luma stride is the width
// rounded up to 16. Creation checks no picture limits (surface_validate does).
// Threads: any thread. Ownership: the caller's until vs_free.
#pragma once
#include <cstdint>

struct surface;

// Room for the record at the start of a surface block.
constexpr int vs_surface_record_bytes = 64;
// Flag of vs_surface_alloc and vs_surface_create_flags: add the two alpha planes.
constexpr uint32_t vs_surface_with_alpha = 2;
// Largest width or height the block arithmetic and the 16-bit record fields accept.
constexpr int vs_surface_dimension_max = 16384;

// Null when the memory manager has no block, or for a width or height outside
// 0..vs_surface_dimension_max. The name is accepted and not stored.
[[nodiscard]] surface* vs_surface_create(int width, int height, const char* name);
[[nodiscard]] surface* vs_surface_create_default(int width, int height);
[[nodiscard]] surface* vs_surface_create_flags(int width, int height, uint32_t flags,
                                               const char* name);
[[nodiscard]] surface* vs_surface_alloc(int width, int height, uint32_t flags);
// Pictures come from the general allocator, so there is no surface store that could fail.
inline int vs_surface_store_failures() {
  return 0;
}
