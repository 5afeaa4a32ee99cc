// platform/window.h: the product's window system: windows (top-level, child, full-screen
// popup) with geometry, client rectangles and point mapping; a 32-bit backing canvas per
// window (pixels 0x00RRGGBB, rows top-down) drawn through device contexts, and a present
// step that puts the dirty part of the canvas on the screen. Display devices and monitors
// are plain data. Two backends: X11 (Xlib, MIT-SHM when it works) and headless (window
// records whose canvases tests read, a present counter, a configurable monitor layout).
// The backend is chosen once (platform_settings_platform: x11, headless, or x11 when a
// display connection opens), or by a test before the first window.
// Threads: a window is used by the thread that created it (X11 keeps one display connection
// per window-owning thread). The lists of devices and monitors and the headless layout may
// be read from any thread. Lock order: the window registry lock -> nothing.
// Ownership: a window is its creator's until platform_window_destroy; children are destroyed
// before their parent by the caller.
#pragma once
#include <cstdint>

#include "platform/settings.h"

struct platform_window;
struct platform_dc;

struct platform_rect {
  int32_t left, top, right, bottom;
};
struct platform_point {
  int32_t x, y;
};

enum class platform_window_kind : uint8_t { top_level, child, popup_full_screen };
enum class platform_stretch_mode : uint8_t {
  color_on_color,  // nearest source pixel
  halftone,        // area averaging: each target pixel the overlap-weighted mean
};

constexpr int32_t platform_display_name_capacity = 32;
struct platform_display_device {
  char name[platform_display_name_capacity];
  bool attached, primary, mirroring;
};
struct platform_monitor {
  platform_rect rectangle;  // in screen coordinates
  char device_name[platform_display_name_capacity];
};
constexpr int32_t platform_display_capacity = 8;

// --- Backend ---

// The backend windows use: the setting, or when it is unset x11 if a display connection
// opens, else headless (logged once). Never automatic.
platform_backend platform_window_backend();
// Chooses the backend (x11 or headless) before the first window; false when windows exist or
// when x11 is asked for and no display connection opens.
[[nodiscard]] bool platform_window_use_backend(platform_backend backend);

// --- Lifetime ---

// `rectangle` is in screen coordinates for top-level windows and popups (a full-screen popup
// whose rectangle is empty covers the primary monitor), in the parent's client coordinates
// for children. Null when the size is not positive, a child has no parent, or the backend
// refuses (an X11 visual it cannot feed is logged).
[[nodiscard]] platform_window* platform_window_create(platform_window_kind kind,
                                                      platform_window* parent,
                                                      platform_rect rectangle,
                                                      const char* title);
void platform_window_destroy(platform_window* window);  // null is ignored

// --- Geometry ---

platform_window_kind platform_window_kind_of(const platform_window* window);
platform_window* platform_window_parent(const platform_window* window);
// The window's rectangle in screen coordinates.
platform_rect platform_window_rectangle(const platform_window* window);
// The client rectangle: (0, 0) to the client size.
platform_rect platform_window_client_rectangle(const platform_window* window);
// Moves and resizes (same coordinates as at creation); the canvas keeps its top-left part.
[[nodiscard]] bool platform_window_move(platform_window* window, platform_rect rectangle);
platform_point platform_window_client_to_screen(const platform_window* window,
                                                platform_point point);
platform_point platform_window_screen_to_client(const platform_window* window,
                                                platform_point point);
// Maps `count` points from `from`'s client coordinates to `to`'s (null: the screen).
void platform_window_map_points(const platform_window* from, const platform_window* to,
                                platform_point* points, int32_t count);
// False once the display server is lost or reported the window gone.
bool platform_window_alive(const platform_window* window);
// The display server's id of the window (0 on the headless backend).
uint64_t platform_window_native_id(const platform_window* window);

// --- Canvas and drawing ---

// The backing canvas: client width x height pixels, `stride_pixels` apart.
uint32_t* platform_window_pixels(platform_window* window, int32_t* stride_pixels);
// A device context on the window's canvas; released by platform_dc_release.
[[nodiscard]] platform_dc* platform_window_get_dc(platform_window* window);
void platform_dc_release(platform_dc* dc);
// Stretches a top-down 32-bit picture (width x height, rows `stride_bytes` apart) onto
// `target` (client coordinates). A target larger than the window is clipped without
// changing the scale. Marks the drawn part dirty. False for an empty picture or target.
bool platform_dc_stretch_dib(platform_dc* dc, platform_rect target, const uint32_t* pixels,
                             int32_t width, int32_t height, int32_t stride_bytes,
                             platform_stretch_mode mode);
// Marks a part of the client area dirty (as drawn by other means).
void platform_window_invalidate(platform_window* window, platform_rect rectangle);
// Puts the dirty rectangle on the screen; false when the window is dead.
bool platform_window_present(platform_window* window);

// The stretch alone, into any 32-bit destination of `dest_width` x `dest_height`.
void platform_stretch(uint32_t* destination, int32_t dest_stride_pixels, int32_t dest_width,
                      int32_t dest_height, platform_rect target, const uint32_t* pixels,
                      int32_t width, int32_t height, int32_t stride_bytes,
                      platform_stretch_mode mode);

// 0x00RRGGBB to 16-bit 565 and 555 (low bits dropped), shared with the display drivers.
inline uint16_t platform_pixel_to_565(uint32_t p) {
  return static_cast<uint16_t>(((p >> 19) << 11) | (((p >> 10) & 0x3F) << 5) | ((p >> 3) & 0x1F));
}
inline uint16_t platform_pixel_to_555(uint32_t p) {
  return static_cast<uint16_t>((((p >> 19) & 0x1F) << 10) | (((p >> 11) & 0x1F) << 5) |
                               ((p >> 3) & 0x1F));
}

// --- Display devices and monitors ---

int32_t platform_display_devices(platform_display_device* devices, int32_t capacity);
int32_t platform_monitors(platform_monitor* monitors, int32_t capacity);

// --- Headless backend ---

// Replaces the layout (at most platform_display_capacity of each); null restores the default,
// one device "DISPLAY1" with one monitor of TB_DESKTOP at (0, 0).
void platform_window_headless_set_layout(const platform_display_device* devices,
                                         int32_t device_count, const platform_monitor* monitors,
                                         int32_t monitor_count);
// Presents of the window so far.
uint32_t platform_window_headless_presents(const platform_window* window);
