// media/engine/vs_display.h: the display object (kind 3). Each run it asks its source for
// pictures of its own size and hands every new picture to its window of the display module
// (video/display_layer/display_layer.h), which keeps its own copy.
// Threads: every entry point takes "vsm"; the run is the run loop's (vsm held). The mouse and
// key call-ups run on the display module's thread.
// Ownership: the object is the creator's until vs_display_destroy; the window is the
// object's.
#pragma once
#include <cstdint>

#include "media/engine/vstream_port.h"
#include "video/display_layer/display_layer.h"

struct vs_display;
struct vs_object;

// Ids whose high half is this give the window an aspect factor of the low half (8.8 fixed
// point width factor).
constexpr uint32_t vs_display_aspect_id = 0x3EEF0000u;

// Never null. A window the display module refuses gives a broken object, which the run loop
// reports once and never runs. `title` is cut to 127 characters; `parent` points to a parent
// window handle or is null.
[[nodiscard]] vs_display* vs_display_create(int32_t id, int32_t width, int32_t height,
                                            const char* title, void* const* parent);
[[nodiscard]] vs_display* vs_display_create_ex(int32_t id, int32_t width, int32_t height,
                                               const char* title);
// Replace the window's mouse (by default one of the object's own that does nothing) and key
// call-ups; nothing without a window.
void vs_display_set_callback(vs_display* display, void* user, display_mouse_fn callback);
void vs_display_set_key_callback(vs_display* display, void* user, display_key_fn callback);
vs_frame_port::input* vs_display_get_input(vs_display* display);
// The window's handle; null without a window.
void* vs_display_get_window(vs_display* display);
// Moves and resizes the window (1 on success; 0 without a window). The pictures asked for
// keep the object's size.
int vs_display_configure(vs_display* display, int32_t x, int32_t y, int32_t width, int32_t height);
// True for a null or broken display.
bool vs_display_is_broken(vs_display* display);
vs_object* vs_display_object(vs_display* display);
// Never refuses (returns 1): an input still connected is disconnected first, so the source
// stops counting the display.
int vs_display_destroy(vs_display* display);

void vs_display_run(vs_object* object, int pass);
