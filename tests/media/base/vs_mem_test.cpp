/*
 * Tests the allocation layers built on a replaceable allocator table: guarded blocks with slack
 * around them, instrumented blocks charged to an owning object, and zeroed object records that
 * stop the process on failure. The counting fixture records sizes and addresses passing through
 * its table, so the tests can tell the address the caller gets from the one really allocated.
 * Start-up tests run in children, because the default table is handed out once per process.
 */
#include "media/base/vs_mem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/base/mmgr.h"
#include "media/base/vs_log.h"
#include "media/base/vs_object.h"
#include "tests/support/counting_mmgr.h"
#include "tests/support/media_fatal.h"

namespace {

// --- Guarded blocks ---

TEST_F(CountingAllocator, a_guarded_block_has_2048_bytes_of_slack_on_each_side) {
  auto* block = static_cast<unsigned char*>(vs_guarded_malloc(1000));
  // 2048 + 1000 + 2048 = 5096 bytes are requested, and the caller gets the address after the first
  // 2048.
  ASSERT_EQ(Counting::alloc_sizes, std::vector<size_t>{5096});
  EXPECT_EQ(block, static_cast<unsigned char*>(Counting::alloc_results[0]) + 2048);
  // Kernels run into the slack by design: it is ordinary memory of the block.
  std::memset(block - 2048, 1, 5096);
  vs_free(block);
  // The free must step back over the leading slack, since the allocator knows just the start of
  // the whole block.
  EXPECT_EQ(Counting::frees, std::vector<void*>{Counting::alloc_results[0]});
}

TEST_F(CountingAllocator, frees_of_null_do_nothing) {
  vs_free(nullptr);
  vs_guarded_free_default(nullptr);
  vs_crit_free(nullptr);
  as_crit_free(nullptr);
  EXPECT_TRUE(Counting::frees.empty());
}

// --- Instrumented blocks ---

std::vector<std::vector<int32_t>> reported;
void keep_report(int32_t id, int32_t code, int32_t value) {
  reported.push_back({id, code, value});
}

TEST_F(CountingAllocator, instrumented_blocks_are_charged_to_their_owner) {
  // The owner's own 256 bytes are its opening balance, so the figures below start from 256 and not
  // from zero.
  auto* owner = static_cast<vs_object*>(vs_crit_malloc(256));
  auto* first = static_cast<unsigned char*>(vs_instrumented_malloc(owner, 1000));
  ASSERT_NE(first, nullptr);
  // The request grows by 32 bytes, 16 of them the header in front of the block. The owner is
  // charged for the 1000 bytes asked for, not for the 1032.
  EXPECT_EQ(Counting::alloc_sizes, std::vector<size_t>{1032});
  EXPECT_EQ(first, static_cast<unsigned char*>(Counting::alloc_results[0]) + 16);
  uint32_t words[2];
  std::memcpy(words, first - 16, sizeof words);
  EXPECT_EQ(words[0], 0xbeeffeedu);
  EXPECT_EQ(words[1], 1000u);
  EXPECT_EQ(owner->memory, 1256);
  EXPECT_EQ(owner->record_size, 1256);
  void* second = vs_instrumented_malloc(owner, 500);
  EXPECT_EQ(owner->memory, 1756);
  vs_instrumented_free(first);
  // 1756 - 1000 = 756. The size is taken from the header, as the free is given neither the size
  // nor the owner.
  EXPECT_EQ(owner->memory, 756);
  EXPECT_EQ(owner->record_size, 1756);  // the peak stays
  vs_instrumented_free(second);
  EXPECT_EQ(owner->memory, 256);
  vs_crit_free(owner);
}

TEST_F(CountingAllocator, a_failed_instrumented_allocation_reports_and_breaks_the_owner) {
  auto* owner = static_cast<vs_object*>(vs_crit_malloc(sizeof(vs_object)));
  owner->id = 77;
  reported.clear();
  vs_set_error_callback(keep_report);
  // Refusal is switched on after the owner exists, because its own allocation has to succeed.
  Counting::refuse = true;
  EXPECT_EQ(vs_instrumented_malloc(owner, 100), nullptr);
  vs_set_error_callback(nullptr);
  EXPECT_EQ(reported, (std::vector<std::vector<int32_t>>{{77, 0x1001, 0}}));
  EXPECT_EQ(owner->broken, 1);
  // A failed request is not charged, so the balance is still the size of the owner's record.
  EXPECT_EQ(owner->memory, static_cast<int32_t>(sizeof(vs_object)));
  Counting::refuse = false;
  vs_crit_free(owner);
}

TEST_F(CountingAllocator, an_instrumented_free_of_null_is_reported_and_ignored) {
  testing::internal::CaptureStdout();
  vs_instrumented_free(nullptr);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("] vstream attempted to free null pointer\n"), std::string::npos);
  EXPECT_TRUE(Counting::frees.empty());
}

TEST_F(CountingAllocator, an_instrumented_free_overwrites_the_magic) {
  auto* owner = static_cast<vs_object*>(vs_crit_malloc(sizeof(vs_object)));
  auto* block = static_cast<unsigned char*>(vs_instrumented_malloc(owner, 8));
  // Keep the block's memory: the freed header stays readable for the check below.
  table_.free = [](void*) {};
  vs_instrumented_free(block);
  uint32_t magic = 0;
  std::memcpy(&magic, block - 16, 4);
  EXPECT_EQ(magic, 0xaabbccddu);
  // The block is now really freed, at its true start 16 bytes before the caller's address, and the
  // counting function goes back in before the owner is freed.
  get_default_mmgr()->free(block - 16);
  table_.free = Counting::free;
  vs_crit_free(owner);
}

TEST(VsMemDeath, an_instrumented_free_with_a_wrong_magic_stops) {
  // A block may have no owner; then there is nobody to charge.
  auto* block = static_cast<unsigned char*>(vs_instrumented_malloc(nullptr, 8));
  // On a little-endian machine this is the lowest byte of the magic, so 0xbeeffeed becomes
  // 0xbeeffe00, the value in the expected message. Putting 0xed back lets the last free succeed.
  block[-16] = 0;
  EXPECT_MEDIA_FATAL(vs_instrumented_free(block),
                     "vstream instrumented free error [0-9a-fA-F]+ beeffe00");
  block[-16] = 0xed;
  vs_instrumented_free(block);
}

// --- Object records ---

TEST_F(CountingAllocator, object_records_are_zeroed_with_their_header_written) {
  auto* object = static_cast<vs_object*>(vs_crit_malloc(300));
  ASSERT_EQ(Counting::crit_sizes, std::vector<size_t>{300});
  EXPECT_EQ(object->memory, 300);
  EXPECT_EQ(object->record_size, 300);
  EXPECT_EQ(object->valid, vs_object_valid);
  EXPECT_EQ(object->broken, 0);
  EXPECT_EQ(object->reported, 0);
  EXPECT_EQ(object->skipped, 0u);
  EXPECT_EQ(object->run, nullptr);
  auto* bytes = reinterpret_cast<unsigned char*>(object);
  // The loop starts behind the header, whose size and validity fields are deliberately not zero.
  for (size_t i = sizeof(vs_object); i < 300; ++i) ASSERT_EQ(bytes[i], 0) << i;
  vs_crit_free(object);
  // The freed address is the object itself: unlike instrumented blocks, records have no hidden
  // header in front.
  EXPECT_EQ(Counting::frees, std::vector<void*>{object});

  auto* audio = static_cast<unsigned char*>(as_crit_malloc(40));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(audio[i], 0) << i;
  as_crit_free(audio);
}

TEST(VsMemDeath, critical_allocations_that_fail_stop_the_process) {
  static mmgr_fxns refusing;
  // A copy of the default table with one entry changed, so just the critical allocations fail.
  refusing = *get_default_mmgr();
  refusing.crit_alloc = [](size_t) -> void* { return nullptr; };
  EXPECT_MEDIA_FATAL(
      {
        vs_mem_set_allocator(&refusing);
        vs_crit_malloc(4096);
      },
      "VSTREAM critical malloc \\(size 4096 bytes\\) failed");
  EXPECT_MEDIA_FATAL(
      {
        vs_mem_set_allocator(&refusing);
        as_crit_malloc(64);
      },
      "ASTREAM critical malloc \\(size 64 bytes\\) failed");
}

TEST(VsMemDeath, freeing_a_record_that_is_not_valid_stops) {
  auto* object = static_cast<vs_object*>(vs_crit_malloc(sizeof(vs_object)));
  object->valid = 0;
  EXPECT_MEDIA_FATAL(vs_crit_free(object), "vs_crit_free invalid object");
  // The mark must be valid again before the real free, which makes the same check.
  object->valid = vs_object_valid;
  vs_crit_free(object);
  // Four bytes cannot hold the object header, so the size is refused even though memory is
  // available.
  EXPECT_MEDIA_FATAL(vs_crit_malloc(4), "VSTREAM critical malloc \\(size 4 bytes\\) is no");
}

// --- Start-up ---

// The algorithm host's share of the start-up is tested with the host (alg_test).
TEST(VsMemInit, the_first_call_hands_the_default_table_to_everyone_once) {
  // Running the binary again gives the child a process in which earlier tests have not already
  // started the memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child: the start-up runs once per process.
  EXPECT_EXIT(
      {
        vs_mem_init();
        vs_mem_init();
        bool ok =
            vs_mem_allocator() == get_default_mmgr() && media_allocator() == get_default_mmgr();
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(VsMemInit, a_critical_allocation_starts_the_memory_when_nothing_did) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* record = vs_crit_malloc(sizeof(vs_object));
        vs_crit_free(record);
        _exit(vs_mem_allocator() == get_default_mmgr() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(VsMemInit, media_set_allocator_takes_the_default_for_null) {
  // The copy has the same contents but another address, and the comparisons are by address.
  // Passing null afterwards also removes the pointer to this local before it goes out of scope.
  mmgr_fxns other = *get_default_mmgr();
  media_set_allocator(&other);
  EXPECT_EQ(media_allocator(), &other);
  media_set_allocator(nullptr);
  EXPECT_EQ(media_allocator(), get_default_mmgr());
}

}  // namespace
