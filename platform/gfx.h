// platform/gfx.h: drawing in software, in the manner of the desktop's classic drawing API, on
// the window system's device contexts: a window's DC draws on its canvas (and marks what it
// drew dirty), a memory DC on the bitmap selected into it. Bitmaps are 32-bit top-down rows,
// 0xAARRGGBB; a window canvas keeps its top byte 0. Solid brushes, regions of rows of pixel
// spans (rectangles, rounded rectangles, combined by difference, union and intersection) that
// fill, frame and clip, bit blits, alpha blends (premultiplied source, constant alpha), text
// of the default GUI font through the installed text engine, and PNG pictures decoded into
// premultiplied bitmaps. Every backend draws the same pixels: nothing here reaches a server.
// Threads: a DC, bitmap or region is used by one thread at a time; the text engine may be
// installed from any thread.
// Ownership: bitmaps, regions and memory DCs are their creator's until destroyed (a memory DC
// with platform_dc_release); a DC never owns the bitmap selected into it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/window.h"

struct platform_bitmap;
struct platform_region;

// A solid brush is its colour (0x00RRGGBB): nothing to create or delete.
struct platform_brush {
  uint32_t colour;
};

// The largest bitmap side; larger requests (a hostile picture's header) are refused.
constexpr int32_t platform_bitmap_side_max = 16384;

// --- Bitmaps ---

// A bitmap of transparent black pixels; null when a side is not positive or too large, the
// pixels are more than 2^25, or memory runs out.
[[nodiscard]] platform_bitmap* platform_gfx_bitmap_create(int32_t width, int32_t height);
void platform_gfx_bitmap_destroy(platform_bitmap* bitmap);  // null is ignored
int32_t platform_gfx_bitmap_width(const platform_bitmap* bitmap);
int32_t platform_gfx_bitmap_height(const platform_bitmap* bitmap);
// The rows: width pixels each, `stride_pixels` apart.
uint32_t* platform_gfx_bitmap_pixels(platform_bitmap* bitmap, int32_t* stride_pixels);

// --- Device contexts ---

// A memory DC with no bitmap (it draws nothing until one is selected); released by
// platform_dc_release.
[[nodiscard]] platform_dc* platform_gfx_memory_dc();
// Selects `bitmap` (null: none) into a memory DC; the one it replaces. A window's DC keeps its
// canvas and returns null.
platform_bitmap* platform_gfx_select_bitmap(platform_dc* dc, platform_bitmap* bitmap);
// Limits drawing to a copy of `region` (in the DC's coordinates); null removes the limit.
// Text is not clipped by it.
void platform_gfx_select_clip(platform_dc* dc, const platform_region* region);
// The drawing surface's size: the canvas's or the selected bitmap's (0 x 0 for none).
platform_point platform_gfx_dc_size(const platform_dc* dc);

// --- Regions ---

enum class platform_region_combine : uint8_t {
  intersection,  // in both
  unite,         // in either
  difference,    // in the first and not in the second
};

// Null when memory runs out. A rectangle's right and bottom are exclusive.
[[nodiscard]] platform_region* platform_gfx_region_rectangle(platform_rect rectangle);
// A rectangle whose corners are quarters of an ellipse `corner_width` x `corner_height`
// (clamped to the rectangle): a pixel is in when its centre lies inside. Corners of the
// rectangle's own size give an ellipse.
[[nodiscard]] platform_region* platform_gfx_region_round_rectangle(platform_rect rectangle,
                                                                   int32_t corner_width,
                                                                   int32_t corner_height);
[[nodiscard]] platform_region* platform_gfx_region_copy(const platform_region* region);
void platform_gfx_region_destroy(platform_region* region);  // null is ignored
// `destination` := `a` combined with `b` (either may be `destination` itself).
void platform_gfx_region_combine(platform_region* destination, const platform_region* a,
                                 const platform_region* b, platform_region_combine mode);
void platform_gfx_region_offset(platform_region* region, int32_t dx, int32_t dy);
bool platform_gfx_region_contains(const platform_region* region, int32_t x, int32_t y);
bool platform_gfx_region_empty(const platform_region* region);
// The smallest rectangle holding the region (all zero when empty).
platform_rect platform_gfx_region_bounds(const platform_region* region);

// --- Drawing ---

void platform_gfx_fill_rectangle(platform_dc* dc, platform_rect rectangle, platform_brush brush);
void platform_gfx_fill_region(platform_dc* dc, const platform_region* region, platform_brush brush);
// A 1-pixel outline inside the region: its pixels with a left, right, upper or lower
// neighbour outside it.
void platform_gfx_frame_region(platform_dc* dc, const platform_region* region,
                               platform_brush brush);
// Copies width x height pixels from (source_x, source_y) of `source` to (x, y). Parts outside
// either surface are left out.
void platform_gfx_bit_blit(platform_dc* destination, int32_t x, int32_t y, int32_t width,
                           int32_t height, const platform_dc* source, int32_t source_x,
                           int32_t source_y);

// How an alpha blend weighs the source: by `constant_alpha` (0-255) alone, or also by each
// source pixel's own alpha (the source is then premultiplied by it).
enum class platform_alpha_format : uint8_t { constant_only, per_pixel };
struct platform_blend {
  uint8_t constant_alpha;
  platform_alpha_format format;
};
// Source over destination: each source channel s (alpha included) becomes s' = s x constant
// / 255, and the destination d becomes s' + d x (255 - a') / 255, where a' is s' of the
// alpha (per_pixel) or the constant itself (constant_only), rounded once at the end (within
// 1 of the exact value, at most 255). A source rectangle of another
// size is stretched to the target's (nearest pixel). False when a rectangle is empty or the
// source rectangle leaves the source.
bool platform_gfx_alpha_blend(platform_dc* destination, platform_rect target,
                              const platform_dc* source, platform_rect source_rectangle,
                              platform_blend blend);

// --- Text ---

// Draws `text` with its top-left corner at (x, y), transparent background. On a window's DC
// this is platform_dc_text (recorded on the window); on a memory DC the engine draws into the
// bitmap. Without an engine nothing is drawn.
void platform_gfx_text(platform_dc* dc, int32_t x, int32_t y, uint32_t colour, const char* text);
// Placement of a line of text in a rectangle.
constexpr uint32_t platform_text_left = 0;
constexpr uint32_t platform_text_center = 1;  // horizontally
constexpr uint32_t platform_text_right = 2;
constexpr uint32_t platform_text_vertical_center = 4;  // single line, vertically
void platform_gfx_draw_text(platform_dc* dc, platform_rect rectangle, uint32_t colour,
                            const char* text, uint32_t placement);
// The size of `text`'s box: the installed engine's answer; false without an engine (outputs
// untouched).
[[nodiscard]] bool platform_gfx_text_extent(const char* text, platform_point* size);
// The default GUI font's line metrics; false without an engine (outputs untouched).
[[nodiscard]] bool platform_gfx_text_metrics(platform_text_metrics* metrics);

// --- Arithmetic ---

// number x numerator / denominator with a 64-bit product, rounded half away from zero; -1
// when the denominator is 0 or the result does not fit 32 bits.
int32_t platform_gfx_mul_div(int32_t number, int32_t numerator, int32_t denominator);

// --- PNG pictures ---

// Decodes a PNG held in memory (any colour type and depth, interlaced or not, transparency
// chunks applied) into a new bitmap of premultiplied 0xAARRGGBB. Null for input that is not
// a whole valid PNG (signature, chunk checksums, truncation, sizes beyond
// platform_bitmap_side_max): `error` then says why.
[[nodiscard]] platform_bitmap* platform_gfx_png_decode(const uint8_t* bytes, size_t length,
                                                       std::string* error);
// The same from a file (refused beyond 64 MiB).
[[nodiscard]] platform_bitmap* platform_gfx_png_load_file(const char* path, std::string* error);
