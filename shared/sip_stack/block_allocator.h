// shared/sip_stack/block_allocator.h: a fixed arena of equal blocks with a usage
// bitmap. A call dialog owns one and empties it before each SDP analysis; the
// tokenised SDP lives in it until the next reset, so nothing is freed piecemeal.
// Threads: an allocator belongs to one thread (the SIP main thread); nothing
// here locks. The two call counters are process-wide atomics.
// Ownership: block_allocator_create's caller owns the arena and destroys it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/misc/print_engine.h"

// One heap allocation: this header, the bitmap words, then the data area.
// Bit k of bitmap word k / 32 set means block k is in use. An allocation
// occupies a run of blocks whose first 4 bytes hold the run's length as a
// big-endian 32-bit number; the caller gets the address after them. The data
// area starts 4 bytes past an 8-byte boundary, so with a block size that is a
// multiple of 8 every address handed out is 8-byte aligned and can hold
// pointers.
struct BLOCK_ALLOCATOR {
  uint32_t size;        // bytes of the whole record, header and padding included
  uint32_t block_size;  // bytes per block
  uint32_t blocks;      // number of blocks
  uint32_t* bitmap;     // ceil(blocks / 32) words right after this header
  uint8_t* data;        // block 0
};

// The arena a call dialog uses for one SDP body.
constexpr uint32_t block_allocator_connection_total = 8192;
constexpr uint32_t block_allocator_connection_block_size = 16;

// blocks = floor((8 x total - 160) / (8 x block size + 1)), the bitmap bits
// and the old 20-byte header (160 bits) paid out of the same total. Null when
// that is 0, when the block size is 0 or not a multiple of 8 (addresses could
// not be aligned), or when memory runs out.
[[nodiscard]] BLOCK_ALLOCATOR* block_allocator_create(uint32_t block_size, uint32_t total_bytes);
void block_allocator_destroy(BLOCK_ALLOCATOR* allocator);

// Marks every block free; every earlier allocation becomes invalid.
void block_allocator_reset(BLOCK_ALLOCATOR* allocator);

// First fit over ceil(round_up_4(bytes + 4) / block size) consecutive blocks.
// Null when no run is free.
[[nodiscard]] void* block_allocator_alloc(BLOCK_ALLOCATOR* allocator, size_t bytes);

// Frees the run that `address` came from. False (nothing changed) for an
// address that is not the start of a live run of this allocator.
bool block_allocator_free(BLOCK_ALLOCATOR* allocator, void* address);

// Each output optional: number of blocks, block size, free blocks, and 1 when
// at least one block is free.
void block_allocator_stats(const BLOCK_ALLOCATOR* allocator, uint32_t* total_out,
                           uint32_t* block_size_out, uint32_t* free_out, uint32_t* any_free_out);

// Writes the header lines and a map of the blocks: '.' free, '1' and '0'
// alternating run by run, 64 blocks to a line, later lines indented by four
// blanks.
void block_allocator_dump(const BLOCK_ALLOCATOR* allocator, print_sink sink, void* user);

// Calls of block_allocator_alloc and block_allocator_free over all allocators.
uint32_t block_allocator_alloc_noof();
uint32_t block_allocator_free_noof();
