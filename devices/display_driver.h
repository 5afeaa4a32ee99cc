// devices/display_driver.h: the head every display driver record begins with, through which
// the display window layer draws, moves and destroys its drivers.
// Threads: the display's window thread.
#pragma once
#include <cstdint>

struct canvas;
struct platform_window;
struct surface;

struct display_driver_ops;
// Paints the device window's part of the picture (exactly one of picture and canvas is set).
using display_driver_draw_fn = void (*)(display_driver_ops* driver, platform_window* main_window,
                                        platform_window* device_window, const surface* picture,
                                        canvas* image);
using display_driver_destroy_fn = void (*)(display_driver_ops* driver);
// After the device window moved or was resized; 1.
using display_driver_moved_fn = int32_t (*)(display_driver_ops* driver);

constexpr int32_t display_driver_name_capacity = 32;

struct display_driver_ops {
  display_driver_draw_fn draw;
  display_driver_destroy_fn destroy;
  display_driver_moved_fn moved;
  char name[display_driver_name_capacity];  // shown by the diagnostic overlay
};

// The moved step both drivers share: nothing to do.
int32_t display_driver_moved(display_driver_ops* driver);
