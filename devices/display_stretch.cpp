// The fallback display driver over the window system's device contexts.
#include "devices/display_stretch.h"

#include <cstdio>
#include <cstring>

#include "devices/canvas.h"
#include "media/base/os.h"
#include "platform/window.h"

// Paints by stretching a canvas through the device window's device context, keeping no drawing
// state between paints. display_stretch_create fills the function table through which the layer
// calls draw and destroy; draw works out the target rectangle, converts a surface to a temporary
// canvas when no canvas was given, and passes both to display_stretch_stretch.
int32_t display_driver_moved(display_driver_ops*) { return 1; }

display_stretch* display_stretch_create(int32_t width, int32_t height, const char* device_name,
                                platform_window* const* device_window) {
  std::printf("Using Windows Graphics Device Interface (GDI) display driver\n");
  std::fflush(stdout);
  auto* driver = static_cast<display_stretch*>(os_aligned_malloc(sizeof(display_stretch)));
  if (driver == nullptr) return nullptr;
  std::memset(driver, 0, sizeof *driver);
  driver->ops.draw = display_stretch_draw;
  driver->ops.destroy = display_stretch_destroy;
  driver->ops.moved = display_driver_moved;
  std::snprintf(driver->ops.name, sizeof driver->ops.name, "GDI");
  // The flag is taken from the raw width before the bit is cleared: 641 means full screen and a
  // width of 640.
  driver->full_screen = static_cast<uint8_t>(width & 1);
  driver->width = width & ~1;
  driver->height = height;
  // The window handle is read through the pointer once, here; drawing uses the window passed to it
  // instead.
  driver->device_window = device_window != nullptr ? *device_window : nullptr;
  std::snprintf(driver->device_name, sizeof driver->device_name, "%s",
                device_name != nullptr ? device_name : "");
  return driver;
}

void display_stretch_stretch(platform_window* device_window, const canvas* image,
                         const platform_rect& target) {
  platform_dc* dc = platform_window_get_dc(device_window);
  // True-colour canvases need no palette: the halftone stretch averages in RGB.
  (void)platform_dc_stretch_dib(dc, target, image->pixels, image->width, image->height,
                                canvas_stride(image), platform_stretch_mode::halftone);
  platform_dc_release(dc);
  (void)platform_window_present(device_window);
}

void display_stretch_draw(display_driver_ops*, platform_window* main_window,
                      platform_window* device_window, const surface* picture, canvas* image) {
  if (main_window == nullptr || device_window == nullptr) return;
  // The main window's client rectangle in device-window coordinates.
  platform_rect client = platform_window_client_rectangle(main_window);
  // Both corners are mapped as points, so the rectangle keeps its size while its origin moves to
  // the device window.
  platform_point corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
  platform_window_map_points(main_window, device_window, corners, 2);
  platform_rect target{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
  // Holds only a canvas made here, so the destroy below never frees the caller's image; it stays
  // null when the caller gave one.
  canvas* temporary = nullptr;
  if (image == nullptr && picture != nullptr)
    image = temporary = display_layer_canvas_from_surface(picture);
  if (image == nullptr) return;
  display_stretch_stretch(device_window, image, target);
  canvas_destroy(temporary);
}

// ops is the first member, so this pointer is also the address of the allocated record.
void display_stretch_destroy(display_driver_ops* driver) { os_aligned_free(driver); }
