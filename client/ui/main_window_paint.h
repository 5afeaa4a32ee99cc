// client/ui/main_window_paint.h: the main window's look: the title band's height, where the
// logo and the title go, and the frame picture itself (the light grey frame, its outline, the
// logo's half for the focus, the title and the button groups) painted into any DC, so that
// the window's paint and the tests draw the same pixels. Private to main_window*.cpp and
// their tests.
// Threads: the main thread (the window's); the arithmetic from any.
#pragma once
#include <cstdint>

#include "client/ui/main_window_layout.h"
#include "platform/window.h"

struct platform_bitmap;

constexpr uint32_t main_window_frame_colour = 0xE0E0E0;    // the frame's light grey
constexpr uint32_t main_window_outline_colour = 0x7E7E7E;  // the window's outline
constexpr uint32_t main_window_title_colour = 0x303030;    // the title of the focused window
constexpr uint32_t main_window_title_inactive_colour = 0x909090;
constexpr int32_t main_window_title_gap = 8;  // between the logo and the title

// The title band: the larger of the default font's line (height plus external leading)
// scaled by 13/8 and half the logo's height (one of its two states).
int32_t main_window_title_height_of(int32_t line_height, int32_t logo_height);
// The logo's top-left corner in the window: 8 from the left, its state centred on the title
// band's middle.
platform_point main_window_logo_origin(const main_window_metrics& metrics, int32_t logo_height);

// What the frame picture shows.
struct main_window_frame_picture {
  int32_t width, height;
  main_window_metrics metrics;
  const main_window_region* window_region;  // the rounded outline
  const main_window_region* frame_region;   // the outline less the video area
  platform_bitmap* logo;                    // both states stacked; null: none
  bool active;                              // the window has the focus: the upper state
  const char* title;
  platform_window* login;  // asked to paint the background while it exists
  platform_rect screen_rectangle;  // the window's, for the login window's request
  bool with_bottom_left;   // the call's buttons (not while the login window is up)
};
// Paints the frame picture into `dc` (a surface of the window's size).
void main_window_paint_frame(platform_dc* dc, const main_window_frame_picture& picture);
