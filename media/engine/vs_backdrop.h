// media/engine/vs_backdrop.h: the backdrop object (kind 17), a picture of one flat colour:
// the video source when no camera is there, and the compose object's background.
// Threads: create and destroy take "vsm"; the run and the get-picture function are called on
// the engine thread with vsm held.
// Ownership: the object is the creator's until vs_backdrop_destroy returns 1; its picture is
// its own.
#pragma once
#include <cstdint>

#include "media/engine/vstream_port.h"

struct vs_backdrop;
struct vs_object;

// Modes: fill with the colour on each drawing run, or also draw on every run.
constexpr int32_t vs_backdrop_mode_fill = 2;
constexpr int32_t vs_backdrop_mode_every_run = 3;
// Runs between drawings (after the first run) outside the every-run mode.
constexpr uint32_t vs_backdrop_draw_interval = 4;

// `colour` is 0xYYUUVV (luma in bits 16-23, Cb in 8-15, Cr in 0-7).
[[nodiscard]] vs_backdrop* vs_backdrop_create(int32_t id, int32_t width, int32_t height,
                                              int32_t mode, uint32_t colour);
vs_frame_port::output* vs_backdrop_get_output(vs_backdrop* backdrop);
// 1 when destroyed; 0, changing nothing, while the output has consumers.
[[nodiscard]] int vs_backdrop_destroy(vs_backdrop* backdrop);
vs_object* vs_backdrop_object(vs_backdrop* backdrop);

void vs_backdrop_run(vs_object* object, int pass);
bool vs_backdrop_get_frame(void* owner, surface** picture);
