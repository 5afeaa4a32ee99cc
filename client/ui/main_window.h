// client/ui/main_window.h: the main window of class "KlavWindowClass", a pop-up with a
// sizing frame of its own around the video area: its creation size, the private messages
// other threads post to it, its layout, sizing and full screen, its keys and menu, its
// closing and destruction (which tear the tunnel down with local reason 2 and end the
// message loop).
// Threads: the main thread (the window's procedure); other threads only post to it (the
// display's thread posts its right clicks itself), and main_window_call_up may be called
// from any thread.
#pragma once
#include <cstdint>

#include "platform/window.h"

constexpr int32_t main_window_band_height = 17;  // the top-right button group's height
// The title band as the client's font and logo make it: half the logo's height (21), which
// is more than the default font's line (10 pixels, no external leading) scaled by 13/8. The
// window computes it again when it is made and keeps its video area when it differs.
constexpr int32_t main_window_title_height = 21;
constexpr int32_t main_window_margin = 8;        // left and right of the video area
constexpr int32_t main_window_frame_below = 36;  // frame below the video area

// The window's outer size for the start's video area: 800x600, or 1024x576 wide.
platform_point main_window_creation_size(bool widescreen);
// The procedure of "KlavWindowClass".
intptr_t main_window_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                               intptr_t lparam);
// Opens the menu at (x, y) of the video area: posts WM_NCRBUTTONUP (1, screen point).
void main_window_show_menu_at(int32_t x, int32_t y);
// Whether CM_CALL_UP has come.
bool main_window_call_up();

void main_window_reset_for_tests();
