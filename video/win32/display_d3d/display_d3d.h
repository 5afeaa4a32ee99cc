// video/win32/display_d3d/display_d3d.h: the display module, the window a display object
// (media/engine/vs_display.h) shows its pictures in. This build has the headless bodies:
// there is one display at a time, it keeps a copy of every picture shown (the test reads
// them, and may have each appended to a Y4M file), its creation can be refused, and the test
// can fire its mouse and key call-ups. A windowed backend later fills the same calls.
// Threads: show runs on the video engine thread with "vsm" held; the other calls come from
// the application's threads; the headless state has its own lock, never held while a
// call-up runs.
// Ownership: a display is the creator's until display_win32_destroy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct display_win32;
struct surface;

constexpr size_t display_title_max = 127;

using display_mouse_fn = void (*)(void* user, int32_t x, int32_t y, uint32_t buttons);
using display_key_fn = void (*)(void* user, uint32_t key, uint32_t flags);

// A display of width x height called `title`; `aspect` an 8.8 fixed-point width factor (0:
// none); `parent` points to a parent window handle or is null. Null when refused.
[[nodiscard]] display_win32* display_win32_create(int32_t width, int32_t height, const char* title,
                                                  int32_t aspect, void* const* parent);
// Takes its own copy of the picture and schedules a repaint.
void display_win32_show(display_win32* display, const surface* picture);
void display_win32_set_mouse_callback(display_win32* display, void* user,
                                      display_mouse_fn callback);
void display_win32_set_key_callback(display_win32* display, void* user, display_key_fn callback);
void* display_win32_window_handle(display_win32* display);
// Moves and resizes the window; 1 on success.
int display_win32_move_handle(display_win32* display, int32_t x, int32_t y, int32_t width,
                              int32_t height);
void display_win32_destroy(display_win32* display);

// --- Headless backend ---

struct display_headless_info {
  bool open;
  int32_t width, height;
  std::string title;
  int32_t aspect;
  void* const* parent;
  int32_t x, y, window_width, window_height;  // the last move
};

// Forgets the shown pictures, the refusal and the file. A display still open stays open.
void display_headless_reset();
// Whether the next creations are refused.
void display_headless_refuse(bool refuse);
// Each picture shown from now on is also appended to this Y4M file (empty: none). The
// stream header is written with the first picture; the pictures must keep one size.
void display_headless_set_file(const std::string& path);
display_headless_info display_headless_current();
// The pictures shown since the reset, packed as Y, U, V.
std::vector<std::vector<uint8_t>> display_headless_shown();
// Fire the open display's call-ups; false when there is no display or no call-up.
bool display_headless_fire_mouse(int32_t x, int32_t y, uint32_t buttons);
bool display_headless_fire_key(uint32_t key, uint32_t flags);
