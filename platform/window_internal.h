// platform/window_internal.h: the window record and the backend table shared by the window
// system's common part (window.cpp) and its X11 backend (window_x11.cpp).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"

struct window_x11_state;
struct window_queue;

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
  // Messages.
  platform_window_procedure procedure;  // null: the default procedure
  uint32_t class_style;
  void* user_data;
  std::string title;
  window_queue* queue;      // the creating thread's
  bool paint_needed;        // under the queue's lock
  // What the window system learns from the procedure before the backend makes the window.
  platform_point max_size;  // 0: none
  int32_t aspect_256;       // width / height in 1/256, 0: none
  std::mutex text_mutex;
  std::vector<platform_text_call> text_calls;
};

struct platform_bitmap;
struct platform_region;
struct window_region_deleter {
  void operator()(platform_region* region) const;  // gfx.cpp
};

// A window's DC draws on the window's canvas; a memory DC (window null) on its bitmap.
struct platform_dc {
  platform_window* window;
  platform_bitmap* bitmap = nullptr;
  std::unique_ptr<platform_region, window_region_deleter> clip{};  // null: none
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

// --- Queues (window_queue.cpp) ---

// Registers a new window with the calling thread's queue, and removes it (its posted
// messages, timers and pending sends dropped).
void window_queue_attach(platform_window* window);
void window_queue_detach(platform_window* window);
// Input from a backend, for the window's thread: a button (double clicks decided here, one
// rule for every backend), a key (WM_KEYDOWN typing `character`), or any message.
void window_queue_button(platform_window* window, platform_mouse_button button, bool down,
                         int32_t x, int32_t y);
void window_queue_input(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam, uint32_t character);
// The calling thread's display server went away: its next platform_get_message returns 0.
void window_queue_connection_lost();
// Every top-level window is posted `message`.
void window_queue_broadcast(uint32_t message);
// Counts a screen-saver reset a backend made.
void window_screen_saver_reset_counted();
// The window's geometry as the display server reports it: canvas resized, WM_SIZE and
// WM_MOVE sent when they changed.
void window_apply_geometry(platform_window* window, platform_rect rectangle);

// The X11 backend: open_test tells whether a display connection opens.
extern const window_backend_ops window_x11_ops;
bool window_x11_display_opens();
// Marks the X11 windows of `display` dead: the one whose id is `id`, or all when it is 0.
void window_x11_mark_dead(struct _XDisplay* display, unsigned long id);
// The calling thread's display connection, -1 when it has none.
int window_x11_thread_fd();
// Turns the calling thread's pending X events into messages; false once the connection is
// lost.
bool window_x11_pump();
// Whether Xlib holds events of the calling thread's connection not yet turned into messages.
bool window_x11_events_queued();
// With a screen-saver hold taken, resets the server's screen saver when due; the platform
// clock time of the next reset (UINT64_MAX: none).
uint64_t window_x11_keep_awake(uint64_t now_ms);
// Gives the window the input focus (full-screen popups take it).
void window_x11_raise(platform_window* window);
