// devices/display_vidsurf.h: the display driver over video surfaces (platform/vidsurf.h): one
// device per monitor, the primary surface clipped to the device window, one off-screen
// surface (YV12 for YUV pictures when offered, else the desktop's RGB format) stretched onto
// the screen by a blit; lost surfaces are restored. Console lines go to stdout; log lines
// through vs_log.
// Threads: the display's window thread (the display mutex held during draw).
// Ownership: the record is the display layer's until its destroy entry.
#pragma once
#include <cstdint>

#include "devices/display_driver.h"
#include "platform/vidsurf.h"

struct display_vidsurf {
  display_driver_ops ops;  // first: the layer holds the record through it
  uint8_t full_screen;
  int32_t format_code;     // canvas_surface_code, or 4 for YV12
  platform_window* device_window;
  vidsurf_device* device;
  vidsurf_surface* primary;
  vidsurf_surface* offscreen;
  uint8_t yuv_surface;
  char device_name[display_driver_name_capacity];
  platform_rect monitor;
  vidsurf_guid guid;       // zero until a device's monitor meets ours
};

constexpr int32_t display_vidsurf_code_yv12 = 4;

// The lowest bit of `width` is the full-screen flag; `aspect` is not used. Null when the
// surfaces cannot be set up (the layer then uses the stretch driver for this monitor).
[[nodiscard]] display_vidsurf* display_vidsurf_create(int32_t width, int32_t height,
                                                  const char* device_name, int32_t aspect,
                                                  platform_window* const* device_window,
                                                  int32_t left, int32_t top, int32_t right,
                                                  int32_t bottom);
void display_vidsurf_draw(display_driver_ops* driver, platform_window* main_window,
                        platform_window* device_window, const surface* picture, canvas* image);
void display_vidsurf_destroy(display_driver_ops* driver);
// Sets up the device and surfaces at the size (rounded up to 16); 1 or 0.
int32_t display_vidsurf_setup(platform_window* device_window, display_vidsurf* driver, int32_t width,
                            int32_t height, bool yuv_wanted);
void display_vidsurf_restore(display_vidsurf* driver);
