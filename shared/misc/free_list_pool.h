// shared/misc/free_list_pool.h: fixed-size elements from one block allocated
// at start-up, so that an owner can take and return buffers without touching
// the heap while calls run.
// Layout: one block of 4 + count x stride bytes, stride the element size
// rounded up to a multiple of 4 (at least 4). The block's first 32-bit word is
// the offset of the first free element; each free element's first word the
// offset of the next one; offset 0 ends the list. Offsets rather than pointers
// keep the layout the same on 32- and 64-bit hosts, and at creation the list
// runs from the last element down, so the first pop is the highest element.
// Elements are only 4-byte aligned: a user that keeps pointers or 64-bit
// values in them copies them in and out with memcpy.
// Threads: no locking; the owner serialises every call under its own lock.
#pragma once
#include <cstddef>

struct FreeListPool;  // the block itself

// Null when the allocation fails or the block would not fit 32-bit offsets.
[[nodiscard]] FreeListPool* free_list_pool_create(size_t element_size, size_t count);
// The first free element, taken off the list; null when every element is out.
[[nodiscard]] void* free_list_pool_pop(FreeListPool* pool);
// Puts an element taken from this pool back at the head of the list.
void free_list_pool_push(FreeListPool* pool, void* element);
void free_list_pool_free(FreeListPool* pool);
