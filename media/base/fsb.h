// media/base/fsb.h: fixed-size blocks. A stack of free block indices over a data area the
// caller provides: constant-time allocate and free, last in first out. The packet heap, the
// video packet buffers, the H.264 codec and the buffer pool keep their buffers this way.
// Threads: with a mutex ("fsb_mutex") every operation may come from any thread; without one
// the caller serialises. fsb_count_free and fsb_contains read without the mutex.
// Ownership: the record, its stack and its allocated map live in the caller's header memory;
// the blocks in the caller's data memory. The engine never destroys an fsb; fsb_destroy
// removes the mutex for owners that do (tests, tools).
#pragma once
#include <cstddef>
#include <cstdint>

struct os_mutex;

// Lives at the start of the caller's header memory; the free stack follows it, then the
// allocated map (one bit per block).
struct fsb {
  uint32_t block_size;  // bytes
  uint32_t blocks;
  uint32_t free_count;  // entries on the free stack; its top is entry free_count - 1
  unsigned char* data_base;
  uint16_t* free_stack;
  os_mutex* mutex;  // null: the caller serialises
};

// Block indices are 16-bit.
constexpr uint32_t fsb_blocks_max = 65536;

// Header and data bytes for `blocks` blocks of `block_size` bytes. Header memory must be
// aligned for pointers; data memory as the blocks need.
void fsb_memreq(uint32_t block_size, uint32_t blocks, size_t* header_bytes, size_t* data_bytes);

// Fills the record at `header_memory` and puts every block on the stack (block n-1 is handed
// out first). A block size of 0, no blocks or more than fsb_blocks_max end the process.
fsb* fsb_create(uint32_t block_size, uint32_t blocks, void* header_memory, void* data_base,
                bool with_mutex);
fsb* fsb_create_nolock(uint32_t block_size, uint32_t blocks, void* header_memory, void* data_base);

// Destroys the mutex; the memory stays the caller's. Null is ignored.
void fsb_destroy(fsb* pool);

// A free block, or null when none is left (the caller decides what that means).
[[nodiscard]] void* fsb_alloc(fsb* pool);
// Returns the block holding `address`. An address outside the area ("fsb free error (block
// not in range ...)") or a block that is not allocated ("fsb free error (block already free
// ...)") ends the process.
void fsb_free(fsb* pool, void* address);

// 1 when data_base <= address < data_base + blocks x block_size.
int fsb_contains(const fsb* pool, const void* address);
uint32_t fsb_count_free(const fsb* pool);
