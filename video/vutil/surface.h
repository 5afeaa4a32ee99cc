// video/vutil/surface.h: the picture record of the media engine, the drawing code, the scaler
// and the codecs: a YUV 4:2:0 picture of 8-bit samples with separate planes, optionally two
// alpha planes, a flag word that travels with the picture and a band word for the encoders.
// The initialisers lay planes out over memory they are given; they never allocate or fail.
// Picture operations check their surfaces with surface_validate and skip their work on an
// invalid one; a copy rectangle outside either picture is fatal.
// Threads: a surface carries no lock and is used by one thread at a time; the checks write
// trace records into the calling thread's own ring.
// Ownership: surface_yuv420_create's record and planes until surface_yuv420_destroy;
// vs_surface_create's (video/vutil/vs_surface.h) until vs_free; a record filled over
// another object's memory owns nothing.
#pragma once
#include <cstddef>
#include <cstdint>

// Largest valid picture.
constexpr int surface_width_max = 1984;
constexpr int surface_height_max = 1280;

// Bits of `flags`.
constexpr uint16_t SURFACE_ALPHA = 2;         // alpha_y and alpha_uv are valid
constexpr uint16_t SURFACE_INTERLACED = 4;    // two interleaved fields
constexpr uint16_t SURFACE_ONE_BLOCK = 1024;  // planes in one block (surface_init_contiguous)
// Picture state code (one of four, written by the video decoder object) and the decoder's
// marker: the bits the scaler copies from its source.
constexpr uint16_t surface_state_bits = 8 | 16 | 32 | 64;
constexpr uint16_t surface_decoder_marker = 128;
constexpr uint16_t surface_scaler_copied_bits = 0xF8;
// Read by the scale-to object.
constexpr uint16_t surface_scaleto_bits = 256 | 512;
// Bits 12 to 14: picture aspect for the encoders (0 none, 1 display 4:3, 2 display 16:9,
// 3 square pixels).
constexpr int surface_aspect_shift = 12;
constexpr uint16_t surface_aspect_mask = 7 << surface_aspect_shift;

struct surface {
  int16_t width;          // luma pixels
  int16_t height;         // luma lines
  int16_t stride;         // bytes between luma lines; also for alpha_y
  int16_t chroma_stride;  // bytes between chroma lines; also for alpha_uv
  uint8_t* y;
  uint8_t* u;        // Cb: height/2 lines of width/2 bytes
  uint8_t* v;        // Cr
  uint8_t* alpha_y;  // 0 transparent .. 255 opaque; only with SURFACE_ALPHA
  uint8_t* alpha_uv;
  uint16_t flags;
  // 0: the whole picture. Else the low byte is a band's height and the high byte its first
  // line, both in units of 4 lines: the encoders code only that band.
  uint16_t band;
};

// Packed I420 at `block`: stride = width, U at width x height, V at width x height x 5/4.
surface* surface_init_i420(int width, int height, surface* picture, uint8_t* block);
// Planes in one block with the given stride: U after `height` luma lines, V after
// (height/2) chroma lines; flags SURFACE_ONE_BLOCK.
void surface_init_contiguous(surface* picture, int width, int height, uint8_t* block, int stride);
// Given planes; when either alpha plane is given both are stored as given and the flags are
// SURFACE_ALPHA, else both are null and the flags 0.
void surface_init_full(surface* picture, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v,
                       uint8_t* alpha_y, uint8_t* alpha_uv, int stride);
// Three given planes, flags 0.
void surface_init_planes(surface* picture, int width, int height, uint8_t* y, uint8_t* u,
                         uint8_t* v, int stride);

// --- Self-contained surfaces (record and planes from the default memory manager) ---

// record_bytes: one record; plane_bytes: round16(width) x round16(height) x 3/2.
void surface_yuv420_memreq(int width, int height, size_t* record_bytes, size_t* plane_bytes);
// Plane block first, then the record, filled by surface_init_i420 (so the stride is the
// width). Null, with nothing left allocated, when either allocation fails or a dimension is
// outside 0..32767.
[[nodiscard]] surface* surface_yuv420_create(int width, int height);
// Frees the planes (when there are any) and the record: 1; a null surface: 0.
int surface_yuv420_destroy(surface* picture);

// --- Checks and sizes ---

// Result codes of the check; the last failing condition decides.
enum surface_error : int {
  surface_ok = 0,
  surface_bad_width = 1,   // width <= 0
  surface_bad_height = 2,  // height <= 0
  surface_too_wide = 3,    // width > 1984
  surface_too_high = 4,    // height > 1280
  surface_no_y = 5,
  surface_no_u = 6,
  surface_no_v = 7,
  surface_no_alpha_y = 8,   // only with SURFACE_ALPHA
  surface_no_alpha_uv = 9,  // only with SURFACE_ALPHA
};

// 1 when the surface is usable. Otherwise 0 and, for a non-null surface, the non-fatal
// "surface validate failed [<name>] err <code> ..." report; a null surface is only traced.
[[nodiscard]] int surface_validate(const surface* picture, const char* name);
[[nodiscard]] int surface_check(const surface* picture, const char* name);
[[nodiscard]] int surface_validate_default(const surface* picture);
// stride x height x 6/4, or x 11/4 with SURFACE_ALPHA; 0 for null.
uint32_t surface_byte_size(const surface* picture);

// --- Picture operations ---

// Luma 0, chroma 128 (black), over width x height and (width/2) x (height/2); null planes
// are skipped.
void surface_clear(surface* picture);
// Copies the rectangle (x, y, w, h) of all three planes (not the alpha planes) to the same
// place in `destination`, in 32-bit words: luma columns beyond w rounded down to 4 and chroma
// columns beyond (w/2) rounded down to 4 are not copied, so callers pass multiples of 8. A
// negative figure, or a rectangle beyond either picture, stops the process.
void surface_yuv420_copy(const surface* source, int x, int y, int w, int h, surface* destination);
// A new vs_surface_create picture ("clone") holding a copy of the whole picture; free it with
// vs_free. Null for null or when memory is exhausted.
[[nodiscard]] surface* surface_clone(const surface* picture);
// Interleaves two fields into a frame: top lines to the even lines, bottom lines to the odd
// ones, in all three planes. Fields of unequal width or height, or a frame not of their width
// and twice their height, are reported ("Field combine error <code>") and leave the frame.
void surface_field_combine(const surface* top, const surface* bottom, surface* frame);

// --- Platform hooks (empty on this platform) ---

// os_hook_barrier (respectively os_hook_sync) for each plane with its length.
void surface_hook_barrier(const surface* picture);
void surface_hook_sync(const surface* picture);
// At the end of the picture operations.
inline void surface_debug_hook() {}

// --- Picture utilities ---

// The sample addresses of pixel (x, y) in each plane.
void surface_pixel_pointers(const surface* picture, int x, int y, uint8_t** py, uint8_t** pu,
                            uint8_t** pv);
// XOR of the little-endian 32-bit words at offsets 0, 4, 8, ... below `width` in each of
// `rows` lines; a last word that reaches past the width counts only the bytes below it. 0 for
// no rows or no width.
uint32_t plane_xor_checksum(const uint8_t* plane, int width, int rows, int stride);
// XOR of the selected planes' checksums (chroma over width/2 x height/2); 0 for null.
uint32_t surface_xor_checksum(const surface* picture, bool with_y, bool with_u, bool with_v);
// Writes the 8 bits of `value` visibly into the middle of the luma plane: a black band of 20
// lines, then a glyph of 8 x 8 per bit, an X for 1 and a hollow square for 0, bit 7 first.
// Pictures smaller than the stamp (96 x 20) are left as they are.
void surface_stamp_byte(surface* picture, uint32_t value);
