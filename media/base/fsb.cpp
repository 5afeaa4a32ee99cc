// Fixed-size blocks: a stack of free indices plus a map of the blocks handed out, so that a
// block freed twice is caught instead of sitting on the stack twice and being handed to two
// owners.
#include "media/base/fsb.h"

#include <atomic>
#include <cstring>

#include "media/base/os.h"

static_assert(sizeof(fsb) == 40);

namespace {

constexpr size_t round_up_8(size_t bytes) {
  return (bytes + 7) & ~size_t{7};
}

size_t stack_bytes(uint32_t blocks) {
  return round_up_8(size_t{2} * blocks);
}

size_t map_bytes(uint32_t blocks) {
  return round_up_8((size_t{blocks} + 7) / 8);
}

// The allocated map follows the stack in the header memory.
unsigned char* allocated_map(const fsb* pool) {
  return reinterpret_cast<unsigned char*>(pool->free_stack) + stack_bytes(pool->blocks);
}

bool is_allocated(const fsb* pool, uint32_t index) {
  return (allocated_map(pool)[index / 8] >> (index % 8)) & 1;
}

void set_allocated(fsb* pool, uint32_t index, bool allocated) {
  unsigned char& byte = allocated_map(pool)[index / 8];
  auto bit = static_cast<unsigned char>(1u << (index % 8));
  byte = allocated ? byte | bit : byte & ~bit;
}

// Holds the pool's mutex (when it has one) for a scope.
class fsb_guard {
 public:
  explicit fsb_guard(fsb* pool) : mutex_(pool->mutex) { os_mutex_lock(mutex_); }
  ~fsb_guard() { os_mutex_unlock(mutex_); }
  fsb_guard(const fsb_guard&) = delete;
  fsb_guard& operator=(const fsb_guard&) = delete;

 private:
  os_mutex* mutex_;
};

}  // namespace

void fsb_memreq(uint32_t block_size, uint32_t blocks, size_t* header_bytes, size_t* data_bytes) {
  *header_bytes = sizeof(fsb) + stack_bytes(blocks) + map_bytes(blocks);
  *data_bytes = round_up_8(size_t{block_size} * blocks);
}

fsb* fsb_create(uint32_t block_size, uint32_t blocks, void* header_memory, void* data_base,
                bool with_mutex) {
  if (block_size == 0 || blocks == 0 || blocks > fsb_blocks_max)
    os_exitf("fsb create error (bsiz=%d num=%d)", block_size, blocks);
  auto* pool = static_cast<fsb*>(header_memory);
  pool->block_size = block_size;
  pool->blocks = blocks;
  pool->free_count = blocks;
  pool->data_base = static_cast<unsigned char*>(data_base);
  pool->free_stack = reinterpret_cast<uint16_t*>(pool + 1);
  pool->mutex = nullptr;
  for (uint32_t i = 0; i < blocks; ++i) pool->free_stack[i] = static_cast<uint16_t>(i);
  std::memset(allocated_map(pool), 0, map_bytes(blocks));
  if (with_mutex) {
    pool->mutex = os_mutex_create("fsb_mutex");
    if (!pool->mutex) os_exitf("fsb create error (no memory for fsb_mutex)");
  }
  return pool;
}

fsb* fsb_create_nolock(uint32_t block_size, uint32_t blocks, void* header_memory, void* data_base) {
  return fsb_create(block_size, blocks, header_memory, data_base, false);
}

void fsb_destroy(fsb* pool) {
  if (!pool) return;
  os_mutex_destroy(pool->mutex);
  pool->mutex = nullptr;
}

void* fsb_alloc(fsb* pool) {
  fsb_guard guard(pool);
  std::atomic_ref<uint32_t> free_count(pool->free_count);
  uint32_t count = free_count.load(std::memory_order_relaxed);
  if (count == 0) return nullptr;
  uint32_t index = pool->free_stack[count - 1];
  free_count.store(count - 1, std::memory_order_relaxed);
  set_allocated(pool, index, true);
  return pool->data_base + size_t{index} * pool->block_size;
}

void fsb_free(fsb* pool, void* address) {
  fsb_guard guard(pool);
  // Unsigned on purpose: an address below the data base gives an index far above the count.
  uintptr_t offset =
      reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(pool->data_base);
  uintptr_t index = offset / pool->block_size;
  if (index >= pool->blocks)
    os_exitf("fsb free error (block not in range addr=%x bsiz=%d num=%d i=%d)", address,
             pool->block_size, pool->blocks, static_cast<int32_t>(index));
  auto block = static_cast<uint32_t>(index);
  if (!is_allocated(pool, block))
    os_exitf("fsb free error (block already free addr=%x bsiz=%d num=%d i=%d)", address,
             pool->block_size, pool->blocks, block);
  set_allocated(pool, block, false);
  std::atomic_ref<uint32_t> free_count(pool->free_count);
  uint32_t count = free_count.load(std::memory_order_relaxed);
  pool->free_stack[count] = static_cast<uint16_t>(block);
  free_count.store(count + 1, std::memory_order_relaxed);
}

int fsb_contains(const fsb* pool, const void* address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  auto base = reinterpret_cast<uintptr_t>(pool->data_base);
  return at >= base && at - base < uintptr_t{pool->blocks} * pool->block_size;
}

// The count is read without the mutex (a status figure), hence the atomic view of it.
uint32_t fsb_count_free(const fsb* pool) {
  return std::atomic_ref<uint32_t>(const_cast<fsb*>(pool)->free_count)
      .load(std::memory_order_relaxed);
}
