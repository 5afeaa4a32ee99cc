// media/engine/vs_scaleto.h: the scale-to object (kind 10), which turns whatever picture its
// source offers into a picture of one fixed size. Every video chain has one: camera or
// backdrop into the encoder, desktop capture into the content encoder, each decoder and the
// self view into the compose object. It passes the source's own picture through once the
// source has settled on the exact size with aligned planes, and copies the consumer's frame
// requests upstream at its own size so that the source can follow.
// Threads: create, configure, the getters and destroy take "vsm"; the run, the request and
// the get-picture function are called on the engine thread with vsm held.
// Ownership: the object is the creator's until vs_scaleto_destroy returns 1; the scaled
// picture is the object's, a passed-through picture stays the source's.
#pragma once
#include <cstdint>

#include "media/engine/vstream_port.h"

struct vs_scaleto;
struct vs_object;

// Configuration flag: never pass the source's picture through.
constexpr uint32_t vs_scaleto_never_pass = 0x2000;
// New source pictures scaled before pass-through is allowed, after create and configure.
constexpr uint32_t vs_scaleto_countdown_start = 8;
// Runs after create, configure or vs_scaleto_get_input during which a source smaller than the
// target is not scaled up (it may still be following the request).
constexpr uint32_t vs_scaleto_follow_runs = 6;

// A width not a multiple of 8 is logged and rounded down; a size above 1984 x 1280 is logged
// and kept; a width or height of 0 stops the process ("Bad scaleto size <w>x<h>").
[[nodiscard]] vs_scaleto* vs_scaleto_create(int32_t id, int32_t width, int32_t height,
                                            uint32_t flags);
// New target size (taken as given) and flags; the scaled picture goes and the countdown and
// run count start again.
void vs_scaleto_configure(vs_scaleto* scaleto, int32_t width, int32_t height, uint32_t flags);
// Restarts the run count (the wait for a source that follows the request) and gives the input.
vs_frame_port::input* vs_scaleto_get_input(vs_scaleto* scaleto);
vs_frame_port::output* vs_scaleto_get_output(vs_scaleto* scaleto);
// 1 when destroyed; 0, changing nothing, while the input is connected or the output has
// consumers.
[[nodiscard]] int vs_scaleto_destroy(vs_scaleto* scaleto);
vs_object* vs_scaleto_object(vs_scaleto* scaleto);

// The run, the output's request and get-picture functions.
void vs_scaleto_run(vs_object* object, int pass);
void vs_scaleto_request(void* owner, const vs_frame_request* request);
bool vs_scaleto_get_frame(void* owner, surface** picture);
