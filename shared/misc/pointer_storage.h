// shared/misc/pointer_storage.h: integer handles for pointers, so that objects
// can be named across threads and queues by a value that stops working when the
// object goes.
// A handle is slot index + (generation << b), b the index bits of the table;
// generations start at 1, so 0 is never a handle. Removing or rekeying a slot
// moves its generation on, which turns every older handle of the slot stale.
// Threads: any thread; every operation takes the table's mutex.
#pragma once
#include <cstdint>

struct PointerStorage;  // defined in pointer_storage.cpp

using pointer_storage_handle = uint32_t;

// The largest capacity: it leaves at least two generation bits, so that a
// rekeyed or reused slot always gets a handle different from its last one.
constexpr uint32_t pointer_storage_max_capacity = uint32_t{1} << 30;

// The smallest b >= 1 with 2^b >= count.
uint32_t pointer_storage_bits_for(uint32_t count);

// All slots free with generation 1. Null when a capacity above the maximum is
// asked for or memory runs out.
[[nodiscard]] PointerStorage* pointer_storage_new(uint32_t capacity);
void pointer_storage_free(PointerStorage* table);

// The handle of the lowest free slot, now holding `pointer`; 0 when the table is
// full or `pointer` is null (a null pointer would leave the slot looking free).
[[nodiscard]] pointer_storage_handle pointer_storage_add(PointerStorage* table, void* pointer);
// The pointer of a handle that is still valid, else null.
void* pointer_storage_get(PointerStorage* table, pointer_storage_handle handle);
// Frees the slot of a valid handle; an invalid handle is ignored.
void pointer_storage_remove(PointerStorage* table, pointer_storage_handle handle);
// A new handle for the same pointer, after which the old one is refused; an
// invalid handle is returned unchanged.
[[nodiscard]] pointer_storage_handle pointer_storage_rekey(PointerStorage* table,
                                                           pointer_storage_handle handle);

// Test hook: sets a slot's generation, so that tests reach the generation wrap
// without billions of removals. Ignored for an index beyond the capacity or a
// generation outside 1 .. 2^(32 - b) - 1.
void pointer_storage_set_generation_for_test(PointerStorage* table, uint32_t index,
                                             uint32_t generation);
