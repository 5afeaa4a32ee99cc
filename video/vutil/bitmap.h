// video/vutil/bitmap.h: the video engine's overlay bitmaps: 64 numbered slots holding
// `surface` pictures (with alpha planes unless opaque), filled from YUV rows, RGB rows, a
// colour, other bitmaps or text, composed onto each other and rendered onto pictures; and
// a cache of 12 scaled copies of slot pictures with least-recently-used replacement.
// Threads: vs_init runs Bitmap_init and the engine thread runs bitmap_stats each tick; any
// thread may call the rest. The engine mutex (vs_mutex, "vsm") is the bitmap lock: slot
// changes hold it; vs_get_scale_bitmap holds it only while choosing a cache record (making
// and scaling the copy run without it).
// Lock order: vsm -> font mutex -> internal pool (the text operations).
// Ownership: the table and every picture in it belong to this module; the table lives until
// the process ends. Pictures come from vs_surface_create_flags and go back with vs_free.
#pragma once
#include <cstdint>

struct surface;

constexpr int bitmap_slot_count = 64;
constexpr int bitmap_cache_count = 12;
constexpr int bitmap_record_count = bitmap_slot_count + bitmap_cache_count;
// Source of a free cache record.
constexpr int32_t bitmap_cache_free = 9999;

// Slot flags: either opaque bit means no alpha planes, and rendering copies instead of
// blending. bitmap_keep_picture is an option of vs_bitmap_slot_set_size and is not stored.
constexpr uint32_t bitmap_opaque = 0x0002;
constexpr uint32_t bitmap_opaque_too = 0x1000;
constexpr uint32_t bitmap_keep_picture = 0x8000;

struct bitmap_record {
  surface* picture;  // null: empty
  int32_t stamp;     // use counter at the copy's last use (cache records)
  int32_t source;    // slot a copy scales; bitmap_cache_free for a free cache record
  uint32_t flags;    // the slot's flags (a copy inherits them)
};

struct bitmap_statistics {
  int32_t bitmaps;
  int32_t bitmap_bytes;
  int32_t copies;
  int32_t copy_bytes;
  int32_t requests;  // vs_get_scale_bitmap
  int32_t hits;
};

// --- Lifetime ---
// Allocates the table from the picture code's allocator (fatal when it cannot) and clears
// it; a later call clears the same table, freeing the pictures it holds.
void Bitmap_init();

// --- Slot operations (slots 0..63; records 64..75 where a record is accepted) ---
// An index outside its range, or a record without a picture, gives 0 and does nothing.

// 1 when width or height is 0 (nothing done); 0 with a message unless both are multiples of
// 8, or when the picture cannot be made (the slot is then empty); else 1. With
// bitmap_keep_picture the old picture is scaled into the new one.
int vs_bitmap_slot_set_size(int slot, int width, int height, uint32_t flags);
int vs_bitmap_slot_release(int slot);
// Rows y and y+1 of luma and chroma row y/2, `width` luma bytes at x (counts rounded down to
// multiples of 4); needs y + 2 <= height and x + width <= the slot's width. 1 when loaded.
int vs_bitmap_slot_load_rows(int slot, int y, const uint8_t* luma0, const uint8_t* luma1,
                             const uint8_t* u, const uint8_t* v, int x, int width);
// `count` (even) 32-bit pixels (blue, green, red, alpha) into row y at x, studio range. 1
// when loaded.
int vs_bitmap_slot_load_rgb_row(int slot, int y, const uint8_t* pixels, int x, int count);
// x and width must be multiples of 8 (fatal). Fills when the rectangle lies inside the
// picture: luma bits 16-23, U 8-15, V 0-7, alpha planes 24-31. Always 0.
int vs_bitmap_slot_fill(int slot, int x, int y, int width, int height, uint32_t colour);
// Luma and halved chroma, clipped to both pictures; alpha planes are not copied. 1.
int vs_bitmap_slot_copy_rect(int source, int sx, int sy, int width, int height, int destination,
                             int dx, int dy);
// Draws the source picture at (x, y) onto the destination picture; `alpha` is the overall
// alpha when the destination has alpha planes. 1, or 0 without a temporary alpha row.
int vs_bitmap_compose(int source, int destination, int x, int y, int alpha);
// Text in luma (colour bits 0-7) over a box of alpha colour bits 8-15 (0: none), clipped to
// the picture. 1, or 0 when the font slot is empty or the text is empty or too long.
int vs_bitmap_slot_draw_text(int record, int font_slot, int x, int y, const char* text,
                             uint32_t colour, uint32_t x_scale, uint32_t y_scale);
int vs_bitmap_slot_draw_text_unscaled(int record, int font_slot, int x, int y, const char* text,
                                      uint32_t colour);
int vs_bitmap_slot_draw_text16(int record, int font_slot, int x, int y, const uint16_t* text,
                               uint32_t colour, uint32_t x_scale, uint32_t y_scale);
int vs_bitmap_slot_draw_text16_unscaled(int record, int font_slot, int x, int y,
                                        const uint16_t* text, uint32_t colour);

// --- Rendering onto pictures ---
// Places the record's picture at (x, y) inside the clip rectangle (right and bottom
// exclusive). A clip beyond the target, or x, the bitmap's width or the clip's left or right
// not a multiple of 8, is fatal. Opaque bitmaps (record or call flags) are copied, others
// blended through their alpha planes. 1 when drawn.
int render_clipped_bitmap(surface* target, int record, int x, int y, uint32_t flags, int left,
                          int top, int right, int bottom);
int render_bitmap(surface* target, int record, int x, int y, uint32_t flags);

// --- Scaled copies ---
// A record holding the slot's picture at width x height: the slot itself or a cached copy.
// -1 when the slot is empty or the copy cannot be made. A size outside 1..1984 x 1..1280,
// or not a multiple of 8 by 4, is fatal.
int vs_get_scale_bitmap(int slot, int width, int height);
// The same for the size derived from 16.16 scale factors.
int vs_bitmap_get_scaled(int slot, uint32_t x_scale, uint32_t y_scale);

// --- Status ---
// Every 1024th call sends "#bm=%d mem=%d #cmb=%d mem=%d hr %d,%d,%d" to the debug hook at
// level 1. Engine thread, no lock.
void bitmap_stats();
// For tests and status output: a record (null outside 0..75 or before Bitmap_init) and the
// statistics.
const bitmap_record* bitmap_record_at(int index);
bitmap_statistics bitmap_get_statistics();
