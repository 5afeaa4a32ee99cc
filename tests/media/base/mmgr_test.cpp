/*
 * Checks the allocator function table: its fixed answers, the two pools behind its int_ and ext_
 * slots, the blocks with a header behind its simple slots, and the usage report. The table and
 * both pools are shared by the whole process, so tests free what they take and compare the live
 * byte count with a value read at the start. The report tests install a table through
 * vs_mem_set_allocator, and keep_line gathers the printed lines for comparison.
 */
#include "media/base/mmgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/base/vsb.h"
#include "tests/support/media_fatal.h"

namespace {

TEST(Mmgr, the_default_table_is_built_once_with_every_slot_filled) {
  mmgr_fxns* table = get_default_mmgr();
  vsb* internal = mmgr_default_internal_pool();
  vsb* scratch = mmgr_default_scratch_pool();
  EXPECT_EQ(get_default_mmgr(), table);
  EXPECT_EQ(mmgr_default_internal_pool(), internal);
  EXPECT_EQ(mmgr_default_scratch_pool(), scratch);
  // Reads the table as an array of plain pointers, so it must hold mmgr_slot_count pointers and
  // nothing else in front of or between them.
  void* slots[mmgr_slot_count];
  std::memcpy(slots, table, sizeof slots);
  for (int i = 0; i < mmgr_slot_count; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST(Mmgr, the_default_pools_have_their_geometry) {
  struct PoolCase {
    vsb* pool;
    int blocks;
  };
  for (PoolCase c :
       {PoolCase{mmgr_default_internal_pool(), 672}, PoolCase{mmgr_default_scratch_pool(), 6144}}) {
    ASSERT_NE(c.pool, nullptr);
    EXPECT_EQ(c.pool->blocks, c.blocks);
    // A shift of 7 stands for 128-byte blocks: 672 of them make 86016 bytes, 6144 make 786432.
    EXPECT_EQ(c.pool->shift, 7);
    EXPECT_EQ(c.pool->flags, vsb_flag_fatal);  // fatal, no cache hook
    EXPECT_NE(c.pool->mutex, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vsb_base(c.pool)) % 128, 0u);
  }
}

TEST(Mmgr, the_queries_answer_their_fixed_values) {
  mmgr_fxns* table = get_default_mmgr();
  EXPECT_EQ(table->query3(), 0);
  EXPECT_EQ(table->query4(), 6);
  EXPECT_EQ(table->query16(), 0);
  mmgr_usage_record records[14];
  EXPECT_EQ(table->usage(records, 14), 0);
  table->tick(table);
}

TEST(Mmgr, pool_slots_allocate_from_their_own_pool) {
  mmgr_fxns* table = get_default_mmgr();
  table->int_lock(1);
  void* internal = table->int_alloc(1000);
  table->int_lock(0);
  table->ext_lock(1);
  // 100000 bytes exceed the whole internal pool of 86016, so only the scratch pool can serve this.
  void* scratch = table->ext_alloc(100000);
  table->ext_lock(0);
  EXPECT_EQ(vsb_check(mmgr_default_internal_pool(), internal), vsb_check_allocated);
  EXPECT_EQ(vsb_check(mmgr_default_scratch_pool(), scratch), vsb_check_allocated);
  EXPECT_EQ(vsb_contains(mmgr_default_scratch_pool(), internal), 0);
  table->int_free(internal);
  table->ext_free(scratch);
}

TEST(Mmgr, simple_blocks_are_aligned_with_a_header_and_counted) {
  mmgr_fxns* table = get_default_mmgr();
  size_t live = mmgr_simple_live_bytes();
  for (void* (*allocate)(size_t) :
       {table->alloc, table->alloc2, table->data_alloc, table->crit_alloc}) {
    auto* block = static_cast<unsigned char*>(allocate(1000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 128, 0u);
    uint32_t magic = 0;
    // The header sits in the 128 bytes before the block, which keeps the block itself aligned; its
    // first word is the magic.
    std::memcpy(&magic, block - 128, 4);
    EXPECT_EQ(magic, 0xbeefcafeu);
    std::memset(block, 0xEE, 1000);
    // The counter moves by the 1000 bytes asked for, without header or rounding.
    EXPECT_EQ(mmgr_simple_live_bytes(), live + 1000);
    table->free(block);
    EXPECT_EQ(mmgr_simple_live_bytes(), live);
  }
  table->free(nullptr);
  EXPECT_EQ(table->alloc(SIZE_MAX), nullptr);
}

TEST(MmgrDeath, a_simple_free_with_a_wrong_magic_stops_the_process) {
  auto* block = static_cast<unsigned char*>(mmgr_simple_alloc(64));
  // The lowest byte comes first in memory, so this turns beefcafe into beefcaff. The 40 in the
  // message is the size, 64, in hex. Flipping the same bit again repairs the header for the real
  // free.
  block[-128] ^= 1;
  EXPECT_MEDIA_FATAL(mmgr_simple_free(block), "simple free error p=[0-9A-F]+ beefcaff 40");
  block[-128] ^= 1;
  mmgr_simple_free(block);
}

// Without the sanitizer our magic check finds the second free; with it, the sanitizer finds
// the read of freed memory first. Either way the process stops.
TEST(MmgrDeath, freeing_a_simple_block_twice_stops_at_the_second_free) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        stdout_to_stderr();
        void* block = mmgr_simple_alloc(64);
        mmgr_simple_free(block);
        mmgr_simple_free(block);
      },
      "simple free error|heap-use-after-free");
}

// --- Usage report ---

std::vector<std::string> logged;
void keep_line(int32_t id, int32_t level, const char* text) {
  EXPECT_EQ(id, 0);
  EXPECT_EQ(level, 0xbeef);
  logged.emplace_back(text);
}

// Replaces the usage slot. After the name come used, size, hwm and m.lin: 43008 of 86016 gives
// 50%, 64512 gives 75%. The returned 3 includes the nameless record, which yields no line.
int two_pools(mmgr_usage_record* records, int count) {
  EXPECT_EQ(count, 14);
  records[0] = {"internal", 43008, 86016, 64512, 21504, 3};
  records[1] = {nullptr, 1, 2, 3, 4, 5};  // no name: skipped
  records[2] = {"averyveryverylongname", 100, 0, 50, 25, 7};
  return 3;
}

class UsageReport : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    vs_set_trace_level(0);
    vs_set_log_callback(keep_line);
  }
  // Callback, trace level and allocator outlive a test, and one test installs a table from its own
  // stack.
  void TearDown() override {
    vs_set_log_callback(nullptr);
    vs_set_trace_level(vs_trace_level_initial);
    vs_mem_set_allocator(nullptr);
  }
};

TEST_F(UsageReport, the_default_table_reports_nothing) {
  vs_mem_set_allocator(get_default_mmgr());
  mmgr_report_usage();
  EXPECT_TRUE(logged.empty());
}

TEST_F(UsageReport, one_line_per_named_pool) {
  // Changes a copy, because the default table is shared with the other tests.
  mmgr_fxns table = *get_default_mmgr();
  table.usage = two_pools;
  vs_mem_set_allocator(&table);
  mmgr_report_usage();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0],
            "internal   : used    43008/   86016 ( 50%), m.lin    21504, hwm    64512 ( 75%), "
            "f 0x3");
  // A pool of size 0 shows 0 percent; the name is cut to its 10 characters.
  EXPECT_EQ(logged[1],
            "averyveryv : used      100/       0 (  0%), m.lin       25, hwm       50 (  0%), "
            "f 7");
}

}  // namespace
