// video/vutil/yuv_extend.h: fills the border area around reference pictures by repeating
// their outermost samples, for motion-compensated codecs that read beyond the picture.
// The `surface` (or plane) describes the padded picture: width, height and stride include a
// border of `border` samples on every side (border / 2 in chroma). Accepted borders are 12
// and every multiple of 8 (so luma borders of 16, 24, 32 and every multiple of 16 for whole
// surfaces); the plane width must be a multiple of 4. Either fault stops the process.
// Threads: any thread; the caller owns the planes.
#pragma once
#include <cstdint>

struct surface;

// Luma with `border`, chroma with border / 2. The last two arguments are not read.
void yuv_extend_borders(surface* picture, int border, int unused_1, int unused_2);
// Luma border 16, chroma border 8.
void yuv_extend_borders_16(surface* picture);
// Horizontal pass over every line, then the vertical pass (so corners get corner samples).
void plane_extend_borders(uint8_t* plane, int stride, int width, int height, int border);
void plane_extend_horizontal(uint8_t* plane, int stride, int width, int rows, int border);
void plane_extend_vertical(uint8_t* plane, int stride, int width, int height, int border);
