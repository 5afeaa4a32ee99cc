// platform/screen_capture_x11.h: the screen grab's X11 backend, used by screen_capture.cpp
// when windows are on X11: a connection of its own, the root window read into an image
// (shared memory when MIT-SHM works), every capability answered from the default visual.
#pragma once
#include <cstdint>

struct screen_capture_x11;

// Null when no display connection opens.
screen_capture_x11* screen_capture_x11_open(int32_t* width, int32_t* height);
void screen_capture_x11_close(screen_capture_x11* grab);
// The visual is true colour in a layout the grab can widen to 32 bits.
bool screen_capture_x11_readable(const screen_capture_x11* grab);
bool screen_capture_x11_has_palette(const screen_capture_x11* grab);
int32_t screen_capture_x11_depth(const screen_capture_x11* grab);
bool screen_capture_x11_make_image(screen_capture_x11* grab, int32_t width, int32_t height);
// The root window into the image, then as 32-bit rows (blue lowest, top byte 0) into `pixels`
// (width x height, rows of width x 4 bytes).
bool screen_capture_x11_copy(screen_capture_x11* grab, uint8_t* pixels);
