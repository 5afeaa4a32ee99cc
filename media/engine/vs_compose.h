// media/engine/vs_compose.h: the compose object (kind 7), which paints up to 32 input
// pictures into one output picture, each into its configured rectangle (its sub-picture) on
// one of eleven layers, higher layers over lower ones, with optional grey chroma, borders
// and a fade-in. The application decides the layout; this object only executes it. It asks
// each source for a picture of its rectangle's size, and announces a new output picture once
// the visible sources have delivered (or after 8 compositions without all of them). It can
// mark its output for split encoding.
// Threads: every entry point takes "vsm"; the run, the request and the get-picture function
// are called on the engine thread with vsm held.
// Ownership: the object is the creator's until vs_compose_destroy returns 1; the output and
// the cached pictures are its own.
#pragma once
#include <cstdint>

#include "media/engine/vstream_port.h"

struct vs_compose;
struct vs_object;

constexpr int vs_compose_inputs = 32;
constexpr int vs_compose_layers = 11;  // 0 (bottom) to 10

// Sub-picture flags.
constexpr int32_t vs_compose_visible = 0x10;
constexpr int32_t vs_compose_fade_in = 0x40;
constexpr int32_t vs_compose_grey = 0x400;
constexpr int32_t vs_compose_border_mask = 0x4000F;  // any of these draws a border
// The blend word's low byte: 0 hidden, 255 opaque.
constexpr uint16_t vs_compose_alpha_mask = 0xFF;

// Aspect codes (in the output's flags at surface_aspect_mask).
constexpr uint16_t vs_compose_aspect_4_3 = 0x1000;
constexpr uint16_t vs_compose_aspect_16_9 = 0x2000;
constexpr uint16_t vs_compose_aspect_square = 0x3000;

// A width not a multiple of 8 is logged and rounded down.
[[nodiscard]] vs_compose* vs_compose_create(int32_t id, int32_t width, int32_t height);
// `aspect` in 16.16: times width over height it gives the picture's display aspect (4:3 or
// 16:9 make codes 0x1000 and 0x2000), and 1.0 means square pixels (0x3000).
[[nodiscard]] vs_compose* vs_compose_create_ex(int32_t id, int32_t width, int32_t height,
                                               int32_t aspect);
// Sub-picture `index`: x and width are rounded down to multiples of 8 and y to even, each
// with a logged warning. An index outside 0..31 is logged and changes nothing.
void vs_compose_configure(vs_compose* compose, int32_t index, int32_t x, int32_t y,
                          int32_t width, int32_t height, uint32_t blend, int32_t layer,
                          int32_t flags);
// New size: the output, the aspect code, every sub-picture, freeze and split are cleared.
void vs_compose_reset(vs_compose* compose, int32_t width, int32_t height);
void vs_compose_resize(vs_compose* compose, int32_t width, int32_t height, int32_t aspect);
void vs_compose_set_aspect(vs_compose* compose, int32_t aspect);
// On stops composing; off lets the next run compose again.
void vs_compose_freeze(vs_compose* compose, int32_t on);
// Only vertical splits over the whole width: anything else stops the process. A band that
// does not fit the output or the band word is logged and changes nothing.
void vs_compose_split_configure(vs_compose* compose, int32_t on, int32_t horizontal,
                                int32_t position, int32_t width, int32_t height);
// Sets redraw and gives the output.
vs_frame_port::output* vs_compose_get_output(vs_compose* compose);
// Forgets the sub-picture's cached picture and wait, and gives input `index` (null outside
// 0..31).
vs_frame_port::input* vs_compose_release_input(vs_compose* compose, int32_t index);
// 1 when destroyed; 0 ("Compose destroy failed"), changing nothing, while an input is
// connected or the output has consumers.
[[nodiscard]] int vs_compose_destroy(vs_compose* compose);
vs_object* vs_compose_object(vs_compose* compose);
// The aspect code of a 16.16 aspect at a picture size, as vs_compose_create_ex takes it.
uint16_t vs_compose_aspect_code(int32_t aspect, int32_t width, int32_t height);

void vs_compose_run(vs_object* object, int pass);
void vs_compose_request(void* owner, const vs_frame_request* request);
bool vs_compose_get_frame(void* owner, surface** picture);
