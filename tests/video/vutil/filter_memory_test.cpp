// Filter working memory: the size functions (exact, relied on by codec memory sizing), the
// double-buffer protocol, word-copy rounding, the scroll buffer's first advance, the safe
// blocks, the traced size record, the fatal checks, and every kind run in exactly its size
// function's bytes (separate heap blocks, so the address sanitizer sees an overrun).
#include "video/vutil/filter_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "tests/support/media_fatal.h"

namespace {

// A heap block of exactly `bytes`, 8-byte aligned (operator new gives 16).
std::unique_ptr<uint8_t[]> exact_block(int32_t bytes) {
  // The trailing () zeroes the block. Several tests rely on that: they read zeros wherever no
  // transfer has written, so an uninitialised block would make them fail at random.
  return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(bytes)]());
}

// Bytes rise by one from start and wrap after 255. The callers' lengths and starts stay below the
// wrap, so no source byte is 0 and copied data can be told from untouched zeroed memory.
std::vector<uint8_t> counting(size_t bytes, uint8_t start = 1) {
  std::vector<uint8_t> v(bytes);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(FilterMemory, size_functions_are_exact) {
  struct {
    // The wanted sizes are 32 bytes plus two halves, each n rounded up to a multiple of 32. For n
    // = 33 a half takes 64, giving 32 + 2 * 64 = 160; n = 32 still fits 32, giving 96. A negative
    // n counts as empty, so -5 gives the same 32 as 0.
    int32_t n, want;
  } double_cases[] = {{0, 32}, {1, 96}, {32, 96}, {33, 160}, {256, 544}, {-5, 32}};
  for (auto c : double_cases) {
    EXPECT_EQ(double_buffer_size(c.n), c.want) << c.n;
    EXPECT_EQ(double_buffer_size_traced(c.n), c.want) << c.n;
    EXPECT_EQ(tracked_buffer_size(c.n), c.want + 4) << c.n;
  }
  // 64 bytes come before six slots of width * height: 64 + 6 * 208 * 16 = 20032. An empty picture
  // still needs the 64.
  EXPECT_EQ(scroll3_size(208, 16), 20032);
  EXPECT_EQ(scroll3_size(0, 0), 64);
  EXPECT_EQ(yuv_double_buffer_size(16, 8), 3 * 16 * 8 + 64);
}

// Carries the ring, the semaphore and the result between the test and its thread. It lives on the
// test's stack, so the test must not return before the thread has finished with it.
struct ring_job {
  dbg_buffer* ring;
  os_semaphore* done;
  int32_t size;
};

TEST(FilterMemory, the_traced_size_writes_one_record_into_the_threads_ring) {
  ring_job job{dbg_buffer_create(8), os_semaphore_create(0, 1), 0};
  ASSERT_TRUE(job.ring && job.done);
  // The ring is passed as the last argument at thread creation. double_buffer_size_traced takes no
  // ring parameter, so it has to find the ring through the thread it runs on, which is why the
  // call is made inside a thread.
  os_thread_create(
      "gdbr_test",
      [](void* argument) {
        auto* j = static_cast<ring_job*>(argument);
        j->size = double_buffer_size_traced(256);
        (void)os_semaphore_post(j->done);
      },
      &job, 0, 0, job.ring);
  // The thread posts after storing its result, so job.size and the ring may be read only once this
  // wait has returned.
  ASSERT_EQ(os_semaphore_wait(job.done, os_wait_forever), 0);
  os_semaphore_destroy(job.done);
  EXPECT_EQ(job.size, 544);
  EXPECT_EQ(job.ring->write_index, 1u);
  const dbg_record& record = job.ring->records[0];
  EXPECT_EQ(record.word[0] & 0xFFFF, 0u);
  EXPECT_EQ(record.word[1], 32u);
  EXPECT_EQ(record.word[2], 544u);
  // Compares the bytes as they lie in memory, so the tag must read "gdbr" in address order,
  // whatever integer value that gives the word.
  EXPECT_EQ(std::memcmp(&record.word[3], "gdbr", 4), 0);
  // Without a ring only the size comes back.
  EXPECT_EQ(double_buffer_size_traced(256), 544);
}

TEST(FilterMemory, page_in_fills_the_halves_in_turn_and_get_other_returns_the_last) {
  const int32_t n = 64;
  auto block = exact_block(double_buffer_size(n));
  double_buffer* buffer = double_buffer_init(n, block.get());
  // With n = 64 the halves start at 32 and 32 + 64 = 96, so the block is 160 bytes long.
  uint8_t* half0 = block.get() + 32;
  uint8_t* half1 = half0 + 64;
  std::vector<uint8_t> first = counting(32), second = counting(32, 100);
  double_buffer_page_in(buffer, first.data(), 16, 2, 16);
  EXPECT_EQ(buffer->pending, 1);
  uint8_t* result = nullptr;
  // get_other also settles the outstanding transfer: pending drops from 1 to 0 before the half's
  // contents are compared. Both the return value and the out pointer give the half, and later
  // calls pass null for the latter.
  EXPECT_EQ(double_buffer_get_other(buffer, &result), half0);
  EXPECT_EQ(result, half0);
  EXPECT_EQ(buffer->pending, 0);
  EXPECT_EQ(std::memcmp(half0, first.data(), 32), 0);
  double_buffer_page_in(buffer, second.data(), 16, 2, 16);
  EXPECT_EQ(double_buffer_get_other(buffer, nullptr), half1);
  EXPECT_EQ(std::memcmp(half1, second.data(), 32), 0);
  // Two page-ins have used both halves, so the index of the next half is back at 0.
  EXPECT_EQ(buffer->transfer, 0);
}

TEST(FilterMemory, page_outs_write_from_half_0_then_half_1) {
  const int32_t n = 32;
  auto block = exact_block(double_buffer_size(n));
  double_buffer* buffer = double_buffer_out_init(n, block.get());
  // On the output side get_current gives the half the next page-out will send, so a caller fills
  // that half first and then pages it out. Each page-out moves on to the other half.
  EXPECT_EQ(double_buffer_get_current(buffer, nullptr), block.get() + 32);
  std::memset(block.get() + 32, 0x11, 32);
  std::memset(block.get() + 64, 0x22, 32);
  std::vector<uint8_t> out(16, 0);
  double_buffer_page_out(buffer, out.data(), 8, 2, 8);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x11));
  EXPECT_EQ(double_buffer_get_current(buffer, nullptr), block.get() + 64);
  double_buffer_page_out(buffer, out.data(), 8, 2, 8);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x22));
  double_buffer_out_wait(buffer);
  EXPECT_EQ(buffer->pending, 0);
}

TEST(FilterMemory, rows_copy_whole_words_only) {
  struct {
    // Width is rounded down to a multiple of 4: 10 copies 8 bytes per row and 3 copies none.
    int32_t width, copied;
  } cases[] = {{3, 0}, {10, 8}, {12, 12}};
  for (auto c : cases) {
    auto block = exact_block(double_buffer_size(64));
    double_buffer* buffer = double_buffer_init(64, block.get());
    std::vector<uint8_t> source = counting(64);
    double_buffer_page_in(buffer, source.data(), c.width, 2, 16);
    uint8_t* half = double_buffer_get_other(buffer, nullptr);
    // Rows packed at the copied length; the rest of the half stays zero.
    for (int32_t row = 0; row < 2; ++row)
      EXPECT_EQ(std::memcmp(half + row * c.copied, source.data() + row * 16, c.copied), 0) << c.width;
    // This is the first byte after the two packed rows. For width 10 it is half[16], which would
    // be nonzero had the rows been copied at full width. For width 3 the row comparisons cover no
    // bytes, so this check alone proves that nothing was written.
    EXPECT_EQ(half[2 * c.copied], 0) << c.width;
  }
}

TEST(FilterMemory, block_transfers_move_the_whole_half) {
  const int32_t n = 40;
  auto block = exact_block(double_buffer_size(n));
  double_buffer* buffer = double_buffer_init(n, block.get());
  std::vector<uint8_t> source = counting(n), out(n, 0);
  double_buffer_page_in_block(buffer, source.data());
  EXPECT_EQ(std::memcmp(double_buffer_get_other(buffer, nullptr), source.data(), n), 0);
  // The next transfer uses half 1: a page-out from there writes zeros.
  double_buffer_page_out_block(buffer, out.data());
  EXPECT_EQ(out, std::vector<uint8_t>(n, 0));
  // Page-ins and page-outs share one half index. The page-in used half 0 and the previous page-out
  // half 1, so this one returns to half 0 and finds the source bytes there.
  double_buffer_page_out_block(buffer, out.data());
  EXPECT_EQ(out, source);
}

TEST(FilterMemory, a_block_not_8_aligned_is_fatal) {
  // The 8 spare bytes keep the shifted blocks large enough, so alignment is the one thing wrong
  // with them.
  auto block = exact_block(double_buffer_size(8) + 8);
  EXPECT_MEDIA_FATAL(double_buffer_init(8, block.get() + 4), "gdbs bad alignemt");
  EXPECT_MEDIA_FATAL(double_buffer_out_init(8, block.get() + 2), "gdbs bad alignemt");
}

TEST(FilterMemory, three_plane_buffer_pages_all_planes_in_its_size) {
  const int32_t w = 16, h = 4;
  auto block = exact_block(yuv_double_buffer_size(w, h));
  std::vector<uint8_t> y = counting(32 * h), u = counting(16 * h, 50), v = counting(16 * h, 90);
  yuv_double_buffer* buffer = yuv_double_buffer_init(w, h, block.get(), y.data(), u.data(), v.data());
  for (int pass = 0; pass < 2; ++pass) {
    // The source picture is 32 wide, twice the buffer's width, and pass 1 starts 16 luma and 8
    // chroma bytes further right. Each pass thus brings different data into a different half.
    yuv_double_buffer_page_in(buffer, w, h, pass * 16, 32, pass * 8, 16);
    uint8_t *py, *pu, *pv;
    yuv_double_buffer_get_other(buffer, &py, &pu, &pv);
    // One half holds all three planes: 16 * 4 * 3 / 2 = 96 bytes, so the luma of pass 1 starts at
    // 64 + 96 = 160.
    EXPECT_EQ(py, block.get() + 64 + pass * (w * h * 3 / 2));
    for (int32_t r = 0; r < h; ++r) EXPECT_EQ(std::memcmp(py + r * w, y.data() + pass * 16 + r * 32, w), 0);
    for (int32_t r = 0; r < h / 2; ++r) {
      EXPECT_EQ(std::memcmp(pu + r * 8, u.data() + pass * 8 + r * 16, 8), 0);
      EXPECT_EQ(std::memcmp(pv + r * 8, v.data() + pass * 8 + r * 16, 8), 0);
    }
  }
}

TEST(FilterMemory, tracked_buffer_reads_the_half_filled_last) {
  const int32_t n = 24;
  auto block = exact_block(tracked_buffer_size(n));
  tracked_buffer* buffer = tracked_buffer_init(n, block.get());
  std::vector<uint8_t> a = counting(n), b = counting(n, 70), out(n);
  tracked_buffer_page_in_block(buffer, a.data());
  // The first half begins at 4 + 32 = 36, and the second lies 32 further on because 24 rounds up
  // to 32.
  EXPECT_EQ(tracked_buffer_get(buffer, nullptr), block.get() + 36);
  tracked_buffer_page_in(buffer, b.data(), 12, 2, 12);
  EXPECT_EQ(tracked_buffer_get(buffer, nullptr), block.get() + 36 + 32);
  tracked_buffer_page_out_block(buffer, out.data());
  EXPECT_EQ(out, b);
  // Unlike the plain double buffer, a page-out here does not switch halves, so a second one sends
  // the same bytes again.
  tracked_buffer_page_out(buffer, out.data(), 12, 2, 12);
  EXPECT_EQ(out, b);
  EXPECT_EQ(tracked_buffer_reset(buffer), 0);
}

TEST(FilterMemory, scroll3_first_advance_without_load) {
  const int32_t w = 8, h = 2;
  auto block = exact_block(scroll3_size(w, h));
  std::vector<uint8_t> image = counting(w * h * 4);
  scroll3_init(w, h, w, block.get(), image.data());
  scroll3* buffer = reinterpret_cast<scroll3*>(block.get());
  scroll3_check(buffer, "test");
  // The index starts at 2, so the first advance wraps it to 0 and the window opens on the first
  // slots.
  EXPECT_EQ(buffer->index, 2);
  uint8_t* next = scroll3_advance(buffer, 0);
  EXPECT_EQ(buffer->index, 0);
  EXPECT_EQ(next, block.get() + 64 + w * h);
  // The image has no zero bytes, so finding all 6 * 16 = 96 slot bytes still zero shows that
  // advancing with 0 loaded nothing.
  EXPECT_EQ(std::count(block.get() + 64, block.get() + scroll3_size(w, h), 0), 6 * w * h);
  EXPECT_EQ(buffer->counter, 1);
}

TEST(FilterMemory, scroll3_loads_land_and_move_into_the_window) {
  const int32_t w = 8, h = 2;
  auto block = exact_block(scroll3_size(w, h));
  std::vector<uint8_t> image = counting(w * h * 4);
  scroll3_init_user(w, h, w, block.get(), image.data(), 77);
  scroll3* buffer = reinterpret_cast<scroll3*>(block.get());
  EXPECT_EQ(buffer->user, 77);
  scroll3_advance(buffer, 1);  // strip 0 lands in slot 3 (index 0)
  EXPECT_EQ(std::memcmp(scroll3_slot(buffer, 3), image.data(), w * h), 0);
  EXPECT_EQ(buffer->pending, 1);
  scroll3_advance(buffer, 1);  // strip 1 lands in slot 4; strip 0 moves into slot 0
  EXPECT_EQ(std::memcmp(scroll3_slot(buffer, 0), image.data(), w * h), 0);
  EXPECT_EQ(std::memcmp(scroll3_slot(buffer, 4), image.data() + w * h, w * h), 0);
  scroll3_flush(buffer);  // index 1: landing slot 3 into working slot 0
  EXPECT_EQ(buffer->pending, 0);
  // Strip 0 was already moved here by the second advance, so the flush copies the same bytes again
  // and leaves the slot unchanged.
  EXPECT_EQ(std::memcmp(scroll3_slot(buffer, 0), image.data(), w * h), 0);
  // The third load reaches the last landing slot, at the very end of the block.
  uint8_t* next = scroll3_advance(buffer, 1);
  EXPECT_EQ(next, scroll3_slot(buffer, 3));
  // Slot 5 ends at 64 + 6 * 16 = 160, exactly the block's size, so a load that ran long would
  // leave the block.
  EXPECT_EQ(scroll3_slot(buffer, 5) + w * h, block.get() + scroll3_size(w, h));
  EXPECT_EQ(std::memcmp(scroll3_slot(buffer, 5), image.data() + 2 * w * h, w * h), 0);
  scroll3_flush(buffer);  // index 2: landing slot 4 into working slot 1
  EXPECT_EQ(std::memcmp(scroll3_slot(buffer, 1), image.data() + w * h, w * h), 0);
}

TEST(FilterMemory, scroll3_check_stops_on_a_damaged_header) {
  auto block = exact_block(scroll3_size(8, 2));
  // The image may be null here because nothing is loaded.
  scroll3_init(8, 2, 8, block.get(), nullptr);
  scroll3* buffer = reinterpret_cast<scroll3*>(block.get());
  buffer->slot_size = 15;
  EXPECT_MEDIA_FATAL(scroll3_check(buffer, "first"), "Scroll3 check failed first");
  // The right slot size, 8 * 2 = 16, is restored so that the first check passes and the changed
  // offset reaches the second one.
  buffer->slot_size = 16;
  buffer->slot_offset[4] += 8;
  EXPECT_MEDIA_FATAL(scroll3_check(buffer, "second"), "scroll3 check2 failed second");
}

TEST(FilterMemory, words64_copy_handles_counts_and_overlap) {
  std::vector<uint8_t> data = counting(48);
  std::vector<uint8_t> copy = data;
  // A count of zero or below copies nothing.
  words64_copy(data.data(), data.data() + 16, 0);
  words64_copy(data.data(), data.data() + 16, -1);
  EXPECT_EQ(data, copy);
  // Overlapping forward copy unit by unit from the first: the first unit repeats.
  words64_copy(data.data(), data.data() + 8, 3);
  for (int unit = 1; unit <= 3; ++unit)
    EXPECT_EQ(std::memcmp(data.data() + 8 * unit, copy.data(), 8), 0) << unit;
  std::vector<uint8_t> target(24, 0);
  words64_copy(copy.data(), target.data(), 3);
  // The count is in units of 8 bytes, so 3 units fill all 24.
  EXPECT_EQ(std::memcmp(target.data(), copy.data(), 24), 0);
}

TEST(FilterMemory, safe_blocks_round_trip_and_page_out_onto_itself_keeps_the_block) {
  std::vector<uint8_t> source = counting(40), destination(40, 0);
  uint8_t* block = safe_page_in(source.data(), 40);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, source.data(), 40), 0);
  safe_page_out(block, block, 40);  // nothing happens; the block stays allocated
  // Writing through the block after the copy onto itself shows it is still usable. The changed
  // byte must then turn up in the destination, which is why source[0] is set to 9 as well before
  // the comparison.
  block[0] = 9;
  safe_page_out(block, destination.data(), 40);
  source[0] = 9;
  EXPECT_EQ(destination, source);
}

}  // namespace
