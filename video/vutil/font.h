// video/vutil/font.h: bitmap fonts for text drawn into pictures. A font is one record whose
// glyphs are compressed one by one (glyph_codec.h) into a glyph data block, found through an
// offset table that is itself compressed in blocks of 32 codes. Fonts come from a prepared
// image (the bytes font_save writes, copied as they are after every offset has been checked)
// or from a plain glyph list (metrics and raw coverage per code, compressed while loading).
// Eight slots hold loaded fonts; font_module_init empties them and puts the built-in font in
// slot 0. font_draw writes lines of text into pictures through the glyph cache.
// Threads: loading and destroying run under the recursive "font mutex"; lookups and field
// accessors take no lock and are called with it held (or on a font nobody else touches). The
// slot table is unlocked: slots are filled at start-up or by one controlling thread.
// Ownership: the module owns every font it returns until font_destroy; the memory comes from
// the memory manager font_init was given.
#pragma once
#include <cstddef>
#include <cstdint>

struct mmgr_fxns;
struct surface;

constexpr uint32_t font_magic = 0xDEADBEEFu;
constexpr uint32_t font_marker1 = 0x22998877u;
constexpr uint32_t font_marker2 = 0xAABB11FFu;
constexpr int font_header_bytes = 64;
constexpr int font_glyph_header_bytes = 5;
constexpr int font_slot_count = 8;
constexpr uint32_t font_no_glyph = 0xFFFFFFu;  // offset table entry of a code without glyph

struct font_record {
  uint32_t magic;
  uint32_t reserved;
  uint32_t char_count;           // codes 0 .. char_count-1 are in the offset table
  uint32_t data_length;          // bytes of glyph data
  uint32_t default_offset;       // glyph of every missing code: '?'
  uint32_t offset_table_length;  // bytes
  int32_t memo_char;             // last code looked up, -1: none
  int32_t memo_offset;
  uint32_t marker1;
  uint8_t* offset_table;
  uint32_t marker2;
  uint8_t* glyph_data;
  uint8_t cached;              // 1: glyphs go through the glyph cache
  uint8_t offsets_compressed;  // 1: the offset table is in its block form
  int32_t compression;         // mode the loader asks for: GLYPH_CHOOSE or GLYPH_RAW
  uint8_t one_block;           // 1: record, table and data share one block (prepared image)
};

// --- Module lifetime ---
// Empties the slots; slot 0 := font_init(media_allocator()), or the built-in font made by the
// first call when font_init has already run.
void font_module_init();
// Once only (later calls give null): keeps the memory manager, creates the "font mutex" and
// returns the built-in font, loaded with compression on.
font_record* font_init(mmgr_fxns* memory);

// --- Loading, saving, destroying ---
// A new font from a prepared image or a plain glyph list of `length` bytes; null, with a
// message, for an image whose sizes, offsets or glyph metrics do not hold together, or a
// plain record of negative size.
font_record* font_load(const uint8_t* image, int compress, int length);
font_record* font_load_memory(const uint8_t* image, int compress, int length);
// The file read whole; null when it is missing, empty or refused.
font_record* font_load_file(const char* path, int compress);
// Writes the font image; the result of closing the file.
int font_save(font_record* font, const char* path);
void font_destroy(font_record* font);
// The font, or a fatal stop naming `label` when its markers or table are wrong.
font_record* font_check(font_record* font, const char* label);

// --- Lookups (font mutex held) ---
// Glyph offset of the code in the glyph data; the default glyph when the code has none.
uint32_t font_glyph_offset(font_record* font, int code);
int font_glyph_width(font_record* font, int code);
int font_glyph_height(font_record* font, int code);
int font_glyph_x_offset(font_record* font, int code);
int font_glyph_y_offset(font_record* font, int code);
int font_glyph_advance(font_record* font, int code);
int font_glyph_line_height(font_record* font, int code);
int font_glyph_mode(font_record* font, int code);
int font_is_cached(font_record* font);

// --- Image header ---
// 0 when the image does not start with font_magic; else fills the record from its 64-byte
// header (flags 0 or 1, markers set, pointers null, memo empty) and returns 64.
int font_header_read(font_record* font, const uint8_t* image);
// Writes the font's 64-byte file header; returns 64.
int font_get_header(font_record* font, uint8_t* header);

// --- Slots 0..7 (others are refused with 0 or null) ---
font_record* font_slot(int slot);
// Destroy the slot's font, then load; 1 when a font was loaded.
int font_load_file_slot(const char* path, int slot, int compress);
int font_load_memory_slot(const uint8_t* image, int slot, int compress, int length);
int font_save_slot(const char* path, int slot);

// --- Glyph cache and placement (font mutex held) ---
// One block from the font memory manager: a directory of 16 sets (code & 15) x 8 ways, 128
// glyph entries of 1334 bytes (metrics, then the glyph in a box with 1 empty row above, 2
// below and 4 empty columns each side, for the scaling filter) and a decode work buffer.
constexpr int font_cache_sets = 16;
constexpr int font_cache_ways = 8;
constexpr int font_cache_entry_bytes = 1334;
constexpr int font_cache_box_bytes = font_cache_entry_bytes - 8;
constexpr int font_cache_work_bytes = 1536;

struct font_cache_way {
  font_record* font;  // null: free
  uint16_t code;
  uint16_t stamp;  // low 16 bits of the clock at the last use
};

struct font_memory_block {
  font_cache_way directory[font_cache_sets][font_cache_ways];
  uint8_t entries[font_cache_sets * font_cache_ways][font_cache_entry_bytes];
  uint8_t work[font_cache_work_bytes];
};

// Allocates and zeroes the block (font_init does this once).
void font_mem_alloc();
font_memory_block* font_mem();
// The entry of (font, code), filled on a miss; null for a font that is not cached.
uint8_t* font_cache_find(font_record* font, int code);
uint8_t* font_cache(font_record* font, int code);
void font_cache_purge(font_record* font);
// Decodes the glyph into `buffer` (row stride `stride`); the decoder's result.
int font_get_glyph(font_record* font, int code, uint8_t* buffer, int stride);
// Metrics in 1/256 pixel at 16.16 scales (header field x 256 for a font that is not cached).
int font_glyph_width_scaled(font_record* font, int code, uint32_t x_scale, uint32_t y_scale);
int font_glyph_advance_scaled(font_record* font, int code, uint32_t x_scale, uint32_t y_scale);
int font_glyph_x_offset_scaled(font_record* font, int code, uint32_t x_scale, uint32_t y_scale);
int font_glyph_height_scaled(font_record* font, int code, uint32_t x_scale, uint32_t y_scale);
int font_glyph_line_height_scaled(font_record* font, int code, uint32_t x_scale,
                                  uint32_t y_scale);
int font_glyph_y_offset_scaled(font_record* font, int code, uint32_t x_scale, uint32_t y_scale);
// Puts the glyph into a coverage buffer: a copy of the glyph rows at scale 1.0 (fractions
// ignored), else resampled from one pixel left of `destination` at the sub-pixel position
// (fractions 0..255 in 1/256 pixel); every 1024th placement reports the cache statistics
// ("font tim=%d hits=%d/%d") to the debug hook at level 2.
void font_place_glyph(font_record* font, int code, uint8_t* destination, int destination_stride,
                      int x_fraction, int y_fraction, uint32_t x_scale, uint32_t y_scale);
// The counters: clock, placements, misses.
void font_cache_counters(uint32_t* clock, uint32_t* placements, uint32_t* misses);

// --- Text drawing (font_draw.cpp) ---
// Pen positions, offsets and extents in 1/256 pixel; scales in 16.16 (0x10000 = 1.0).
// Colour word: luma in bits 16-23, U in 8-15, V in 0-7 (U = V = 0: luma only). Background
// word: bits 24-31 are the alpha of a black box behind the text (0: none; never drawn on a
// surface with alpha planes). Flag font_draw_round_ends gives the box half-disc ends.
// Text is 16-bit codes ended by 0; beyond font_draw_max_codes codes it is cut. The clip
// rectangle is in pixels, right and bottom exclusive; it is widened to multiples of 4 and
// kept inside the surface.
// Lock order: vsm (when the caller holds it) -> font mutex -> internal pool (int_lock).
constexpr int font_draw_max_codes = 127;
constexpr uint32_t font_draw_round_ends = 0x10000;
constexpr int font_extent_empty = 1023744;  // 3999 pixels in 1/256 pixel
constexpr int font_run_buffer_max = 32768;  // W + W x H bytes of one run's buffer

void font_draw(font_record* font, const uint16_t* text, int x, int y, surface* picture,
               int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
               uint32_t background, uint32_t x_scale, uint32_t y_scale, uint32_t flags);
void font_draw_text(font_record* font, const uint16_t* text, int x, int y, surface* picture,
                    int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
                    uint32_t background, uint32_t x_scale, uint32_t y_scale);
void font_draw_text2(font_record* font, const uint16_t* text, int x, int y, surface* picture,
                     int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
                     uint32_t background, uint32_t x_scale, uint32_t y_scale, uint32_t flags);
// One run of at most run_length codes with its pen at (pen_x, pen_y) in 1/256 pixel, into
// the clip rectangle (already widened by font_draw). Font mutex and int_lock held.
void fd_sub(font_record* font, const uint16_t* run, int pen_x, int pen_y, surface* picture,
            int clip_left, int clip_top, int clip_right, int clip_bottom, uint32_t colour,
            uint32_t x_scale, uint32_t y_scale, int run_length);
// Codes per run at these scales: 32, 16 or 8, so that a run's buffer stays within
// font_run_buffer_max.
int font_run_length(uint32_t x_scale, uint32_t y_scale);
// The text's box with the pen starting at (pen_x, pen_y): the last code reaches its width,
// the others their advance. An empty text gives (font_extent_empty, font_extent_empty,
// -font_extent_empty, -font_extent_empty).
void font_get_extent(font_record* font, const uint16_t* text, int pen_x, int pen_y, int* min_x,
                     int* min_y, int* max_x, int* max_y, uint32_t x_scale, uint32_t y_scale);
// The box of an 8-bit text (bytes widened to codes 0..255) in the slot's font: 1, or 0 when
// the slot is empty or the text has no byte or 128 or more (outputs then untouched).
[[nodiscard]] int font_text_extent(int slot, const char* text, int pen_x, int pen_y, int* top,
                                   int* left, int* bottom, int* right, uint32_t x_scale,
                                   uint32_t y_scale);
[[nodiscard]] int font_text_extent_unscaled(int slot, const char* text, int pen_x, int pen_y,
                                            int* top, int* left, int* bottom, int* right);
