// devices/canvas.h: the display path's 32-bit RGB picture and its conversions: YUV 4:2:0 to
// 32 or 24 bits (a kernel table chosen by the processor flags), and canvases to the pixel
// formats of display surfaces (32, 24, 16-bit 555 and 565).
// A canvas: width x height pixels 0x00RRGGBB (bytes B, G, R, 0), rows of width x 4 bytes,
// top row first; record and pixels from os_aligned_malloc.
// Threads: a canvas is used by one thread at a time; conversions run on the calling thread.
#pragma once
#include <cstdint>

struct surface;

struct canvas {
  int32_t width;
  int32_t height;
  uint32_t* pixels;
};

// A locked display surface: where its pixels are and how far apart its rows.
struct canvas_surface_lock {
  uint8_t* data;
  int32_t pitch;
};

// The display surfaces' pixel formats, by code.
enum canvas_surface_code : int32_t {
  canvas_code_rgb32 = 0,
  canvas_code_rgb24 = 1,
  canvas_code_rgb555 = 2,
  canvas_code_rgb565 = 3,
};

// --- Lifetime ---

// Null when either allocation fails or a side is not positive.
[[nodiscard]] canvas* canvas_create(int32_t width, int32_t height);
void canvas_destroy(canvas* picture);  // null is ignored

// --- Access ---

inline uint32_t* canvas_pixel_ptr(canvas* picture, int32_t x, int32_t y) {
  return picture->pixels + x + int64_t{picture->width} * y;
}
inline int32_t canvas_stride(const canvas* picture) { return picture->width * 4; }
inline int32_t canvas_width(const canvas* picture) { return picture->width; }
inline int32_t canvas_height(const canvas* picture) { return picture->height; }

// --- Copies and conversions ---

// Copies `height` rows of `width` pixels from canvas pixel (x, y) into `destination`.
void canvas_blit(const canvas* picture, int32_t x, int32_t y, int32_t width, int32_t height,
                 uint8_t* destination, int32_t destination_stride);
// A canvas of the surface's size holding its converted picture; null when allocation fails.
[[nodiscard]] canvas* display_layer_canvas_from_surface(const surface* picture);
// Any size: pixel x of row y uses chroma sample x / 2 of chroma row y / 2.
void yuv420_to_rgb32(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride,
                     int32_t chroma_stride, int32_t width, int32_t height, uint8_t* destination,
                     int32_t destination_stride);
// As yuv420_to_rgb32, three bytes (B, G, R) a pixel.
void yuv420_to_rgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride,
                     int32_t chroma_stride, int32_t width, int32_t height, uint8_t* destination,
                     int32_t destination_stride);
// The canvas into a locked surface of format `code`; false for an unknown code.
bool canvas_to_surface_format(const canvas* picture, int32_t code,
                              const canvas_surface_lock* lock);

// --- Drawing (kept with the canvas; the client does not use them) ---

void canvas_fill(canvas* picture, uint32_t value);
// Sets pixel (x, y) when it lies inside the canvas.
void canvas_set_pixel(canvas* picture, int32_t x, int32_t y, uint32_t value);
// From (x0, y0) up to but excluding the far end; nothing when both ends are one point.
void canvas_draw_line(canvas* picture, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      uint32_t value);
// The four lines of the rectangle's edges, drawn as canvas_draw_line draws them.
void canvas_draw_rect(canvas* picture, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      uint32_t value);
// out = a - b per pixel (32-bit integers); the three of one size.
void canvas_subtract(const canvas* a, const canvas* b, canvas* out);

// --- Kernel table of the YUV converter ---

// Converts one row of `width` pixels; chroma sample x / 2 for pixel x.
using yuv420_rgb32_row_fn = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                     int32_t width, uint8_t* destination);
// Converts two rows of `width` pixels that share one chroma row (luma rows `y` and
// `y + luma_stride` into `destination` and `destination + destination_stride`): the chroma
// terms are made once for both.
using yuv420_rgb32_pair_fn = void (*)(const uint8_t* y, int64_t luma_stride, const uint8_t* u,
                                      const uint8_t* v, int32_t width, uint8_t* destination,
                                      int64_t destination_stride);
struct yuv420_rgb32_kernels {
  yuv420_rgb32_row_fn aligned;    // destination and stride multiples of 16
  yuv420_rgb32_row_fn unaligned;
  bool streams;                   // the bodies store non-temporally (a fence ends a picture)
  // The pair bodies by the same alignment; null where a level has none (each row alone).
  yuv420_rgb32_pair_fn aligned_pair = nullptr;
  yuv420_rgb32_pair_fn unaligned_pair = nullptr;
};
// The table for the processor flags `cpu_flags` (platform_cpu_flags()).
void yuv420_rgb32_init(uint32_t cpu_flags, yuv420_rgb32_kernels* table);
// The whole picture through a given table.
void yuv420_to_rgb32_with(const yuv420_rgb32_kernels& table, const uint8_t* y, const uint8_t* u,
                          const uint8_t* v, int32_t luma_stride, int32_t chroma_stride,
                          int32_t width, int32_t height, uint8_t* destination,
                          int32_t destination_stride);
// One pixel by the formula, the reference every body equals: bytes B, G, R, 0 as a word.
uint32_t yuv420_rgb32_reference(uint8_t y, uint8_t u, uint8_t v);
