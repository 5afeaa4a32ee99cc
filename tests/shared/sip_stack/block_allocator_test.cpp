// The SDP arena: block counts of allocations, first fit, alignment of what it
// hands out, exhaustion, reset, free and the dump's block map.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/block_allocator.h"

namespace {

// Owns the allocator from construction to scope exit, so each test starts from 506 free blocks and
// no allocation carries over into another. It must stay a local and not be copied, because every
// copy would destroy the same allocator again.
struct Arena {
  BLOCK_ALLOCATOR* allocator = block_allocator_create(block_allocator_connection_block_size,
                                                      block_allocator_connection_total);
  ~Arena() { block_allocator_destroy(allocator); }
  // Stats takes a null pointer for each figure that is not wanted, so only the free count is asked
  // for here.
  uint32_t free_blocks() const {
    uint32_t free_count = 0;
    block_allocator_stats(allocator, nullptr, nullptr, &free_count, nullptr);
    return free_count;
  }
};

void append_to_string(void* user, const char* bytes, size_t count) {
  static_cast<std::string*>(user)->append(bytes, count);
}

// Cuts the dump at each newline and leaves the newline out. At the end start lies just past the
// last newline, so the comparison with text.size() catches a tail without one, which the returned
// lines would lack.
std::vector<std::string> dump_lines(const BLOCK_ALLOCATOR* allocator) {
  std::string text;
  block_allocator_dump(allocator, append_to_string, &text);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the dump ends with a newline";
  return lines;
}

TEST(BlockAllocator, connection_arena_has_506_blocks_and_16_bitmap_words) {
  Arena arena;
  ASSERT_NE(arena.allocator, nullptr);
  uint32_t total = 0, block_size = 0, free_count = 0, any_free = 0;
  block_allocator_stats(arena.allocator, &total, &block_size, &free_count, &any_free);
  // That is 65376 / 129 = 506.8, cut to 506: each block costs 128 bits of data and one bit of the
  // map, after a fixed 160 bits. 506 map bits need 16 words of 32.
  EXPECT_EQ(total, 506u);  // floor((8 * 8192 - 160) / (8 * 16 + 1))
  EXPECT_EQ(block_size, 16u);
  EXPECT_EQ(free_count, 506u);
  EXPECT_EQ(any_free, 1u);
  // The bitmap's 16 words lie between the header and the data area.
  const auto bitmap = reinterpret_cast<uintptr_t>(arena.allocator->bitmap);
  // The gap may exceed the 64 bitmap bytes by up to 7 bytes of padding, which lets the data area
  // start where the alignment of the addresses needs it.
  const auto data = reinterpret_cast<uintptr_t>(arena.allocator->data);
  EXPECT_GE(data - bitmap, 16 * sizeof(uint32_t));
  EXPECT_LT(data - bitmap, 16 * sizeof(uint32_t) + 8);
  EXPECT_EQ(arena.allocator->size,
            data - reinterpret_cast<uintptr_t>(arena.allocator) + 506u * 16u);
}

struct SizeCase {
  size_t bytes;
  uint32_t blocks;
};
// Each pair sits on an edge of the 16-byte blocks once the 4-byte count word is added: 12 + 4
// fills one block exactly, 28 + 4 fills two, and 29 + 4 spills into a third. Zero bytes still take
// a block for the count word.
constexpr SizeCase kSizes[] = {
    {0, 1}, {1, 1}, {12, 1}, {13, 2},  // 13 + 4 rounds to 20: two blocks
    {28, 2}, {29, 3}, {1000, 63},
};

TEST(BlockAllocator, an_allocation_takes_the_blocks_its_size_and_count_word_need) {
  for (const SizeCase& size : kSizes) {
    // A fresh arena for each size makes 506 minus the free count the cost of that one allocation.
    Arena arena;
    ASSERT_NE(block_allocator_alloc(arena.allocator, size.bytes), nullptr) << size.bytes;
    EXPECT_EQ(506u - arena.free_blocks(), size.blocks) << size.bytes << " bytes";
  }
}

TEST(BlockAllocator, addresses_are_8_byte_aligned_and_the_first_is_4_bytes_into_block_0) {
  Arena arena;
  void* first = block_allocator_alloc(arena.allocator, 12);
  EXPECT_EQ(first, arena.allocator->data + 4);
  // These sizes take 1, 2, 3, 1 and 7 blocks, so the addresses checked follow runs of different
  // lengths. As blocks are 16 bytes, alignment of the first address carries over to all later
  // ones.
  for (size_t bytes : {1u, 13u, 40u, 7u, 100u}) {
    void* address = block_allocator_alloc(arena.allocator, bytes);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(address) % 8, 0u) << bytes;
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
}

// The word holds the number of blocks, not of bytes: 13 bytes take two blocks, so the four bytes
// read 0, 0, 0, 2.
TEST(BlockAllocator, the_count_word_before_an_allocation_is_big_endian) {
  Arena arena;
  auto* address = static_cast<uint8_t*>(block_allocator_alloc(arena.allocator, 13));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address[-4], 0);
  EXPECT_EQ(address[-3], 0);
  EXPECT_EQ(address[-2], 0);
  EXPECT_EQ(address[-1], 2);
}

TEST(BlockAllocator, exhaustion_gives_null_and_reset_empties_the_arena) {
  Arena arena;
  // A 12-byte request takes exactly one block, so the number of successes before the first null
  // must equal the number of blocks.
  uint32_t taken = 0;
  while (block_allocator_alloc(arena.allocator, 12)) ++taken;
  EXPECT_EQ(taken, 506u);
  EXPECT_EQ(arena.free_blocks(), 0u);
  // Preset to 1 so that the check fails if stats leaves the value untouched.
  uint32_t any_free = 1;
  block_allocator_stats(arena.allocator, nullptr, nullptr, nullptr, &any_free);
  EXPECT_EQ(any_free, 0u);
  block_allocator_reset(arena.allocator);
  EXPECT_EQ(arena.free_blocks(), 506u);
  EXPECT_EQ(block_allocator_alloc(arena.allocator, 12), arena.allocator->data + 4);
}

TEST(BlockAllocator, a_request_larger_than_the_arena_is_refused) {
  Arena arena;
  // With the count word this needs 8100 bytes against the 8096 of the data area. Four bytes less
  // fits exactly, and its success also shows that the refused request took nothing.
  EXPECT_EQ(block_allocator_alloc(arena.allocator, 506 * 16), nullptr);
  EXPECT_NE(block_allocator_alloc(arena.allocator, 506 * 16 - 4), nullptr);
  EXPECT_EQ(block_allocator_alloc(arena.allocator, SIZE_MAX), nullptr);
}

TEST(BlockAllocator, free_reopens_a_hole_that_first_fit_reuses) {
  Arena arena;
  void* a = block_allocator_alloc(arena.allocator, 12);
  void* b = block_allocator_alloc(arena.allocator, 40);  // 3 blocks
  void* c = block_allocator_alloc(arena.allocator, 12);
  ASSERT_TRUE(a && b && c);
  // The counters are read without naming an arena, so only their change is compared, not their
  // absolute value.
  const uint32_t alloc_calls = block_allocator_alloc_noof();
  const uint32_t free_calls = block_allocator_free_noof();
  EXPECT_TRUE(block_allocator_free(arena.allocator, b));
  EXPECT_EQ(block_allocator_free_noof(), free_calls + 1);
  // 28 + 4 bytes need two of the three freed blocks. The allocation behind the hole keeps it apart
  // from the free tail, so getting the old address back shows that the lowest fit wins.
  EXPECT_EQ(block_allocator_alloc(arena.allocator, 28), b);  // fits the 3-block hole
  EXPECT_EQ(block_allocator_alloc_noof(), alloc_calls + 1);
}

TEST(BlockAllocator, free_refuses_addresses_it_did_not_hand_out) {
  Arena arena;
  auto* a = static_cast<uint8_t*>(block_allocator_alloc(arena.allocator, 12));
  const uint32_t before = arena.free_blocks();
  EXPECT_FALSE(block_allocator_free(arena.allocator, a + 8));            // inside a block
  EXPECT_FALSE(block_allocator_free(arena.allocator, arena.allocator));  // outside the area
  // This address has the form of a valid one, the start of block 1, and is refused only because
  // that block is not allocated.
  EXPECT_FALSE(block_allocator_free(arena.allocator, arena.allocator->data + 16 + 4));  // free block
  EXPECT_EQ(arena.free_blocks(), before);
  EXPECT_TRUE(block_allocator_free(arena.allocator, a));
  EXPECT_FALSE(block_allocator_free(arena.allocator, a)) << "a second free changes nothing";
}

TEST(BlockAllocator, create_refuses_sizes_that_give_no_blocks_or_unaligned_blocks) {
  EXPECT_EQ(block_allocator_create(16, 20), nullptr);   // 160 bits: nothing left
  EXPECT_EQ(block_allocator_create(0, 8192), nullptr);
  EXPECT_EQ(block_allocator_create(12, 8192), nullptr);  // blocks would break alignment
  BLOCK_ALLOCATOR* small = block_allocator_create(8, 40);  // (320 - 160) / 65 = 2 blocks
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->blocks, 2u);
  block_allocator_destroy(small);
}

// Neighbouring allocations get different digits so that their borders show: runs of 1, 2 and 1
// blocks print as 1, 00, 1, and free blocks print as dots.
TEST(BlockAllocator, dump_starts_the_map_with_1_and_alternates_runs) {
  Arena arena;
  ASSERT_NE(block_allocator_alloc(arena.allocator, 12), nullptr);  // run 1: 1 block
  ASSERT_NE(block_allocator_alloc(arena.allocator, 13), nullptr);  // run 2: 2 blocks
  ASSERT_NE(block_allocator_alloc(arena.allocator, 12), nullptr);  // run 3: 1 block
  const std::vector<std::string> lines = dump_lines(arena.allocator);
  ASSERT_EQ(lines.size(), 4u + 8u);  // 506 blocks: 7 full lines of 64 and one of 58
  // Only the start of the first two lines is compared, since an address and running counters
  // follow.
  EXPECT_EQ(lines[0].rfind("Block allocator 0x", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("alloc_noof=", 0), 0u);
  EXPECT_EQ(lines[2], "  Total size:" + std::to_string(arena.allocator->size) +
                          ",  Block size:16,  Number of blocks:506");
  EXPECT_EQ(lines[3], "  Index:");
  EXPECT_EQ(lines[4], "1001" + std::string(60, '.'));
  for (size_t i = 5; i < 11; ++i) EXPECT_EQ(lines[i], "    " + std::string(64, '.'));
  EXPECT_EQ(lines[11], "    " + std::string(506 - 7 * 64, '.'));
}

}  // namespace
