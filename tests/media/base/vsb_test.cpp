/*
 * Checks the block pool behind vsb_alloc and vsb_free against a second, simpler implementation of
 * its placement rule and against hand-worked cases. ExactVsb owns a pool in memory of the
 * requested size and turns addresses into block numbers, so results can be compared with
 * PlacementModel, which keeps block owners and a start position. The random test sends one stream
 * of requests to both and compares address, tags and statistics after each step. Smaller tests fix
 * one rule apiece, some by writing into the pool's tags or start. The fatal cases run in a child
 * process, so the parent's pool keeps its state.
 */
#include "media/base/vsb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/media_fatal.h"

namespace {

// Memory from std::aligned_alloc has to go back through std::free; the default deleter of
// unique_ptr would use delete.
struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

// A pool in header and data memory of exactly the sizes vsb_memreq asks for.
class ExactVsb {
 public:
  // The sizes must be known before the two allocations, and both areas must exist before
  // vsb_create lays the pool over them. The pool does not own this memory; the unique_ptr members
  // do.
  ExactVsb(int shift, int blocks, bool fatal, bool with_mutex = false) {
    vsb_memreq(shift, blocks, &header_bytes, &data_bytes);
    header_.reset(static_cast<unsigned char*>(std::aligned_alloc(128, header_bytes)));
    data_.reset(static_cast<unsigned char*>(std::aligned_alloc(128, data_bytes)));
    pool = vsb_create(shift, blocks, header_.get(), data_.get(), with_mutex, fatal, false);
  }
  // The destructor body runs before the members are destroyed, so the header and data are still
  // there while vsb_destroy works on the pool.
  ~ExactVsb() { vsb_destroy(pool); }
  // A copy would hold the same pool pointer and destroy it a second time.
  ExactVsb(const ExactVsb&) = delete;
  ExactVsb& operator=(const ExactVsb&) = delete;

  // There is no range check, and the tests use that: block(16) of a 16-block pool is the first
  // address past the area. With shift 7, block(3) is 384 bytes into the data.
  unsigned char* block(int index) const { return data_.get() + (size_t(index) << pool->shift); }
  // The inverse of block(). The shift drops the offset within a block, so an address inside a
  // block gives that block's number.
  int index_of(const void* address) const {
    return static_cast<int>((static_cast<const unsigned char*>(address) - data_.get()) >>
                            pool->shift);
  }

  size_t header_bytes = 0;
  size_t data_bytes = 0;
  vsb* pool = nullptr;

 private:
  std::unique_ptr<unsigned char, free_deleter> header_;
  std::unique_ptr<unsigned char, free_deleter> data_;
};

// The record starts as zeros, so a figure that vsb_stats leaves unwritten reads as 0 and not as
// stack contents.
vsb_statistics stats_of(vsb* pool) {
  vsb_statistics figures{};
  vsb_stats(pool, &figures);
  return figures;
}

// --- Reference model of the placement rule ---
// Block ownership only; runs are not stored as tags. The rule: a request takes the free
// stretch of enough blocks whose start comes first at or after the start position, counting
// round the end of the area. An allocation moves the start position just past itself; a free
// moves it to the beginning of whatever ends just before the freed blocks (the merged free
// stretch, or the allocation there), except that a one-block allocation there, like the left
// edge of the area, sends the next search to block 0.
class PlacementModel {
 public:
  explicit PlacementModel(int blocks) : owner_(blocks, kFree), start_(0) {}

  // The first block of the new allocation, or -1.
  int alloc(int need) {
    int n = static_cast<int>(owner_.size());
    // start_ equals n after an allocation that ends at the last block, or after a free beside a
    // one-block allocation. Both mean a search from block 0.
    int search_from = start_ < n ? start_ : 0;
    int best = -1;
    // One more than the largest possible distance, n - 1, so the first stretch that is long enough
    // is accepted.
    int best_distance = n;
    for (int first = 0; first < n; ++first) {
      // Only the first block of a free stretch is a candidate, since a run is placed at the
      // beginning of its stretch.
      bool stretch_start = owner_[first] == kFree && (first == 0 || owner_[first - 1] != kFree);
      if (!stretch_start) continue;
      int length = 0;
      while (first + length < n && owner_[first + length] == kFree) ++length;
      // Adding n keeps the left operand of % positive. With n = 16 and a search from 5, stretches
      // at 0 and 9 are at distances 11 and 4, so the one at 9 wins although 0 is lower.
      int distance = (first - search_from + n) % n;
      if (length >= need && distance < best_distance) {
        best = first;
        best_distance = distance;
      }
    }
    // A failed request changes nothing, the start position included.
    if (best < 0) return -1;
    for (int i = 0; i < need; ++i) owner_[best + i] = best;
    lengths_[best] = need;
    // May become n, one past the last block; the next search turns that into 0.
    start_ = best + need;
    return best;
  }

  void free(int first) {
    // at() throws for a block that does not begin an allocation, so a wrong free in a test cannot
    // pass unnoticed.
    int length = lengths_.at(first);
    lengths_.erase(first);
    for (int i = 0; i < length; ++i) owner_[first + i] = kFree;
    if (first == 0) {
      start_ = 0;
    } else if (owner_[first - 1] == kFree) {
      // The blocks were already marked free above, so walking left from first - 1 finds where the
      // merged stretch begins. Freeing 8-10 while 5-7 are free gives start 5.
      int stretch = first - 1;
      while (stretch > 0 && owner_[stretch - 1] == kFree) --stretch;
      start_ = stretch;
    } else {
      int left = owner_[first - 1];
      // The size of the area stands for "search from block 0" here, where the pool itself stores
      // 0xFFFF.
      start_ = lengths_.at(left) == 1 ? static_cast<int>(owner_.size()) : left;
    }
  }

  int used_blocks() const {
    int used = 0;
    for (int owner : owner_) used += owner != kFree;
    return used;
  }
  int largest_free() const {
    int largest = 0;
    int current = 0;
    for (int owner : owner_) {
      current = owner == kFree ? current + 1 : 0;
      largest = std::max(largest, current);
    }
    return largest;
  }
  // Counts beginnings: a free block with no free block on its left. Neighbouring free blocks thus
  // count once, as in a pool that merges them.
  int free_stretches() const {
    int count = 0;
    for (size_t i = 0; i < owner_.size(); ++i)
      count += owner_[i] == kFree && (i == 0 || owner_[i - 1] != kFree);
    return count;
  }
  const std::map<int, int>& allocations() const { return lengths_; }

 private:
  // Cannot be mistaken for an owner, because owners are block numbers from 0 up.
  static constexpr int kFree = -1;
  std::vector<int> owner_;      // first block of the owning allocation, or kFree
  std::map<int, int> lengths_;  // first block -> blocks
  // Ranges from 0 to the number of blocks inclusive.
  int start_;
};

// Base 0 lets strtoul take decimal or 0x notation, so the value the test prints can be given back
// as it stands. Without the variable the seed is fixed and runs repeat.
uint32_t test_seed() {
  const char* text = std::getenv("TB_SEED");
  return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : 0x5EED2024u;
}

// Rounds up to 128-byte blocks: 128 gives 255 / 128 = 1 and 129 gives 256 / 128 = 2. The sizes
// drawn below are far too small to overflow the sum.
int blocks_for(size_t size) {
  return static_cast<int>((size + 127) / 128);
}

// Slightly more allocations than frees (52 in 100) keep the pool filling up, so both placement and
// refusal are exercised. The pool is not fatal, because refusals are expected results here.
TEST(VsbModel, random_operations_place_exactly_as_the_reference_model) {
  constexpr int kBlocks = 672;
  constexpr int kOperations = 200000;
  uint32_t seed = test_seed();
  std::printf("vsb model seed: 0x%x (TB_SEED=0x%x repeats it)\n", seed, seed);
  std::mt19937 random(seed);
  ExactVsb v(7, kBlocks, false);
  PlacementModel model(kBlocks);
  std::vector<int> live;  // first blocks

  for (int step = 0; step < kOperations; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // An empty list forces an allocation; otherwise the pick below would take a remainder by zero.
    bool allocate = live.empty() || random() % 100 < 52;
    if (allocate) {
      size_t size;
      switch (random() % 8) {
        case 0:
          size = 1 + random() % 128;  // one block
          break;
        case 1:
          // At most 86272 bytes, which is 674 blocks in a pool of 672, so some requests cannot fit
          // even when it is empty.
          size = 1 + random() % (kBlocks * 128 + 256);  // anything up to past the area
          break;
        default:
          size = 1 + random() % 6000;
      }
      void* address = vsb_alloc(v.pool, size);
      int expected = model.alloc(blocks_for(size));
      ASSERT_EQ(address == nullptr, expected < 0) << "size " << size;
      if (expected >= 0) {
        ASSERT_EQ(v.index_of(address), expected) << "size " << size;
        live.push_back(expected);
      }
    } else {
      size_t pick = random() % live.size();
      int first = live[pick];
      // The last entry fills the gap, which removes the pick without shifting the rest; the order
      // of live has no meaning.
      live[pick] = live.back();
      live.pop_back();
      vsb_free(v.pool, v.block(first));
      model.free(first);
    }
    for (const auto& [first, length] : model.allocations()) {
      ASSERT_EQ(vsb_check(v.pool, v.block(first)), vsb_check_allocated) << "run at " << first;
      // A run's length stands in its first and last tags and the tags between are zero. In a run
      // of two, block first + 1 is already the last one, hence the limit.
      if (length > 2) {
        ASSERT_EQ(vsb_check(v.pool, v.block(first + 1)), vsb_check_zero_tag);
      }
    }
    vsb_statistics figures = stats_of(v.pool);
    ASSERT_EQ(figures.total_bytes, kBlocks * 128u);
    ASSERT_EQ(figures.used_bytes, model.used_blocks() * 128u);
    ASSERT_EQ(figures.largest_free_bytes, model.largest_free() * 128u);
    // Allocated runs are in the upper 16 bits and free runs in the lower: two allocated and one
    // free give 0x20001.
    ASSERT_EQ(figures.run_counts,
              uint32_t(model.allocations().size()) << 16 | uint32_t(model.free_stretches()));
  }

  // Freeing in random order makes merges happen on the left, on the right and on both sides, and
  // they must still end in a single run.
  std::shuffle(live.begin(), live.end(), random);
  for (int first : live) vsb_free(v.pool, v.block(first));
  vsb_statistics figures = stats_of(v.pool);
  EXPECT_EQ(figures.run_counts, 1u);  // no allocated run, one free run
  EXPECT_EQ(figures.largest_free_bytes, kBlocks * 128u);
  EXPECT_EQ(vsb_check(v.pool, v.block(0)), vsb_check_free);
  EXPECT_EQ(v.pool->start, 0);
  void* again = vsb_alloc(v.pool, 1);
  EXPECT_EQ(again, v.block(0));
}

// The three runs take 8, 40 and 3 blocks behind a resident of 6, so they lie at 6, 14 and 54.
// Whatever the order of the frees, the start position ends at 0 or 6, and the next search meets
// block 6 first.
TEST(Vsb, any_order_of_freeing_three_runs_gives_the_same_addresses_again) {
  const size_t kSizes[3] = {1000, 5000, 300};
  // next_permutation stops after the highest order, so beginning with the sorted one is what makes
  // it visit all six.
  std::array<int, 3> order = {0, 1, 2};
  int orders = 0;
  do {
    SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) +
                 std::to_string(order[2]));
    ExactVsb v(7, 672, true);
    // Something already in the pool, so that the three do not simply start at block 0.
    void* resident = vsb_alloc(v.pool, 700);
    void* first[3];
    for (int i = 0; i < 3; ++i) first[i] = vsb_alloc(v.pool, kSizes[i]);
    for (int i : order) vsb_free(v.pool, first[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vsb_alloc(v.pool, kSizes[i]), first[i]) << i;
    vsb_free(v.pool, resident);
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 6);
}

// The runs lie at 0-7, 8-23 and 24-47. Freeing the third joins the merged stretch on its left with
// the untouched rest on its right.
TEST(Vsb, freeing_second_first_third_leaves_one_run_searched_from_block_0) {
  ExactVsb v(7, 672, true);
  void* a = vsb_alloc(v.pool, 1000);
  void* b = vsb_alloc(v.pool, 2000);
  void* c = vsb_alloc(v.pool, 3000);
  vsb_free(v.pool, b);
  vsb_free(v.pool, a);
  vsb_free(v.pool, c);
  EXPECT_EQ(stats_of(v.pool).run_counts, 1u);
  EXPECT_EQ(v.pool->start, 0);
  EXPECT_EQ(vsb_alloc(v.pool, 1000), a);
  EXPECT_EQ(vsb_alloc(v.pool, 2000), b);
  EXPECT_EQ(vsb_alloc(v.pool, 3000), c);
}

TEST(Vsb, one_byte_takes_one_block_and_129_bytes_take_two) {
  ExactVsb v(7, 672, true);
  EXPECT_EQ(vsb_alloc(v.pool, 1), v.block(0));
  EXPECT_EQ(vsb_alloc(v.pool, 129), v.block(1));
  EXPECT_EQ(vsb_alloc(v.pool, 128), v.block(3));
  EXPECT_EQ(stats_of(v.pool).used_bytes, 4u * 128u);
  EXPECT_EQ(stats_of(v.pool).high_water_bytes, 4u * 128u);
}

// Even on a fatal pool a request for 0 bytes returns null without stopping the program.
TEST(Vsb, size_0_gives_null_and_a_null_pool_is_reported) {
  ExactVsb v(7, 8, true);
  EXPECT_EQ(vsb_alloc(v.pool, 0), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(vsb_alloc(nullptr, 16), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("null pointer passed to vsb_alloc!!"),
            std::string::npos);
  vsb_free(v.pool, nullptr);  // ignored
}

TEST(Vsb, more_than_16384_blocks_give_null_even_on_a_fatal_pool) {
  ExactVsb v(7, 672, true);
  EXPECT_EQ(vsb_alloc(v.pool, 16385 * 128), nullptr);
  // One byte over 16384 blocks rounds up to 16385.
  EXPECT_EQ(vsb_alloc(v.pool, 16384 * 128 + 1), nullptr);
}

// Rounding the size up by adding block size - 1 in a narrow type wraps huge sizes to zero
// blocks, which then "fit" anywhere.
TEST(Vsb, need_does_not_wrap_for_huge_sizes) {
  ExactVsb v(7, 672, true);
  // SIZE_MAX - 126 is the smallest size for which adding 127 wraps to 0 in size_t, and 0xFFFFFF81
  // is the same edge in 32 bits.
  for (size_t size : {SIZE_MAX, SIZE_MAX - 126, size_t{0xFFFFFFFF}, size_t{0xFFFFFF81}})
    EXPECT_EQ(vsb_alloc(v.pool, size), nullptr) << size;
  EXPECT_EQ(stats_of(v.pool).used_bytes, 0u);
}

TEST(Vsb, after_freeing_next_to_a_one_block_run_the_search_starts_at_block_0) {
  ExactVsb v(7, 16, true);
  void* a = vsb_alloc(v.pool, 128 * 2);  // blocks 0-1
  void* one = vsb_alloc(v.pool, 1);      // block 2
  void* c = vsb_alloc(v.pool, 128 * 3);  // blocks 3-5
  vsb_free(v.pool, a);
  vsb_free(v.pool, c);
  // The left neighbour of the freed blocks 3-5 is the single block 2, so the start becomes the
  // marker 0xFFFF and not 2.
  EXPECT_EQ(v.pool->start, 0xFFFF);
  EXPECT_EQ(vsb_alloc(v.pool, 1), v.block(0));
  vsb_free(v.pool, one);
}

TEST(Vsb, memreq_of_the_default_pools) {
  size_t header = 0;
  size_t data = 0;
  vsb_memreq(7, 672, &header, &data);
  EXPECT_EQ(header, 1408u);  // (1344 + 191) rounded down to 128
  EXPECT_EQ(data, 86016u);
  vsb_memreq(7, 6144, &header, &data);
  // 6144 two-byte tags are 12288 bytes; with 191 added that is 12479, which rounds down to 97 x
  // 128.
  EXPECT_EQ(header, 12416u);
  EXPECT_EQ(data, 786432u);
  vsb_memreq(2, 3, &header, &data);
  EXPECT_EQ(header, 128u);
  EXPECT_EQ(data, 128u);
}

// One allocation may not cover the whole area, so two are needed to fill it. Writing the second
// run to its end touches the last usable byte of the data memory.
TEST(Vsb, the_largest_pool_is_created_and_usable_in_its_memreq_bytes) {
  ExactVsb v(2, vsb_blocks_max, true);
  void* all = vsb_alloc(v.pool, size_t{4} * vsb_alloc_blocks_max);
  ASSERT_EQ(all, v.block(0));
  void* rest = vsb_alloc(v.pool, size_t{4} * (vsb_blocks_max - vsb_alloc_blocks_max));
  ASSERT_EQ(rest, v.block(vsb_alloc_blocks_max));
  std::memset(rest, 1, size_t{4} * (vsb_blocks_max - vsb_alloc_blocks_max));
  EXPECT_EQ(stats_of(v.pool).largest_free_bytes, 0u);
  vsb_free(v.pool, all);
  vsb_free(v.pool, rest);
  EXPECT_EQ(stats_of(v.pool).run_counts, 1u);
}

TEST(Vsb, check_reports_what_the_tags_say) {
  ExactVsb v(7, 16, false);
  void* a = vsb_alloc(v.pool, 3 * 128);
  EXPECT_EQ(vsb_check(v.pool, nullptr), vsb_check_null);
  EXPECT_EQ(vsb_check(v.pool, v.block(16)), vsb_check_outside);
  EXPECT_EQ(vsb_check(v.pool, v.block(0) - 1), vsb_check_outside);
  EXPECT_EQ(vsb_check(v.pool, a), vsb_check_allocated);
  EXPECT_EQ(vsb_check(v.pool, v.block(1)), vsb_check_zero_tag);
  EXPECT_EQ(vsb_check(v.pool, v.block(3)), vsb_check_free);
  v.pool->tags[2] = 7;  // the run's last tag torn
  EXPECT_EQ(vsb_check(v.pool, a), vsb_check_allocated | vsb_check_bad_last_tag);
  v.pool->tags[2] = 3;
  // The stretch really has 13 blocks; 3 + 14 = 17 goes past the 16 of the area.
  v.pool->tags[3] = 14;  // a free run said to reach past the area
  EXPECT_EQ(vsb_check(v.pool, v.block(3)), vsb_check_free | vsb_check_too_long);
}

TEST(Vsb, contains_and_base) {
  ExactVsb v(7, 16, false);
  EXPECT_EQ(vsb_base(v.pool), v.block(0));
  // The last byte of the last block belongs to the area; the address after it does not.
  EXPECT_EQ(vsb_contains(v.pool, v.block(15) + 127), 1);
  EXPECT_EQ(vsb_contains(v.pool, v.block(16)), 0);
  EXPECT_EQ(vsb_contains(v.pool, v.block(0) - 1), 0);
}

// After the first free the layout is 0-1 free, b at 2-4, c at 5. Moving b down puts it at 0-2 and
// leaves 3-4 free; moving c to 3 then leaves 4-15 as one run of 12 blocks.
TEST(Vsb, defrag_moves_a_run_down_into_the_free_run_before_it) {
  ExactVsb v(7, 16, false);
  void* a = vsb_alloc(v.pool, 2 * 128);  // 0-1
  void* b = vsb_alloc(v.pool, 3 * 128);  // 2-4
  void* c = vsb_alloc(v.pool, 1 * 128);  // 5
  // The counter takes no pool argument, so the test compares with its value beforehand. The total
  // of 5 below includes the refused call and the two null ones.
  uint32_t calls = vsb_defrag_calls();
  EXPECT_EQ(vsb_defrag(v.pool, &b, 0), 0);  // the run before is allocated
  vsb_free(v.pool, a);
  void* moved = b;
  EXPECT_EQ(vsb_defrag(v.pool, &moved, 0), 1);
  EXPECT_EQ(moved, v.block(0));
  EXPECT_EQ(vsb_check(v.pool, moved), vsb_check_allocated);
  EXPECT_EQ(vsb_check(v.pool, v.block(3)), vsb_check_free);
  EXPECT_EQ(stats_of(v.pool).run_counts, (2u << 16) | 2u);
  EXPECT_EQ(v.pool->start, 0);
  // c at 5 now follows a free run of 2 (3-4); moving it merges that with the rest.
  EXPECT_EQ(vsb_defrag(v.pool, &c, 0), 1);
  EXPECT_EQ(c, v.block(3));
  EXPECT_EQ(stats_of(v.pool).run_counts, (2u << 16) | 1u);
  EXPECT_EQ(stats_of(v.pool).largest_free_bytes, 12u * 128u);
  void* none = nullptr;
  EXPECT_EQ(vsb_defrag(v.pool, &none, 0), 0);
  EXPECT_EQ(vsb_defrag(v.pool, nullptr, 0), 0);
  EXPECT_EQ(vsb_defrag_calls(), calls + 5);
  vsb_free(v.pool, moved);
  vsb_free(v.pool, c);
  EXPECT_EQ(stats_of(v.pool).run_counts, 1u);
}

// Two locks are matched by two unlocks. The low byte of the second argument decides: 1 and 0x101
// lock, 0x100 and 0 unlock.
TEST(Vsb, lock_nests_on_one_thread) {
  ExactVsb v(7, 16, false, true);
  vsb_lock(v.pool, 1);
  vsb_lock(v.pool, 0x101);
  void* a = vsb_alloc(v.pool, 1);  // takes the mutex again inside
  vsb_lock(v.pool, 0x100);         // low byte zero: unlock
  vsb_lock(v.pool, 0);
  vsb_free(v.pool, a);
  vsb_lock(nullptr, 1);  // ignored
}

TEST(Vsb, dump_prints_the_figures) {
  ExactVsb v(7, 16, false);
  void* a = vsb_alloc(v.pool, 300);
  testing::internal::CaptureStdout();
  vsb_dump(v.pool);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("VSB_DUMP\n"), std::string::npos) << output;
  EXPECT_NE(output.find("] **** VSB DUMP!\n"), std::string::npos) << output;
  EXPECT_NE(output.find("] **** blocksize 128 blocks 16\n"), std::string::npos) << output;
  // 300 bytes take 3 blocks, 384 bytes, leaving 13 blocks or 1664 bytes; 65537 is one allocated
  // and one free run.
  EXPECT_NE(output.find("] **** tot 2048 used 384 max 1664 high 384 frag 65537\n"),
            std::string::npos)
      << output;
  vsb_free(v.pool, a);
}

TEST(Vsb, stats_stop_at_a_zero_tag) {
  ExactVsb v(7, 16, false);
  // A zero tag gives no length by which to step to the next run, so the walk has to end there.
  v.pool->tags[0] = 0;
  testing::internal::CaptureStdout();
  vsb_statistics figures = stats_of(v.pool);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("inconsistent vsb heap error!"),
            std::string::npos);
  EXPECT_EQ(figures.total_bytes, 0u);
}

// --- Fatal paths ---

TEST(VsbDeath, a_fatal_pool_that_cannot_fit_dumps_and_stops) {
  // 600 blocks leave 72, which is 9216 bytes, so the request for 100 blocks fails. The child sends
  // stdout to stderr because EXPECT_EXIT matches against stderr.
  ExactVsb v(7, 672, true);
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        void* most = vsb_alloc(v.pool, 600 * 128);
        (void)most;
        (void)vsb_alloc(v.pool, 100 * 128);
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "\\*\\*\\*\\* vsb alloc \\(v=[0-9A-Fa-f]+ size=12800\\) failed\n(.|\n)*VSB_DUMP\n(.|\n)*"
      "\\*\\*\\*\\* tot 86016 used 76800 max 9216 high 76800 frag 65537\n(.|\n)*"
      "exiting from vsb alloc - 0x[0-9A-Fa-f]+ 128 672 err=1 size=12800");
}

TEST(VsbDeath, create_accepts_32727_blocks_and_stops_at_32728) {
  // Elements of uint64_t give the header 8-byte alignment, and 70000 bytes exceed the two bytes of
  // tag that each of 32728 blocks needs.
  std::vector<uint64_t> header(70000 / 8);
  std::vector<unsigned char> data(32728 * 4 + 128);
  vsb* pool = vsb_create(2, 32727, header.data(), data.data(), false, false, false);
  EXPECT_EQ(pool->blocks, 32727);
  EXPECT_MEDIA_FATAL(vsb_create(2, 32728, header.data(), data.data(), false, false, false),
                     "vsb only supports blocksize/numblocks <32768 \\(2 32728\\)");
  EXPECT_MEDIA_FATAL(vsb_create(1, 16, header.data(), data.data(), false, false, false),
                     "vsb only supports blocksize/numblocks <32768 \\(1 16\\)");
  EXPECT_MEDIA_FATAL(vsb_create(16, 16, header.data(), data.data(), false, false, false),
                     "vsb only supports blocksize/numblocks <32768 \\(16 16\\)");
  EXPECT_MEDIA_FATAL(vsb_create(7, 0, header.data(), data.data(), false, false, false),
                     "vsb only supports blocksize/numblocks <32768 \\(7 0\\)");
}

TEST(VsbDeath, freeing_inside_a_run_or_twice_stops) {
  ExactVsb v(7, 16, false);
  void* a = vsb_alloc(v.pool, 3 * 128);
  EXPECT_MEDIA_FATAL(vsb_free(v.pool, v.block(1)), "vsb freeing address already freed\\?");
  EXPECT_MEDIA_FATAL(vsb_free(v.pool, v.block(2)), "vsb freeing address already freed\\?");
  // The two stops above happened in child processes, so the run is still allocated here and this
  // free is a valid one.
  vsb_free(v.pool, a);
  EXPECT_MEDIA_FATAL(vsb_free(v.pool, a), "vsb freeing address already freed\\?");
}

TEST(VsbDeath, freeing_outside_the_area_stops) {
  ExactVsb v(7, 16, false);
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        vsb_free(v.pool, v.block(16));
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "vsb [0-9A-Fa-f]+ address [0-9A-Fa-f]+ not in block \\(start=16\\) \n(.|\n)*"
      "vsb_free numblocks 16 bsize 128 shift 7");
}

TEST(VsbDeath, defrag_misuse_stops) {
  ExactVsb v(7, 16, false);
  void* a = vsb_alloc(v.pool, 2 * 128);
  void* outside = v.block(20);
  // The message gives the block number in hexadecimal: block 20 is 14.
  EXPECT_MEDIA_FATAL(vsb_defrag(v.pool, &outside, 0), "VSB defrag: bad address 14");
  EXPECT_MEDIA_FATAL(vsb_defrag(v.pool, &a, 1), "vsb_defrag: preserve contents not implemented");
  void* b = vsb_alloc(v.pool, 128);
  vsb_free(v.pool, a);
  // The last tag of the free run still says 2, which is where the "5 2" of the message comes from.
  v.pool->tags[0] = 5;  // the free run's first tag disagrees with its last
  EXPECT_MEDIA_FATAL(vsb_defrag(v.pool, &b, 0), "Weird defrag error 5 2");
}

TEST(VsbDeath, a_torn_start_position_stops_the_next_allocation) {
  ExactVsb v(7, 16, false);
  void* a = vsb_alloc(v.pool, 3 * 128);
  (void)a;
  // A search that began at a zero tag would have no run length to go on with, so the pool must
  // stop instead.
  v.pool->start = 1;  // inside the run: tag 0
  EXPECT_MEDIA_FATAL((void)vsb_alloc(v.pool, 1), "vsb_alloc bad start position");
}

}  // namespace
