// media/base/vsb.h: variable-size blocks. One contiguous data area managed as a row of
// blocks of 2^shift bytes, handed out as runs of consecutive blocks. Placement is
// deterministic: next fit from a remembered start position, which every free moves back to
// the start of the run ending at the freed one, so that a pool emptied in any order is one
// free run from block 0 again and the same requests get the same addresses (the algorithm
// host relies on that). The bookkeeping lives outside the data area: a header and one
// 16-bit tag per block, so pooled data stays contiguous and block-aligned.
// Threads: with a mutex ("vsb_mutex", recursive) every operation may come from any thread,
// and vsb_lock holds it across several calls; without one the caller serialises.
// Ownership: header and tags in the caller's header memory, the blocks in its data memory.
// The engine never destroys a pool; vsb_destroy only removes the mutex.
#pragma once
#include <cstddef>
#include <cstdint>

struct os_mutex;

constexpr uint32_t vsb_magic = 0x32afcf23u;

// Tags: the first block of a run holds its length, with vsb_tag_allocated when it is
// allocated; the last block holds the length alone (a one-block run has one tag); all other
// tags are 0.
constexpr uint16_t vsb_tag_allocated = 0x8000;
constexpr uint16_t vsb_tag_length = 0x7fff;

constexpr uint16_t vsb_flag_fatal = 1;       // a failed allocation dumps the pool and stops
constexpr uint16_t vsb_flag_cache_hook = 2;  // os_hook_barrier on every free

constexpr int vsb_shift_min = 2;
constexpr int vsb_shift_max = 15;
constexpr int vsb_blocks_max = 32727;
constexpr uint32_t vsb_alloc_blocks_max = 16384;

// At the start of the header memory; the tags follow at vsb_header_bytes.
struct vsb {
  uint32_t magic;  // vsb_magic
  unsigned char* data_base;
  uint16_t* tags;
  int16_t block_size;  // 2^shift
  uint16_t shift;
  int16_t blocks;
  int16_t high_water;  // most blocks ever in use at once
  uint16_t in_use;     // blocks
  os_mutex* mutex;
  uint16_t start;  // block where the next search begins; past the area means block 0
  uint16_t flags;  // vsb_flag_*
};

constexpr size_t vsb_header_bytes = 64;

// Results of vsb_check.
constexpr int vsb_check_null = 0;
constexpr int vsb_check_outside = 1;
constexpr int vsb_check_zero_tag = 50;
constexpr int vsb_check_allocated = 6;
constexpr int vsb_check_free = 10;
constexpr int vsb_check_too_long = 0x50;      // or'ed: the run runs past the area
constexpr int vsb_check_bad_last_tag = 0x90;  // or'ed: the last tag disagrees with the length

// Header bytes ((2n + 191) rounded down to 128: the header and the tags) and data bytes
// (n x 2^shift rounded up to 128).
void vsb_memreq(int shift, int blocks, size_t* header_bytes, size_t* data_bytes);

// Header memory aligned for pointers. A shift outside 2..15, or blocks outside 1..32727,
// stop the process.
vsb* vsb_create(int shift, int blocks, void* header_memory, void* data_memory, bool with_mutex,
                bool fatal_on_failure, bool cache_hook);
void vsb_destroy(vsb* pool);

// A run of at least `size` bytes, or null (size 0, more than vsb_alloc_blocks_max blocks, or
// no fit in a pool without vsb_flag_fatal).
[[nodiscard]] void* vsb_alloc(vsb* pool, size_t size);
// Null is ignored. An address outside the area or not at an allocated run's first block
// stops the process.
void vsb_free(vsb* pool, void* address);
// A non-zero low byte locks the mutex, zero unlocks it; nothing without a mutex.
void vsb_lock(vsb* pool, uint32_t flag);

// Moves the allocated run at *address down into the free run before it (bookkeeping only:
// contents are not moved) and updates *address: 1 when moved, else 0. A non-zero
// `preserve` stops the process (moving contents is not supported).
int vsb_defrag(vsb* pool, void** address, uint8_t preserve);
// Calls of vsb_defrag in this process.
uint32_t vsb_defrag_calls();

struct vsb_statistics {
  uint32_t total_bytes;
  uint32_t used_bytes;
  uint32_t largest_free_bytes;
  uint32_t high_water_bytes;
  uint32_t run_counts;  // allocated runs << 16 | free runs
};
void vsb_stats(vsb* pool, vsb_statistics* out);
// "VSB_DUMP" on standard output, then the figures as non-fatal errors.
void vsb_dump(vsb* pool);
// vsb_check_* of the block holding `address`.
int vsb_check(vsb* pool, const void* address);
int vsb_contains(const vsb* pool, const void* address);
void* vsb_base(const vsb* pool);
