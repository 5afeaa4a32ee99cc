// devices/display_stretch.h: the fallback display driver: stretches a canvas onto its device
// window through the window system's device context (area averaging), no palette on true
// colour.
// Threads: the display's window thread.
// Ownership: the record is the display layer's until its destroy entry.
#pragma once
#include <cstdint>

#include "devices/display_driver.h"

struct platform_rect;

struct display_stretch {
  display_driver_ops ops;  // first: the layer holds the record through it
  int32_t width;           // even
  int32_t height;
  uint8_t full_screen;
  platform_window* device_window;
  char device_name[display_driver_name_capacity];
};

// The lowest bit of `width` is the full-screen flag. Prints its console line first; null when
// allocation fails.
[[nodiscard]] display_stretch* display_stretch_create(int32_t width, int32_t height,
                                              const char* device_name,
                                              platform_window* const* device_window);
void display_stretch_draw(display_driver_ops* driver, platform_window* main_window,
                      platform_window* device_window, const surface* picture, canvas* image);
void display_stretch_destroy(display_driver_ops* driver);
// The canvas stretched onto `target` (device-window coordinates) and put on the screen.
void display_stretch_stretch(platform_window* device_window, const canvas* image,
                         const platform_rect& target);
