/*
 * Keeps a fixed array of slots, each with a pointer and a generation, and hands out 32-bit handles
 * that name a slot while its generation matches. Adding scans for the first free slot and builds a
 * handle; lookup, removal and rekeying go through one validity check under the mutex. Removal and
 * rekeying advance the generation, so the handle just used stops matching.
 */
#include "shared/misc/pointer_storage.h"

#include <memory>
#include <new>

#include "platform/mutex.h"

namespace {

// FIXME: becomes the registered debug mutex "&ps->mutex" once the debug layer
// is in; only this line changes.
using pointer_storage_mutex = platform_mutex;
using pointer_storage_lock = platform_lock_guard<pointer_storage_mutex>;

struct pointer_storage_slot {
  void* pointer = nullptr;  // null while the slot is free
  uint32_t generation = 1;
};

}  // namespace

struct PointerStorage {
  uint32_t capacity;
  uint32_t index_bits;
  pointer_storage_mutex mutex;
  std::unique_ptr<pointer_storage_slot[]> slots;
};

namespace {

// With a capacity that is no power of two the mask lets through indices past the end: capacity 5
// has 3 index bits, so 5 to 7 can come out and the caller must check the range.
uint32_t index_of(const PointerStorage* table, pointer_storage_handle handle) {
  return handle & ((uint32_t{1} << table->index_bits) - 1);
}

// Generations stay below 2^(32 - b), so generation << b never loses a bit.
uint32_t next_generation(const PointerStorage* table, uint32_t generation) {
  // The wrap goes to 1, not 0: slot 0 with generation 0 would give handle 0, which means failure.
  // At the maximum capacity (30 index bits) the generations run 1, 2, 3, 1.
  uint32_t next = generation + 1;
  return next == (uint32_t{1} << (32 - table->index_bits)) ? 1 : next;
}

pointer_storage_handle make_handle(const PointerStorage* table, uint32_t index) {
  return index + (table->slots[index].generation << table->index_bits);
}

// The slot a handle names when the handle is still valid: index in range, the
// slot in use and its generation the handle's. Called with the mutex held.
pointer_storage_slot* find_slot(PointerStorage* table, pointer_storage_handle handle) {
  uint32_t index = index_of(table, handle);
  if (index >= table->capacity) return nullptr;
  pointer_storage_slot& slot = table->slots[index];
  // Handle 0 needs no test of its own, since it carries generation 0 and no slot ever has that.
  if (slot.pointer == nullptr || slot.generation != handle >> table->index_bits) return nullptr;
  return &slot;
}

}  // namespace

uint32_t pointer_storage_bits_for(uint32_t count) {
  // Starting at 1 keeps the shift by 32 minus the index bits at 31 or less; a shift by 32 would be
  // undefined.
  uint32_t bits = 1;
  while (bits < 32 && (uint64_t{1} << bits) < count) ++bits;
  return bits;
}

PointerStorage* pointer_storage_new(uint32_t capacity) {
  if (capacity > pointer_storage_max_capacity) return nullptr;
  std::unique_ptr<PointerStorage> table(new (std::nothrow) PointerStorage);
  if (!table) return nullptr;
  table->slots.reset(new (std::nothrow) pointer_storage_slot[capacity]);
  if (!table->slots) return nullptr;
  table->capacity = capacity;
  table->index_bits = pointer_storage_bits_for(capacity);
  return table.release();
}

void pointer_storage_free(PointerStorage* table) { delete table; }

pointer_storage_handle pointer_storage_add(PointerStorage* table, void* pointer) {
  if (pointer == nullptr) return 0;
  pointer_storage_lock lock(table->mutex);
  for (uint32_t index = 0; index < table->capacity; ++index) {
    if (table->slots[index].pointer == nullptr) {
      table->slots[index].pointer = pointer;
      return make_handle(table, index);
    }
  }
  return 0;
}

void* pointer_storage_get(PointerStorage* table, pointer_storage_handle handle) {
  pointer_storage_lock lock(table->mutex);
  pointer_storage_slot* slot = find_slot(table, handle);
  return slot ? slot->pointer : nullptr;
}

void pointer_storage_remove(PointerStorage* table, pointer_storage_handle handle) {
  pointer_storage_lock lock(table->mutex);
  if (pointer_storage_slot* slot = find_slot(table, handle)) {
    slot->pointer = nullptr;
    // Moved on now, so that the old handle is still refused once a later add fills this slot
    // again.
    slot->generation = next_generation(table, slot->generation);
  }
}

pointer_storage_handle pointer_storage_rekey(PointerStorage* table,
                                             pointer_storage_handle handle) {
  pointer_storage_lock lock(table->mutex);
  pointer_storage_slot* slot = find_slot(table, handle);
  if (!slot) return handle;
  slot->generation = next_generation(table, slot->generation);
  return make_handle(table, index_of(table, handle));
}

void pointer_storage_set_generation_for_test(PointerStorage* table, uint32_t index,
                                             uint32_t generation) {
  pointer_storage_lock lock(table->mutex);
  if (index >= table->capacity || generation == 0 ||
      generation >= (uint32_t{1} << (32 - table->index_bits)))
    return;
  table->slots[index].generation = generation;
}
