/*
 * Drives a fixed-slot ring buffer from a single thread, so a result depends only on the order of
 * calls. A writer reserves a slot, fills it and commits it; a reader gets the oldest slot, copies
 * it and releases it. The fixture builds two 12-byte slots per test, which makes the full, empty
 * and wrapped states reachable within a few calls.
 */
#include "shared/misc/simple_message_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

class TwoSlots : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(simple_message_buffer_init(&buffer, 12, 2)); }
  void TearDown() override { simple_message_buffer_destroy(&buffer); }

  void put(uint32_t value) {
    void* slot = simple_message_buffer_try_reserve(&buffer);
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot, &value, sizeof value);
    simple_message_buffer_commit(&buffer);
  }

  SimpleMessageBuffer buffer;
};

TEST_F(TwoSlots, full_buffer_refuses_try_reserve_until_a_release) {
  void* first = simple_message_buffer_reserve(&buffer);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, 12);
  simple_message_buffer_commit(&buffer);
  void* second = simple_message_buffer_reserve(&buffer);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(second) - static_cast<uint8_t*>(first), 12);
  std::memset(second, 2, 12);
  simple_message_buffer_commit(&buffer);

  EXPECT_EQ(simple_message_buffer_try_reserve(&buffer), nullptr);

  void* read = simple_message_buffer_try_get(&buffer);
  ASSERT_EQ(read, first);
  EXPECT_EQ(static_cast<uint8_t*>(read)[11], 1);
  simple_message_buffer_release(&buffer);

  // The count goes 2, 1 on the release, then 2 again on the commit below.
  EXPECT_EQ(simple_message_buffer_try_reserve(&buffer), first);  // wrapped to the first slot
  simple_message_buffer_commit(&buffer);
  EXPECT_EQ(buffer.filled_count, 2u);
}

TEST_F(TwoSlots, try_get_on_empty_buffer_returns_null) {
  EXPECT_EQ(simple_message_buffer_try_get(&buffer), nullptr);
}

TEST_F(TwoSlots, records_come_out_in_order_across_the_wrap) {
  for (uint32_t value = 0; value < 7; ++value) {
    put(value);
    // This wait cannot block, because put has just committed a record. Seven values over two slots
    // wrap three times.
    void* slot = value % 2 ? simple_message_buffer_try_get(&buffer) : simple_message_buffer_wait(&buffer);
    ASSERT_NE(slot, nullptr);
    uint32_t read;
    std::memcpy(&read, slot, sizeof read);
    EXPECT_EQ(read, value);
    simple_message_buffer_release(&buffer);
  }
  EXPECT_EQ(buffer.filled_count, 0u);
}

TEST(SimpleMessageBuffer, init_refuses_empty_or_unallocatable_storage) {
  SimpleMessageBuffer buffer;
  EXPECT_FALSE(simple_message_buffer_init(&buffer, 0, 4));
  EXPECT_FALSE(simple_message_buffer_init(&buffer, 12, 0));
  // The byte count for four such slots exceeds SIZE_MAX, so no allocation could hold them.
  EXPECT_FALSE(simple_message_buffer_init(&buffer, SIZE_MAX / 2, 4));
}

}  // namespace
