// platform/vidsurf.h: video surfaces in the manner of a DirectDraw device, emulated headless:
// devices with monitor rectangles, a cooperative level and a clipper on a device window, a
// primary surface whose blits land (clipped) in that window's canvas, off-screen surfaces
// in the configured desktop format or YV12 when offered, locks, a stretching blit and
// restore. Tests configure the desktop format, switch the emulation off, and inject losses
// and failures. On X11 there is no such device: creation always fails there.
// Results are 0 or one of the negative codes below, as the drivers expect.
// Threads: a device and its surfaces are used by one thread; the headless settings have
// their own lock.
// Ownership: surfaces and devices are the creator's until released; release surfaces first.
#pragma once
#include <cstdint>

#include "platform/window.h"

struct vidsurf_device;
struct vidsurf_surface;

constexpr int32_t vidsurf_ok = 0;
constexpr int32_t vidsurf_surface_lost = static_cast<int32_t>(0x887601C2u);
constexpr int32_t vidsurf_failed = static_cast<int32_t>(0x80004005u);
constexpr uint32_t vidsurf_fourcc_yv12 = 0x32315659u;  // "YV12"

struct vidsurf_guid {
  uint8_t bytes[16];
};

struct vidsurf_device_info {
  vidsurf_guid guid;
  char driver[32];
  char description[64];
  bool has_monitor;
  platform_rect monitor;
};

struct vidsurf_pixel_format {
  uint32_t fourcc;  // 0 for RGB
  uint32_t bit_count;
  uint32_t red_mask, green_mask, blue_mask;
};

struct vidsurf_description {
  int32_t width, height, pitch;
  vidsurf_pixel_format format;
};

// Converts a YV12 picture into 32-bit pixels for the blit (the display drivers' converter).
using vidsurf_yuv_converter = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                       int32_t luma_stride, int32_t chroma_stride, int32_t width,
                                       int32_t height, uint8_t* destination,
                                       int32_t destination_stride);

// --- Devices ---

// Calls `each` for every device (one per monitor of the headless layout); the count.
int32_t vidsurf_enumerate(void (*each)(void* context, const vidsurf_device_info* device),
                          void* context);
[[nodiscard]] int32_t vidsurf_create(const vidsurf_guid* guid, vidsurf_device** device);
int32_t vidsurf_set_cooperative_level(vidsurf_device* device, platform_window* window);
// The primary surface, clipped to the device window (the clipper's window).
int32_t vidsurf_create_primary(vidsurf_device* device, platform_window* clip_window,
                               vidsurf_surface** surface);
// An off-screen surface in the desktop format, or YV12 when `yv12` (failing when not offered).
int32_t vidsurf_create_offscreen(vidsurf_device* device, int32_t width, int32_t height, bool yv12,
                                 vidsurf_surface** surface);
void vidsurf_release_surface(vidsurf_surface* surface);  // null is ignored
void vidsurf_release_device(vidsurf_device* device);     // null is ignored
void vidsurf_set_yuv_converter(vidsurf_yuv_converter converter);

// --- Surfaces ---

int32_t vidsurf_describe(vidsurf_surface* surface, vidsurf_description* description);
int32_t vidsurf_lock(vidsurf_surface* surface, int32_t width, int32_t height, uint8_t** data,
                     int32_t* pitch);
int32_t vidsurf_unlock(vidsurf_surface* surface);
// Stretches (0, 0, width, height) of `source` onto `target` of the primary (coordinates of
// its device's monitor), clipped to the clipper's window, which is then presented.
int32_t vidsurf_blit(vidsurf_surface* primary, platform_rect target, vidsurf_surface* source,
                     int32_t width, int32_t height);
int32_t vidsurf_restore(vidsurf_surface* surface);

// --- Headless settings ---

enum class vidsurf_fault : uint8_t {
  create,      // the device cannot be made
  offscreen,   // off-screen surfaces cannot be made
  describe,    // describing a surface fails
  lock_lost,   // the next lock finds the surface lost
  lock,        // the next lock fails otherwise
  unlock,
  blit_lost,   // the next blit finds the surface lost
  count
};

// On, desktop 32 bits (0xFF0000, 0xFF00, 0xFF), YV12 offered, no faults.
void vidsurf_headless_reset();
void vidsurf_headless_set_enabled(bool enabled);
void vidsurf_headless_set_desktop_format(uint32_t bit_count, uint32_t red_mask,
                                         uint32_t green_mask, uint32_t blue_mask);
void vidsurf_headless_set_yv12(bool offered);
// The fault hits the next `times` calls of its step (0 clears it).
void vidsurf_headless_set_fault(vidsurf_fault fault, int32_t times);
// Surfaces restored since the reset.
int32_t vidsurf_headless_restores();
