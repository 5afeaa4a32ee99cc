// video/vutil/vutil_scale.h: changes the size of `surface` pictures plane by plane with
// 16.16 fixed-point positions. A kernel is picked from the `scale_modes` table by the
// source/destination ratio; large ratios go through a chain of halved, quartered or doubled
// temporaries so that each plane pass stays within ratio 7 (where a doubled temporary would
// go straight into the general kernel's pass, the level's fused body, if it has one, makes
// each doubled line as that pass needs it instead: the same bytes and the same reports).
// Filter taps come from eight 64-phase tables built once. The fast switch (on at start; the
// video engine's run loop sets it every tick from its overload state) trades vertical
// filtering in the halving and quartering steps for line skipping.
// Failures inside the scaler stop the process through os_exitf; an invalid surface, or one
// whose chroma planes would be empty, is reported and skipped.
// Threads: the video engine thread; the coefficient fetch uses the calling thread's line
// scratch buffer, the tables are built under a once-flag and the fast switch is atomic. The
// work block comes from the picture code's allocator under its internal pool's lock.
#pragma once
#include <cstdint>

struct surface;

// Work area of one surface scaling: a block of 0x12000 bytes, guard words at byte 124 and
// right after the 72704-byte area that starts at byte 128.
constexpr int vutil_scale_block_bytes = 0x12000;
constexpr int vutil_scale_work_bytes = 72704;
constexpr int vutil_scale_work_offset = 128;
constexpr uint32_t vutil_scale_guard_1 = 0xCAFE1234u;
constexpr uint32_t vutil_scale_guard_2 = 0xBEEF5678u;

// Scales the whole source into the destination's size.
void vutil_scale_surface(const surface* source, surface* destination);
// Stores the low byte of `on` as the fast switch.
void vutil_scale_set_fast(uint32_t on);
uint8_t vutil_scale_fast();
// The chain of temporaries and the final pass over a caller's work area.
void vutil_scale_subdivide(const surface* source, surface* destination, uint8_t* work,
                           int work_bytes);
// One plane; `comb` asks for the comb filter on interlaced sources.
void vutil_scale_plane(const uint8_t* source, int source_stride, int source_width,
                       int source_height, uint8_t* destination, int destination_stride,
                       int destination_width, int destination_height, uint8_t comb, uint8_t* work,
                       int work_bytes);

// Four taps of 1/64 summing to 64, packed low to high (w0 in the lowest 16 bits).
uint64_t vutil_scale_make_coeffs(float w0, float w1, float w2, float w3);
// The table chosen by a 16.16 ratio (64 phases x 4 taps), copied into the start of the
// calling thread's line scratch buffer; builds the tables first if needed.
const int16_t* vutil_scale_get_coeffs(int32_t ratio);

// Scaled glyph coverage: per pixel, the 4-tap sums (table by xx) of rows n and n + 1 mixed
// linearly, without an intermediate clamp; x_start and y_start are the full 16.16 positions
// of the first output's centre; an output of 0 leaves the destination byte as it is.
void vutil_scale_glyph(int32_t x_start, int32_t xx, int32_t y_start, int32_t yy,
                       const uint8_t* source, int source_stride, uint8_t* destination,
                       int destination_stride, int width, int rows);
