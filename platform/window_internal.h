// platform/window_internal.h: the window record and the backend table shared by the window
// system's common part (window.cpp) and its X11 backend (window_x11.cpp).
#pragma once
#include <atomic>
#include <vector>

#include "platform/window.h"

struct window_x11_state;

struct platform_window {
  platform_window_kind kind;
  platform_window* parent;
  platform_rect rectangle;  // screen coordinates, or the parent's client coordinates
  int32_t width, height;    // client size
  std::vector<uint32_t> pixels;
  platform_rect dirty;      // empty when right <= left
  uint32_t presents;
  std::atomic<bool> dead;
  window_x11_state* x11;    // null on the headless backend
};

struct platform_dc {
  platform_window* window;
};

// What a backend does beyond the common record.
struct window_backend_ops {
  bool (*create)(platform_window* window, const char* title);
  void (*destroy)(platform_window* window);
  bool (*move)(platform_window* window);
  bool (*present)(platform_window* window, platform_rect dirty);
  uint64_t (*native_id)(const platform_window* window);
  int32_t (*monitors)(platform_monitor* monitors, int32_t capacity);
  int32_t (*devices)(platform_display_device* devices, int32_t capacity);
};

// The X11 backend: open_test tells whether a display connection opens.
extern const window_backend_ops window_x11_ops;
bool window_x11_display_opens();
// Marks the X11 windows of `display` dead: the one whose id is `id`, or all when it is 0.
void window_x11_mark_dead(struct _XDisplay* display, unsigned long id);
