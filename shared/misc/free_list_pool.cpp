/*
 * Threads a free list through the unused elements of a single heap block, so that pop and push
 * only move the head link and take constant time. Creation links the elements; pop unlinks the
 * head and push puts an element in front of it, so the last one returned is the next handed out.
 * Freeing the pool also ends the life of elements still out.
 */
#include "shared/misc/free_list_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t link_bytes = sizeof(uint32_t);

uint8_t* block_of(FreeListPool* pool) { return reinterpret_cast<uint8_t*>(pool); }

// Links are read and written bytewise: an element may be only 4-byte aligned
// and the caller's data type is unknown.
uint32_t read_link(const uint8_t* at) {
  uint32_t offset;
  std::memcpy(&offset, at, link_bytes);
  return offset;
}

void write_link(uint8_t* at, uint32_t offset) { std::memcpy(at, &offset, link_bytes); }

}  // namespace

FreeListPool* free_list_pool_create(size_t element_size, size_t count) {
  if (element_size > UINT32_MAX) return nullptr;
  // Sizes 0 to 3 become 4 so that a link fits; 10 becomes 12.
  size_t stride = element_size < link_bytes ? link_bytes : (element_size + 3) & ~size_t{3};
  if (count > (UINT32_MAX - link_bytes) / stride) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(link_bytes + count * stride));
  if (block == nullptr) return nullptr;

  uint32_t next = 0;  // the first element ends the list
  for (size_t index = 0; index < count; ++index) {
    uint32_t offset = static_cast<uint32_t>(link_bytes + index * stride);
    write_link(block + offset, next);
    next = offset;
  }
  write_link(block, next);
  return reinterpret_cast<FreeListPool*>(block);
}

void* free_list_pool_pop(FreeListPool* pool) {
  uint8_t* block = block_of(pool);
  uint32_t head = read_link(block);
  if (head == 0) return nullptr;
  write_link(block, read_link(block + head));
  return block + head;
}

void free_list_pool_push(FreeListPool* pool, void* element) {
  uint8_t* block = block_of(pool);
  auto offset = static_cast<uint32_t>(static_cast<uint8_t*>(element) - block);
  // The old head must be saved in the element before the next line overwrites it, or the rest of
  // the list is lost.
  write_link(block + offset, read_link(block));
  write_link(block, offset);
}

void free_list_pool_free(FreeListPool* pool) { std::free(pool); }
