// video/vutil/plane_draw.h: pixel operations on single 8-bit planes of `surface` pictures:
// copies and fills, rectangle clipping, copies and blends with a constant alpha, blits
// through a per-pixel alpha plane, "over" compositing into planes with their own alpha, the
// rounded-corner and half-disc masks of rounded boxes, frames of horizontal and vertical
// lines, and the conversion of 32-bit RGB capture pictures to YUV 4:2:0.
// A plane is (pointer, stride, width, height). Clipped operations touch exactly the clipped
// area and draw nothing when the rectangle lies outside either plane. Shape and line limits
// stop the process through os_exitf.
// Threads: the video engine thread (under "vsm"). Lines use the calling thread's line
// scratch buffer (video/vutil/vutil_scratch.h), which the scaler's table fetch shares; mask
// blocks come from the picture code's allocator (media_allocator) under its pool lock.
#pragma once
#include <cstddef>
#include <cstdint>

struct surface;

// --- Copies and fills (no clipping: callers pass valid areas) ---

void plane_copy(const uint8_t* source, int source_stride, uint8_t* destination,
                int destination_stride, int width, int rows);
// Source lines `width` bytes apart.
void plane_copy_from_packed(const uint8_t* source, uint8_t* destination, int destination_stride,
                            int width, int rows);
// Destination lines `width` bytes apart.
void plane_copy_to_packed(const uint8_t* source, int source_stride, uint8_t* destination,
                          int width, int rows);
void mem_copy(const void* source, void* destination, size_t bytes);
// Fills with the low 8 bits of `value`.
void mem_fill(uint32_t value, void* destination, size_t bytes);
void plane_fill(uint32_t value, uint8_t* plane, int stride, int width, int rows);

// --- Clipping and rectangle operations ---

// Clips the rectangle (sx, sy, w, h) of the source placed at (dx, dy) to both planes. 1 when
// something remains (the six values updated), else 0 (values untouched).
[[nodiscard]] int rect_clip(int source_width, int source_height, int destination_width,
                            int destination_height, int* sx, int* sy, int* w, int* h, int* dx,
                            int* dy);
void plane_copy_rect(const uint8_t* source, int source_stride, int source_width,
                     int source_height, uint8_t* destination, int destination_stride,
                     int destination_width, int destination_height, int sx, int sy, int w, int h,
                     int dx, int dy);
// D' = (A*S + (255 - A)*D) >> 8; alpha 255 is plane_copy_rect (alpha 0 darkens D slightly).
void plane_blend_rect(const uint8_t* source, int source_stride, int source_width,
                      int source_height, uint8_t* destination, int destination_stride,
                      int destination_width, int destination_height, int sx, int sy, int w, int h,
                      int dx, int dy, int alpha);
// The blend with A read from `alpha_plane` at the source position (a stride of 0 repeats one
// line, for the source and for the alpha plane); an alpha of 255 copies. For luma and
// alpha-like planes.
void render_clipped_blit(const uint8_t* source, int source_stride, const uint8_t* alpha_plane,
                         int alpha_stride, int source_width, int source_height,
                         uint8_t* destination, int destination_stride, int destination_width,
                         int destination_height, int sx, int sy, int w, int h, int dx, int dy);
// Chroma planes, blended around 128:
// D' = clamp(((A*(S - 128) + (255 - A)*(D - 128)) >> 8) + 128, 0, 255).
void render_clipped_blit_chroma(const uint8_t* source, int source_stride,
                                const uint8_t* alpha_plane, int alpha_stride, int source_width,
                                int source_height, uint8_t* destination, int destination_stride,
                                int destination_width, int destination_height, int sx, int sy,
                                int w, int h, int dx, int dy);
// "Over" compositing into a destination that carries its own alpha plane (aligned with it);
// the source alpha is scaled by global_alpha.
void render_clipped_over(const uint8_t* source, int source_stride, const uint8_t* source_alpha,
                         int source_alpha_stride, int source_width, int source_height,
                         uint8_t* destination, int destination_stride, uint8_t* destination_alpha,
                         int destination_alpha_stride, int destination_width,
                         int destination_height, int global_alpha, int sx, int sy, int w, int h,
                         int dx, int dy);
// The same for a U/V pair sharing one alpha plane at chroma resolution.
void render_clipped_over_chroma(const uint8_t* source_u, const uint8_t* source_v,
                                int source_chroma_stride, const uint8_t* source_alpha,
                                int source_alpha_stride, int source_width, int source_height,
                                uint8_t* destination_u, uint8_t* destination_v,
                                int destination_chroma_stride, uint8_t* destination_alpha,
                                int destination_alpha_stride, int destination_width,
                                int destination_height, int global_alpha, int sx, int sy, int w,
                                int h, int dx, int dy);

// --- Shapes (clipped to x0..x1, y0..y1 in plane coordinates) ---

// Paints `value` into the corner area of a w x h box outside a quarter circle, with a soft
// edge. The box is widened to whole groups of 4 columns; a width that cannot be aligned stops
// the process. A max_alpha of 0 draws nothing.
void render_clipped_semicircle(uint8_t* plane, int x, int y, int w, int h, int stride,
                               int clip_x0, int clip_y0, int clip_x1, int clip_y1, int max_alpha,
                               int value, int flip_x, int flip_y);
// The corner mask: 0 inside the circle of radius 256 around the chosen corner (box spanning
// 0..255), rising to max_alpha. A width not a multiple of 4 stops the process.
void render_left_semicircle(uint8_t* mask, int stride, int width, int rows, int max_alpha,
                            int flip_x, int flip_y);
// Paints `value` through a half-disc of diameter h + 1 (left half, or the right half when
// `right` is non-zero): the rounded ends of a pill-shaped box.
void render_clipped_half_disc(uint8_t* plane, int x, int y, int w, int h, int stride,
                              int clip_x0, int clip_y0, int clip_x1, int clip_y1, int max_alpha,
                              int value, int right);
void half_disc_mask_left(uint8_t* mask, int stride, int width, int diameter, int max_alpha);
void half_disc_mask_right(uint8_t* mask, int stride, int width, int diameter, int max_alpha);
// Blends a w x h box of `value` with a constant alpha; alpha 0 draws nothing.
void render_clipped_bar(uint8_t* plane, int x, int y, int w, int h, int stride, int clip_x0,
                        int clip_y0, int clip_x1, int clip_y1, int value, int alpha);

// --- Frames and lines ---

// Side flags (bits 24 to 31 of a frame colour).
constexpr int plane_frame_no_top = 1;
constexpr int plane_frame_no_bottom = 2;
constexpr int plane_frame_no_left = 4;
constexpr int plane_frame_no_right = 8;

// Colour: luma in bits 16-23, U in 8-15, V in 0-7, side flags in 24-31. Line sizes are
// limited to 4; chroma gets the rectangle halved and (size + 1) / 2.
void surface_draw_frame(surface* picture, int x0, int y0, int x1, int y1, uint32_t colour,
                        int line_width, int line_height);
// A value of 0 draws nothing.
void plane_draw_frame(uint8_t* plane, int stride, int width, int height, int x0, int y0, int x1,
                      int y1, int value, int side_flags, int line_width, int line_height);
// Columns x0 .. x1 - 1 (clamped to the plane) of lines y .. y + thickness - 1 inside it.
void h_line(uint8_t* plane, int stride, int width, int height, int x0, int x1, int y,
            int thickness, int value);
// Columns x .. x + line_width - 1 of lines y0 .. y1 - 1, clamped to the plane; more than 2048
// samples stop the process.
void v_line(uint8_t* plane, int stride, int width, int height, int y0, int y1, int x,
            int line_width, int value);

// --- Colour conversion ---

// 32-bit pixels (blue lowest, then green, red, top byte ignored) to YUV 4:2:0, full range:
// Y = (77R + 150G + 29B) >> 8; chroma from each 2 x 2 block's top-left pixel with BT.601
// weights summing to 0 (greys give 128/128). The width is cut to a multiple of 4 and an odd
// last line is left alone. Strides may be negative (a bottom-up source, or Y/U/V pointing at
// their last lines to write a bottom-up frame upright); the source stride is in bytes.
void rgb_to_yuv420(const uint8_t* source, int source_stride_bytes, int width, int height,
                   uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int chroma_stride);
