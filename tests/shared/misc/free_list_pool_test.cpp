#include "shared/misc/free_list_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace {

ptrdiff_t offset_in(FreeListPool* pool, void* element) {
  return static_cast<uint8_t*>(element) - reinterpret_cast<uint8_t*>(pool);
}

// 3 elements of 10 bytes: 12-byte stride, a 40-byte block, the highest first.
TEST(FreeListPool, three_elements_of_10_bytes) {
  FreeListPool* pool = free_list_pool_create(10, 3);
  ASSERT_NE(pool, nullptr);
  void* first = free_list_pool_pop(pool);
  void* second = free_list_pool_pop(pool);
  void* third = free_list_pool_pop(pool);
  EXPECT_EQ(offset_in(pool, first), 28);
  EXPECT_EQ(offset_in(pool, second), 16);
  EXPECT_EQ(offset_in(pool, third), 4);
  EXPECT_EQ(free_list_pool_pop(pool), nullptr);

  // Every byte of every element is the caller's while it is out (ASan checks
  // the last element ends inside the 40-byte block).
  for (void* element : {first, second, third}) std::memset(element, 0xEE, 10);
  std::memset(third, 0xEE, 12);

  free_list_pool_push(pool, second);
  EXPECT_EQ(free_list_pool_pop(pool), second);
  free_list_pool_push(pool, third);
  free_list_pool_push(pool, first);
  EXPECT_EQ(free_list_pool_pop(pool), first);
  EXPECT_EQ(free_list_pool_pop(pool), third);
  EXPECT_EQ(free_list_pool_pop(pool), nullptr);
  free_list_pool_free(pool);
}

// An element smaller than a link still holds one.
TEST(FreeListPool, elements_smaller_than_a_link_take_4_bytes) {
  for (size_t size : {0u, 1u, 3u, 4u}) {
    FreeListPool* pool = free_list_pool_create(size, 2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(offset_in(pool, free_list_pool_pop(pool)), 8) << size;
    EXPECT_EQ(offset_in(pool, free_list_pool_pop(pool)), 4) << size;
    EXPECT_EQ(free_list_pool_pop(pool), nullptr);
    free_list_pool_free(pool);
  }
}

TEST(FreeListPool, empty_pool_pops_null) {
  FreeListPool* pool = free_list_pool_create(2048, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(free_list_pool_pop(pool), nullptr);
  free_list_pool_free(pool);
}

TEST(FreeListPool, cycles_through_every_element_once) {
  constexpr size_t count = 64;
  FreeListPool* pool = free_list_pool_create(2048, count);
  ASSERT_NE(pool, nullptr);
  std::set<void*> taken;
  for (size_t i = 0; i < count; ++i) {
    void* element = free_list_pool_pop(pool);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ((offset_in(pool, element) - 4) % 2048, 0);
    taken.insert(element);
  }
  EXPECT_EQ(taken.size(), count);
  EXPECT_EQ(free_list_pool_pop(pool), nullptr);
  for (void* element : taken) free_list_pool_push(pool, element);
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(taken.count(free_list_pool_pop(pool)));
  free_list_pool_free(pool);
}

// Offsets are 32-bit: a block past 4 GiB cannot be described.
TEST(FreeListPool, refuses_block_beyond_32_bit_offsets) {
  EXPECT_EQ(free_list_pool_create(4096, size_t{1} << 20), nullptr);
  EXPECT_EQ(free_list_pool_create(size_t{1} << 33, 1), nullptr);
}

}  // namespace
