/*
 * Checks a fixed-capacity table that hands out 32-bit handles for pointers, each made of a slot
 * index in the low bits and a generation above it. Removing or rekeying an entry moves its slot to
 * another generation, so handles given out earlier stop resolving. The tests follow exact handle
 * values through adding, removal, rekeying and the wrap of the generation, and check that refused
 * calls leave the table as it was.
 */
#include "shared/misc/pointer_storage.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Lets the unique_ptr release the table when a test ends, also when an ASSERT leaves it early.
struct TableDeleter {
  void operator()(PointerStorage* table) const { pointer_storage_free(table); }
};
using Table = std::unique_ptr<PointerStorage, TableDeleter>;

Table make_table(uint32_t capacity) {
  Table table(pointer_storage_new(capacity));
  // EXPECT is needed here because the ASSERT macros return without a value and so work in void
  // functions alone.
  EXPECT_NE(table, nullptr);
  return table;
}

// Just the addresses matter: they serve as distinct non-null pointers, and the values are not
// read.
int objects[8];

TEST(PointerStorage, bits_for_capacity) {
  struct Case {
    uint32_t count, bits;
  };
  // The result is the smallest b with 2^b >= count, but at least 1: 4 fits in 2 bits, while 5
  // needs 3.
  constexpr Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2},
                            {5, 3}, {8, 3}, {9, 4}, {1u << 30, 30}, {(1u << 30) + 1, 31}};
  for (const Case& test : cases) EXPECT_EQ(pointer_storage_bits_for(test.count), test.bits) << test.count;
}

// Capacity 5 takes 3 index bits: handles are index + (generation << 3).
TEST(PointerStorage, handle_sequence_of_capacity_5) {
  Table table = make_table(5);
  pointer_storage_handle first = pointer_storage_add(table.get(), &objects[0]);
  pointer_storage_handle second = pointer_storage_add(table.get(), &objects[1]);
  // Generations start at 1, so index 0 gives 0 + (1 << 3) = 8 and index 1 gives 9. Handle 0 is
  // thus free to mean failure.
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(second, 9u);
  EXPECT_EQ(pointer_storage_get(table.get(), 8), &objects[0]);
  EXPECT_EQ(pointer_storage_get(table.get(), 9), &objects[1]);

  pointer_storage_remove(table.get(), 8);
  EXPECT_EQ(pointer_storage_get(table.get(), 8), nullptr);
  // The freed slot is taken again before the unused slot 2, and its new generation keeps handle 8
  // stale.
  EXPECT_EQ(pointer_storage_add(table.get(), &objects[2]), 16u);  // index 0, generation 2
  EXPECT_EQ(pointer_storage_get(table.get(), 16), &objects[2]);
  EXPECT_EQ(pointer_storage_get(table.get(), 8), nullptr);
}

TEST(PointerStorage, full_table_returns_0) {
  Table table = make_table(5);
  for (int i = 0; i < 5; ++i) EXPECT_NE(pointer_storage_add(table.get(), &objects[i]), 0u);
  // Three index bits could name eight slots, but the capacity of 5 is what limits the table.
  EXPECT_EQ(pointer_storage_add(table.get(), &objects[5]), 0u);
  EXPECT_EQ(pointer_storage_get(table.get(), 0), nullptr);

  // Capacity 0 still makes a table, one that has no slot to give.
  Table empty = make_table(0);
  EXPECT_EQ(pointer_storage_add(empty.get(), &objects[0]), 0u);
}

// Handles that name no live slot: wrong generation, index past the capacity
// (5, 6, 7 fit in the index bits), and a free slot's current generation.
TEST(PointerStorage, refuses_handles_of_no_live_slot) {
  Table table = make_table(5);
  pointer_storage_handle handle = pointer_storage_add(table.get(), &objects[0]);
  // With handle 8 these are 0, 16 (generation 2 of slot 0), 13 and 15 (indexes 5 and 7), and 9,
  // which is exactly what the free slot 1 will hand out next.
  const pointer_storage_handle invalid[] = {0, handle + 8, 5 + 8, 7 + 8, 1 + 8};
  for (pointer_storage_handle bad : invalid) {
    EXPECT_EQ(pointer_storage_get(table.get(), bad), nullptr) << bad;
    // A refused rekey answers with the handle it was given.
    EXPECT_EQ(pointer_storage_rekey(table.get(), bad), bad) << bad;
    pointer_storage_remove(table.get(), bad);
  }
  EXPECT_EQ(pointer_storage_get(table.get(), handle), &objects[0]);
  // The free slot 1 was not moved on by the refused remove and rekey above.
  EXPECT_EQ(pointer_storage_add(table.get(), &objects[1]), 9u);
}

TEST(PointerStorage, rejects_null_pointer) {
  Table table = make_table(2);
  EXPECT_EQ(pointer_storage_add(table.get(), nullptr), 0u);
  // Capacity 2 takes one index bit, so slot 0 in generation 1 is 1 << 1 = 2.
  EXPECT_EQ(pointer_storage_add(table.get(), &objects[0]), 2u);  // slot 0 still free
}

TEST(PointerStorage, rekey_turns_old_handle_stale) {
  Table table = make_table(5);
  pointer_storage_handle old_handle = pointer_storage_add(table.get(), &objects[3]);
  // Rekeying keeps the pointer in place and changes just the handle that reaches it.
  pointer_storage_handle new_handle = pointer_storage_rekey(table.get(), old_handle);
  EXPECT_NE(new_handle, old_handle);
  EXPECT_EQ(pointer_storage_get(table.get(), new_handle), &objects[3]);
  EXPECT_EQ(pointer_storage_get(table.get(), old_handle), nullptr);
  EXPECT_EQ(pointer_storage_rekey(table.get(), old_handle), old_handle);
}

// Capacity 5: b = 3, generations run 1 .. 2^29 - 1 and wrap back to 1.
TEST(PointerStorage, generation_wraps_before_overflowing_32_bits) {
  Table table = make_table(5);
  constexpr uint32_t limit = uint32_t{1} << 29;
  // Starting two short of the limit reaches the wrap in a few calls instead of half a billion
  // removals.
  pointer_storage_set_generation_for_test(table.get(), 0, limit - 2);

  pointer_storage_handle handle = pointer_storage_add(table.get(), &objects[0]);
  EXPECT_EQ(handle, (limit - 2) << 3);
  pointer_storage_remove(table.get(), handle);
  handle = pointer_storage_add(table.get(), &objects[0]);
  EXPECT_EQ(handle, 0xFFFFFFF8u);  // the largest generation
  EXPECT_EQ(pointer_storage_get(table.get(), handle), &objects[0]);

  // The next generation, 2^29, would shift out of 32 bits and leave 0, so the slot goes to 1 and
  // skips 0. Rekeying wraps by the same rule as removal.
  pointer_storage_handle rekeyed = pointer_storage_rekey(table.get(), handle);
  EXPECT_EQ(rekeyed, 8u);  // back at generation 1
  EXPECT_EQ(pointer_storage_get(table.get(), rekeyed), &objects[0]);
  EXPECT_EQ(pointer_storage_get(table.get(), handle), nullptr);
}

// Without the hook: with 20 index bits a slot has 2^12 - 1 generations, so
// 4095 removals bring it back to generation 1.
TEST(PointerStorage, slot_removed_through_all_generations_starts_at_1) {
  Table table = make_table(1u << 20);
  constexpr uint32_t generations = (uint32_t{1} << 12) - 1;
  pointer_storage_handle handle = 0;
  for (uint32_t i = 0; i < generations; ++i) {
    handle = pointer_storage_add(table.get(), &objects[0]);
    // The low 20 bits stay zero because the same slot is reused on each turn; the last handle of
    // the loop is 4095 << 20 = 0xFFF00000.
    ASSERT_EQ(handle, (i + 1) << 20);
    pointer_storage_remove(table.get(), handle);
  }
  EXPECT_EQ(pointer_storage_add(table.get(), &objects[0]), 1u << 20);
}

TEST(PointerStorage, rejects_capacity_without_room_for_generations) {
  EXPECT_EQ(pointer_storage_new(pointer_storage_max_capacity + 1), nullptr);
}

}  // namespace
