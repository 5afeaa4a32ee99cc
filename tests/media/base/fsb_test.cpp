/*
 * Tests a pool of fixed-size blocks: the memory it asks for, the order in which it hands blocks
 * out, its range check, and the fatal stops on bad frees and bad geometry. Most cases run on
 * ExactFsb, which asks fsb_memreq for sizes, allocates just that much and creates the pool inside
 * it. Blocks are named by index through block(), so a test can say which address it expects.
 */
#include "media/base/fsb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/media_fatal.h"

namespace {

// An fsb in header and data memory of exactly the sizes fsb_memreq asks for, so that the
// sanitizer catches any access beyond them.
class ExactFsb {
 public:
  // The order matters: fsb_memreq sets both sizes, the allocations use them, and fsb_create then
  // builds the pool in that memory.
  ExactFsb(uint32_t block_size, uint32_t blocks, bool with_mutex) {
    fsb_memreq(block_size, blocks, &header_bytes, &data_bytes);
    header_.reset(static_cast<unsigned char*>(std::malloc(header_bytes)));
    data_.reset(static_cast<unsigned char*>(std::malloc(data_bytes)));
    pool = fsb_create(block_size, blocks, header_.get(), data_.get(), with_mutex);
  }
  // The destructor body runs before the members are destroyed, so the header and data are still
  // allocated while fsb_destroy works on the pool.
  ~ExactFsb() { fsb_destroy(pool); }
  ExactFsb(const ExactFsb&) = delete;
  ExactFsb& operator=(const ExactFsb&) = delete;
  // The index is not checked on purpose: block(4) of a four-block pool gives the address just past
  // the data, which the range tests need.
  unsigned char* block(uint32_t index) const { return data_.get() + index * pool->block_size; }

  size_t header_bytes = 0;
  size_t data_bytes = 0;
  fsb* pool = nullptr;

 private:
  // The memory comes from malloc, so it must go back through free and not through delete.
  struct free_deleter {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, free_deleter> header_;
  std::unique_ptr<unsigned char, free_deleter> data_;
};

// For 1 x 65 the stack takes 130 bytes, rounded to 136, the map takes 65 bits, which is 9 bytes
// rounded to 16, and the data 65 rounded to 72. The 10 x 3 case shows that the data is rounded as
// a whole: 30 becomes 32, not 3 x 16.
struct MemreqCase {
  uint32_t block_size;
  uint32_t blocks;
  size_t header_bytes;  // record, stack (2 bytes a block) and map (1 bit a block), each to 8
  size_t data_bytes;
};

constexpr MemreqCase kMemreqCases[] = {
    {16, 4, 40 + 8 + 8, 64},    {32, 16, 40 + 32 + 8, 512},
    {10, 3, 40 + 8 + 8, 32},    {320, 512, 40 + 1024 + 64, 163840},
    {1, 65, 40 + 136 + 16, 72},
};

TEST(Fsb, memreq_counts_the_record_the_stack_and_the_allocated_map) {
  for (const MemreqCase& c : kMemreqCases) {
    size_t header = 0;
    size_t data = 0;
    fsb_memreq(c.block_size, c.blocks, &header, &data);
    EXPECT_EQ(header, c.header_bytes) << c.block_size << " x " << c.blocks;
    EXPECT_EQ(data, c.data_bytes) << c.block_size << " x " << c.blocks;
  }
}

TEST(Fsb, hands_out_the_highest_block_first_and_the_last_freed_next) {
  ExactFsb f(16, 4, true);
  EXPECT_EQ(fsb_count_free(f.pool), 4u);
  for (uint32_t expected : {3u, 2u, 1u, 0u}) EXPECT_EQ(fsb_alloc(f.pool), f.block(expected));
  EXPECT_EQ(fsb_alloc(f.pool), nullptr);
  EXPECT_EQ(fsb_count_free(f.pool), 0u);
  fsb_free(f.pool, f.block(1));
  EXPECT_EQ(fsb_count_free(f.pool), 1u);
  EXPECT_EQ(fsb_alloc(f.pool), f.block(1));
}

TEST(Fsb, an_address_inside_a_block_returns_that_block) {
  ExactFsb f(16, 4, false);
  void* top = fsb_alloc(f.pool);
  // Byte 15 is the last one of a 16-byte block. The top block starts at offset 48, and 63 / 16
  // still gives index 3.
  fsb_free(f.pool, static_cast<unsigned char*>(top) + 15);
  EXPECT_EQ(fsb_alloc(f.pool), top);
}

TEST(Fsb, contains_covers_exactly_the_data_area) {
  ExactFsb f(16, 4, false);
  EXPECT_EQ(fsb_contains(f.pool, f.block(0)), 1);
  EXPECT_EQ(fsb_contains(f.pool, f.block(3) + 15), 1);
  EXPECT_EQ(fsb_contains(f.pool, f.block(4)), 0);
  EXPECT_EQ(fsb_contains(f.pool, f.block(0) - 1), 0);
}

// Every block in exactly the memory fsb_memreq asks for, with and without a mutex: filled,
// written whole, emptied in a shuffled order and filled again.
TEST(Fsb, works_in_exactly_its_memreq_bytes) {
  for (bool with_mutex : {false, true}) {
    // 64 and 65 straddle a step in the map, which grows from 8 to 16 bytes there.
    for (uint32_t blocks : {1u, 7u, 64u, 65u, 1000u}) {
      ExactFsb f(24, blocks, with_mutex);
      std::vector<unsigned char*> taken;
      while (void* block = fsb_alloc(f.pool)) {
        std::memset(block, 0x5A, 24);
        taken.push_back(static_cast<unsigned char*>(block));
      }
      ASSERT_EQ(taken.size(), blocks);
      // Freeing the even entries first and the odd ones after returns the blocks in an order
      // unlike the one they were taken in.
      for (size_t i = 0; i < taken.size(); i += 2) fsb_free(f.pool, taken[i]);
      for (size_t i = 1; i < taken.size(); i += 2) fsb_free(f.pool, taken[i]);
      EXPECT_EQ(fsb_count_free(f.pool), blocks);
      for (uint32_t i = 0; i < blocks; ++i) EXPECT_NE(fsb_alloc(f.pool), nullptr);
      EXPECT_EQ(fsb_alloc(f.pool), nullptr);
    }
  }
}

TEST(FsbDeath, freeing_one_block_past_the_end_stops_with_i_equal_to_the_block_count) {
  ExactFsb f(16, 4, true);
  // Valid indices are 0 to 3, so i=4 is the first bad one. The address is matched by a pattern
  // because it differs from run to run.
  EXPECT_MEDIA_FATAL(fsb_free(f.pool, f.block(4)),
                     "fsb free error \\(block not in range addr=[0-9A-Fa-f]+ bsiz=16 num=4 i=4\\)");
}

TEST(FsbDeath, freeing_below_the_data_base_is_out_of_range) {
  ExactFsb f(16, 4, true);
  EXPECT_MEDIA_FATAL(fsb_free(f.pool, f.block(0) - 1), "fsb free error \\(block not in range");
}

TEST(FsbDeath, double_free_is_fatal) {
  ExactFsb f(16, 4, true);
  void* block = fsb_alloc(f.pool);
  fsb_free(f.pool, block);
  // The index is 3 because the first block handed out is the highest one.
  EXPECT_MEDIA_FATAL(fsb_free(f.pool, block),
                     "fsb free error \\(block already free addr=[0-9A-Fa-f]+ bsiz=16 num=4 i=3\\)");
}

TEST(FsbDeath, freeing_a_block_never_handed_out_is_fatal) {
  ExactFsb f(16, 4, false);
  // A new pool counts all its blocks as free, so this ends in the same error as a double free.
  EXPECT_MEDIA_FATAL(fsb_free(f.pool, f.block(0)), "block already free");
}

TEST(FsbDeath, impossible_geometry_stops_at_create) {
  alignas(8) unsigned char header[256];
  unsigned char data[64];
  // Each of the three calls breaks one limit: a zero block size, a zero block count, and a count
  // one above fsb_blocks_max.
  EXPECT_MEDIA_FATAL(fsb_create(0, 4, header, data, false), "fsb create error");
  EXPECT_MEDIA_FATAL(fsb_create(16, 0, header, data, false), "fsb create error");
  EXPECT_MEDIA_FATAL(fsb_create(1, fsb_blocks_max + 1, header, data, false), "fsb create error");
}

}  // namespace
