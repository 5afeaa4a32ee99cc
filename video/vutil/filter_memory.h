// video/vutil/filter_memory.h: working memory of the strip filters: double buffers (input,
// output, three-plane and tracked), the three-strip scroll buffer, and safe page-in/page-out
// blocks. Each kind lives in a caller's block with a small header at its start; the size
// functions tell how many bytes a block needs. Transfers are synchronous copies of 32-bit
// words (8-byte units for whole slots); every transfer sets the buffer's pending flag and
// clears its transfer word, and the next get or wait clears the pending flag, so a platform
// with asynchronous copies could keep the same call order.
// Headers keep offsets from the block rather than pointers to the halves and slots, so their
// sizes (32, 64, 36 and 64 bytes) hold on 64-bit builds and the size functions stay exact.
// Threads: a buffer belongs to one thread at a time; nothing here locks. The traced size
// function writes into the calling thread's own trace ring.
// Ownership: the caller owns the block; init lays the header over it and may be repeated.
// Safe page-in blocks come from the default memory manager and go back in safe_page_out.
#pragma once
#include <cstddef>
#include <cstdint>

// --- Input and output double buffers ---

constexpr int32_t double_buffer_header_bytes = 32;

struct double_buffer {
  uint32_t half_offset[2];  // from the block: 32, then 32 + (size rounded up to 32)
  int32_t size;             // capacity of one half as requested
  int32_t index;            // 0 or 1: the half the next transfer uses
  int32_t transfer;         // cleared by every transfer
  uint8_t pending;          // 1 after a transfer until the next get or wait
};
static_assert(sizeof(double_buffer) <= double_buffer_header_bytes);

// 2 x (n rounded up to 32) + 32; a negative n counts as 0.
int32_t double_buffer_size(int32_t n);
// The same, and one record in the calling thread's trace ring (when it has one with
// entries): words 32, the size, "gdbr".
int32_t double_buffer_size_traced(int32_t n);

// Lay the header over `block` (index 0, pending 0). A block not 8-byte aligned stops the
// process ("gdbs bad alignemt %x").
double_buffer* double_buffer_init(int32_t n, void* block);
double_buffer* double_buffer_out_init(int32_t n, void* block);

// Copies `rows` rows of `bytes_per_row` bytes into half [index], packed at bytes_per_row
// rounded down to 4; the source stride is rounded down to 4 too, and a row of fewer than 4
// bytes copies nothing. Then transfer word 0, index flips, pending 1. No check that the rows
// fit the half: size the buffer first.
void double_buffer_page_in(double_buffer* buffer, const uint8_t* source, int32_t bytes_per_row,
                           int32_t rows, int32_t source_stride);
void double_buffer_page_in_alt(double_buffer* buffer, const uint8_t* source,
                               int32_t bytes_per_row, int32_t rows, int32_t source_stride);
// size bytes (rounded down to 4) into half [index]; then as page-in.
void double_buffer_page_in_block(double_buffer* buffer, const uint8_t* source);
// Half [index XOR 1] (the half the last page-in filled), also stored in `result` when it is
// not null; clears pending.
uint8_t* double_buffer_get_other(double_buffer* buffer, uint8_t** result);
void double_buffer_wait(double_buffer* buffer);
// Half [index] (the half to write the next output into); clears pending.
uint8_t* double_buffer_get_current(double_buffer* buffer, uint8_t** result);
// Copies the packed rows of half [index] out; then transfer word 0, index flips, pending 1.
void double_buffer_page_out(double_buffer* buffer, uint8_t* destination, int32_t bytes_per_row,
                            int32_t rows, int32_t destination_stride);
void double_buffer_page_out_block(double_buffer* buffer, uint8_t* destination);
void double_buffer_out_wait(double_buffer* buffer);

// --- Three-plane double buffer ---
// Halves after the 64-byte header in the order Y0, U0, V0, Y1, U1, V1.

constexpr int32_t yuv_double_buffer_header_bytes = 64;

struct yuv_double_buffer {
  const uint8_t* source[3];  // Y, U, V plane bases that page-in reads from
  int32_t luma_size;         // w x h
  int32_t chroma_size;       // w x h / 4
  int32_t index;
  int32_t transfer;
  uint8_t pending;
};
static_assert(sizeof(yuv_double_buffer) <= yuv_double_buffer_header_bytes);

// 3 x w x h + 64.
int32_t yuv_double_buffer_size(int32_t w, int32_t h);
yuv_double_buffer* yuv_double_buffer_init(int32_t w, int32_t h, void* block, const uint8_t* y,
                                          const uint8_t* u, const uint8_t* v);
// Luma rows from Y source + luma offset into Y half [index], then rows / 2 rows of
// bytes_per_row / 2 from U and V source + chroma offset (packed, word copies); then transfer
// word 0, index flips, pending 1.
void yuv_double_buffer_page_in(yuv_double_buffer* buffer, int32_t bytes_per_row, int32_t rows,
                               int32_t luma_offset, int32_t luma_stride, int32_t chroma_offset,
                               int32_t chroma_stride);
// The three halves [index XOR 1]; clears pending.
void yuv_double_buffer_get_other(yuv_double_buffer* buffer, uint8_t** y, uint8_t** u,
                                 uint8_t** v);

// --- Tracked double buffer (separate fill and read index, per-half flags) ---

constexpr int32_t tracked_buffer_header_bytes = 36;

struct tracked_buffer {
  int32_t size;
  int32_t fill_index;
  int32_t read_index;
  int32_t flag[2];
};
static_assert(sizeof(tracked_buffer) <= tracked_buffer_header_bytes);

// 2 x (n rounded up to 32) + 36; a negative n counts as 0.
int32_t tracked_buffer_size(int32_t n);
tracked_buffer* tracked_buffer_init(int32_t n, void* block);
// Fill half [fill index], clear its flag, fill index = 1 - fill index.
void tracked_buffer_page_in_block(tracked_buffer* buffer, const uint8_t* source);
void tracked_buffer_page_in(tracked_buffer* buffer, const uint8_t* source, int32_t bytes_per_row,
                            int32_t rows, int32_t source_stride);
// read index = 1 - fill index; clears that half's flag and returns it (also in `result`).
uint8_t* tracked_buffer_get(tracked_buffer* buffer, uint8_t** result);
// Copy half [read index] out and clear its flag; no index changes.
void tracked_buffer_page_out_block(tracked_buffer* buffer, uint8_t* destination);
void tracked_buffer_page_out(tracked_buffer* buffer, uint8_t* destination, int32_t bytes_per_row,
                             int32_t rows, int32_t destination_stride);
// Clears both flags; 0.
int32_t tracked_buffer_reset(tracked_buffer* buffer);

// --- Scroll buffer of three strips ---
// Six slots of w x h bytes after the 64-byte header: 0-2 the working window (contiguous),
// 3-5 the landing slots of loads.

constexpr int32_t scroll3_header_bytes = 64;

struct scroll3 {
  int32_t width;          // bytes per strip row
  int32_t rows;           // rows per strip
  int32_t source_stride;  // bytes between source rows
  int8_t index;           // 0..2, initially 2
  uint8_t pending;        // a landing slot holds a strip not yet moved into the window
  const uint8_t* source;  // first row of the source image
  uint32_t slot_offset[6];  // from the block: 64 + k x slot size
  int32_t slot_size;        // w x h
  int32_t counter;          // strips loaded so far
  int32_t transfer;         // cleared by every advance
  int32_t user;             // stored by scroll3_init_user; nothing here reads it
};
static_assert(sizeof(scroll3) <= scroll3_header_bytes);

// 6 x w x h + 64.
int32_t scroll3_size(int32_t w, int32_t h);
void scroll3_init(int32_t w, int32_t h, int32_t source_stride, void* block,
                  const uint8_t* source);
void scroll3_init_user(int32_t w, int32_t h, int32_t source_stride, void* block,
                       const uint8_t* source, int32_t user);
// Stops the process when the slot size is not w x h ("Scroll3 check failed %s") or a slot is
// not at its place ("scroll3 check2 failed %s"), naming `name`.
void scroll3_check(const scroll3* buffer, const char* name);
// Moves the window one strip on: with `load`, the next source strip goes to the new
// index's landing slot; a pending strip is moved into the working slot of the old index.
// Returns the start of working slot (new index + 1).
uint8_t* scroll3_advance(scroll3* buffer, int32_t load);
// Completes a pending strip at the end (landing slot index + 2 into working slot
// index - 1; nothing at index 0).
void scroll3_flush(scroll3* buffer);
// Working slot k (0..5) of the buffer.
uint8_t* scroll3_slot(scroll3* buffer, int32_t k);

// --- Copies, safe blocks, hook ---

// `count` 8-byte units from source to destination; nothing for count <= 0. Overlapping
// areas are copied unit by unit from the first.
void words64_copy(const void* source, void* destination, int32_t count);

// A new block (default memory manager) holding n bytes of `source` (word copies, n rounded
// down to 4). A failed allocation stops the process ("safe page in failed; size=%d").
[[nodiscard]] uint8_t* safe_page_in(const uint8_t* source, int32_t n);
// Copies the block back and frees it; a destination equal to the block does nothing.
void safe_page_out(uint8_t* block, uint8_t* destination, int32_t n);

// Empty platform hook called before a block is used (coefficient tables, landing slots).
inline void media_hook_nop(const void*, size_t) {}
