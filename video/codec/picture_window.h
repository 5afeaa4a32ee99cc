// video/codec/picture_window.h: the small common pieces of the video codecs' macroblock loops:
// the frame buffer (`fbuf`) that the codec wrappers carve out of their memory, the macroblock
// context that doubles as a picture window (where reconstructed macroblocks are written row by
// row), plane-pointer and motion-window helpers, and the empty hooks that the wrappers plug in
// where an optional step does nothing.
// Threads: every record belongs to one codec instance on one thread.
// Ownership: records live in the caller's memory and point into pictures and data areas the
// caller owns.
#pragma once
#include <cstdint>

struct surface;
struct mb_context;

constexpr uint32_t mb_context_magic = 0xe1246afd;
constexpr int32_t mb_scratch_bytes_per_mb = 384;  // 256 luma, 64 Cb, 64 Cr

// Called when the loop moves to the row at (x, y); non-zero when the row is now available.
using mb_row_fn = int (*)(mb_context* window, int32_t x, int32_t y);

struct mb_row_entry {
  int16_t x;  // the row's left origin
  int16_t y;  // the row
  int32_t width;
  int32_t luma_stride;
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  mb_row_fn callback;
  void* user;
};

// A ring of fixed-size records (a codec's prediction and coefficient records) over storage
// the codec owns; records are reused in turn, so the ring holds at least the records in flight
// at once (the current and next prediction and the current coefficients).
struct mb_ring {
  int32_t record_size;
  int32_t count;
  int32_t next;  // wraps to 0 after the last
  uint8_t* storage;
};
void mb_ring_init(mb_ring* ring, uint8_t* storage, int32_t record_size, int32_t count);
// The next record; advances the ring.
void* mb_ring_next(mb_ring* ring);
// As mb_ring_next, with the record zeroed.
void* mb_ring_next_cleared(mb_ring* ring);

struct mb_context {
  uint32_t magic;
  int16_t x0, y0, x1, y1;  // the window rectangle
  int16_t batch;           // macroblocks per batch
  int16_t entry_index;     // the row entry the window updates (0)
  int32_t row_available;
  mb_row_entry entries[2];
  mb_row_entry* current;  // null when closed
  surface* second;
  surface* window;
  mb_ring ring;  // empty until a codec points it at its records
};

// Clears the record, sets the magic and the batch size n, and points the two row entries at
// scratch batches of 384 bytes per macroblock (entry 0 at scratch, entry 1 at scratch + 384n);
// both row callbacks are picture_window_reposition with the context as user value.
void mb_context_init(mb_context* context, int16_t n, uint8_t* scratch);

// --- Frame buffer ---

constexpr uint16_t fbuf_chroma_stride = 800;
constexpr int16_t fbuf_batch = 11;
constexpr int32_t fbuf_flag_filter_memory = 1;  // the data area also serves as filter memory
constexpr int32_t fbuf_flag_extra = 2;          // an optional extra area (of size 0 here)

struct fbuf {
  uint16_t width;
  uint16_t height;
  uint16_t zero0;
  uint16_t chroma_stride;  // 800
  uint16_t chroma_lines;
  uint16_t zero1;
  uint8_t* data;
  uint8_t* luma;    // = data
  uint8_t* chroma;  // data + width x height
  int32_t data_size;
  int32_t flags;
  // Its scratch batches start right after the chroma area, beyond data_size; nothing in this
  // layer writes them, and a codec that does must add 384 x 11 bytes to its data area.
  mb_context context;
};

// Header bytes (a 16-aligned address is required) and data bytes: width x height + chroma
// lines x 800, rounded down to 8; with fbuf_flag_filter_memory at least one double buffer of
// 256-byte halves and two scroll buffers of 208 x 16.
void fbuf_memreq(int32_t width, int32_t height, int32_t chroma_lines, int32_t* header_size,
                 int32_t* data_size, int32_t flags);
// Lays the header out at `header` over `data`. A header not 16-aligned stops the process.
fbuf* fbuf_create(int32_t width, int32_t height, int32_t chroma_lines, void* header,
                  uint8_t* data, int32_t flags);

// --- Picture windows ---

// Opens the window (x0, y0)-(x1, y1) on `window`; when `second` has the window's size the
// rectangle is first copied from it. Then the current entry is set to the row at (x0, y0).
void picture_window_open(mb_context* context, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         surface* window, surface* second);
// The row callback: the current entry moves to the row at (x, y); 1.
int picture_window_reposition(mb_context* context, int32_t x, int32_t y);
void picture_window_close(mb_context* context);
void ref_window_open(surface** out, surface* picture);
void ref_window_close(surface** holder);

// --- Plane pointers and motion range ---

struct picture_rect {
  surface* picture;
  int32_t zero;
  int16_t x0, y0, width, height;
};

struct plane_pointers {
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  int32_t luma_stride;
  int32_t chroma_stride;
};

void picture_rect_init(picture_rect* rect, surface* picture, int16_t x0, int16_t y0,
                       int16_t width, int16_t height);
// Luma at (x, y), chroma at (x / 2, y / 2) of the held picture.
void picture_plane_pointers(surface* const* holder, int32_t x, int32_t y, plane_pointers* out);
// Packs a motion vector range: x in the upper, y in the lower 16 bits.
constexpr uint32_t motion_pack(int32_t x, int32_t y) {
  return (static_cast<uint32_t>(x) << 16) | (static_cast<uint32_t>(y) & 0xffff);
}
// The plane pointers at (x, y) and the allowed motion range of a 16 x 16 block there: lowest
// (-min(x, 32), -min(y, 32)), highest (min(x0 + width - x - 1, 31), likewise for y).
void motion_window(const picture_rect* rect, int32_t x, int32_t y, plane_pointers* out,
                   uint32_t* lowest, uint32_t* highest);
int32_t picture_bytes_422(int32_t width, int32_t height);

// --- Row buffer ---

struct mb_row_buffer {
  int16_t width;  // in macroblocks
  int16_t border;
  int16_t rows;
  int16_t luma_stride;  // 16 x width + 2 x border
  int16_t luma_size;    // stride x (2 x rows + 16)
  uint8_t* base;
  uint8_t* chroma;  // base + 3 x luma size / 2
};
void mb_row_buffer_init(mb_row_buffer* record, int16_t width, int16_t border, int16_t rows,
                        uint8_t* base);

// --- Empty hooks of the codec wrappers ---

int32_t codec_stub_zero();
int32_t codec_stub_zero_1(void*);
int32_t codec_stub_zero_3(void*, void*, void*);
int32_t codec_stub_zero_4(void*, void*, void*, void*);
void codec_stub_noop();
