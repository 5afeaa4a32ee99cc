// The motion search's sub-sample SAD kernels: every SIMD body against the body one level below
// (only the slots that changed), every body against the byte-average table written out here
// sample by sample, and the 16-column kernels against the 8-column ones; the four-8x8 kernels
// likewise, block by block, and the kernels of the four neighbours of a whole-sample position
// and of any position direction by direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/cpu.h"
#include "tests/support/h264_agree.h"
#include "video/h264/h264_sad.h"

namespace {

int avg(int a, int b) { return (a + b + 1) / 2; }

// The search's approximation of a sub-sample value from A (at the position), B (right), C
// (below) and D (below right), as a table of [x frac][y frac].
using approximation = int (*)(int a, int b, int c, int d);
const approximation kTable[4][4] = {
    {[](int a, int, int, int) { return a; }, [](int a, int, int c, int) { return avg(a, avg(a, c)); },
     [](int a, int, int c, int) { return avg(a, c); }, [](int a, int, int c, int) { return avg(c, avg(a, c)); }},
    {[](int a, int b, int, int) { return avg(a, avg(a, b)); },
     [](int a, int b, int c, int) { return avg(avg(a, b), avg(a, c)); },
     [](int a, int b, int c, int d) { return avg(avg(a, c), avg(avg(a, c), avg(b, d))); },
     [](int a, int, int c, int d) { return avg(avg(c, d), avg(a, c)); }},
    {[](int a, int b, int, int) { return avg(a, b); },
     [](int a, int b, int c, int d) { return avg(avg(a, b), avg(avg(a, b), avg(c, d))); },
     [](int a, int b, int c, int d) { return avg(avg(a, b), avg(c, d)); },
     [](int a, int b, int c, int d) { return avg(avg(c, d), avg(avg(a, b), avg(c, d))); }},
    {[](int a, int b, int, int) { return avg(b, avg(a, b)); },
     [](int a, int b, int, int d) { return avg(avg(a, b), avg(b, d)); },
     [](int a, int b, int c, int d) { return avg(avg(b, d), avg(avg(a, c), avg(b, d))); },
     [](int, int b, int c, int d) { return avg(avg(b, d), avg(c, d)); }},
};

int table_sad(int slot, const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
              ptrdiff_t source_stride, int width, int height) {
  const approximation f = kTable[slot % 4][slot / 4];
  const bool needs_right = slot % 4 != 0, needs_below = slot / 4 != 0;
  int sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* at = reference + y * reference_stride + x;
      const int b = needs_right ? at[1] : 0, c = needs_below ? at[reference_stride] : 0;
      const int d = needs_right && needs_below ? at[reference_stride + 1] : 0;
      sum += std::abs(f(at[0], b, c, d) - source[y * source_stride + x]);
    }
  return sum;
}

// A case's inputs: a reference of exactly the kernel's footprint (so that ASan reports any
// read beyond it) and a source block.
struct sad_case {
  int width, height;
  std::vector<uint8_t> reference, source;
  ptrdiff_t reference_stride() const { return width + 1; }
};

sad_case make_case(h264_rng& rng, int case_index, int columns) {
  sad_case c;
  c.width = columns * rng.range(1, 32 / columns);
  c.height = rng.range(1, 16);
  // Every fourth case a 16x16 block, the refinement's, which the bodies may take on a path of
  // its own.
  if (case_index % 4 == 0) c.width = c.height = 16;
  c.reference.resize(static_cast<size_t>((c.width + 1) * (c.height + 1)));
  c.source.resize(static_cast<size_t>(c.width * c.height));
  const h264_agree_fill fill = h264_agree_fill_of(case_index);
  int around = rng.byte();
  for (uint8_t& sample : c.reference) around = sample = h264_agree_sample(rng, fill, around);
  // Extreme cases put 0 against 255 for the largest sums.
  for (size_t i = 0; i < c.source.size(); ++i)
    c.source[i] = fill == h264_agree_fill::extreme ? static_cast<uint8_t>(255 - c.reference[i]) : rng.byte();
  return c;
}

// A 16x16 block for the four-8x8 kernels, its reference again exactly the footprint.
sad_case make_quad_case(h264_rng& rng, int case_index) {
  sad_case c;
  c.width = c.height = 16;
  c.reference.resize(17 * 17);
  c.source.resize(16 * 16);
  const h264_agree_fill fill = h264_agree_fill_of(case_index);
  int around = rng.byte();
  for (uint8_t& sample : c.reference) around = sample = h264_agree_sample(rng, fill, around);
  for (size_t i = 0; i < c.source.size(); ++i)
    c.source[i] = fill == h264_agree_fill::extreme ? static_cast<uint8_t>(255 - c.reference[i]) : rng.byte();
  return c;
}

// A 16x16 source block whose address and stride are multiples of 16, for the whole-sample
// four-8x8 body that reads aligned source rows.
struct aligned_source {
  alignas(16) uint8_t samples[16 * 16];
  explicit aligned_source(const std::vector<uint8_t>& block) { std::copy(block.begin(), block.end(), samples); }
};

// Four 16x16 reference blocks, each exactly the footprint of its position, against one
// source block at an odd address (the bodies take any source), for the whole-sample kernel of
// four positions. Extreme cases put 0 against 255 at the first position.
struct quads_case {
  std::vector<uint8_t> references[4];
  std::vector<uint8_t> source = std::vector<uint8_t>(1 + 16 * 24);
  static constexpr ptrdiff_t source_stride = 24;
  const uint8_t* block() const { return source.data() + 1; }
  void positions(const uint8_t* at[4]) const {
    for (int k = 0; k < 4; ++k) at[k] = references[k].data();
  }
};

quads_case make_quads_case(h264_rng& rng, int case_index) {
  quads_case c;
  const h264_agree_fill fill = h264_agree_fill_of(case_index);
  for (std::vector<uint8_t>& reference : c.references) {
    reference.resize(16 * 16);
    int around = rng.byte();
    for (uint8_t& sample : reference) around = sample = h264_agree_sample(rng, fill, around);
  }
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      c.source[1 + y * quads_case::source_stride + x] =
          fill == h264_agree_fill::extreme ? static_cast<uint8_t>(255 - c.references[0][y * 16 + x]) : rng.byte();
  return c;
}

// A block for the kernels of the four neighbours of a whole-sample position: the reference
// holds exactly their footprint, columns -1..width and rows -1..height around the position.
struct cross_case {
  sad_case block;
  const uint8_t* position() const { return block.reference.data() + reference_stride() + 1; }
  ptrdiff_t reference_stride() const { return block.width + 2; }
};

// Every fourth case is 16x16, the refinement's block, which the SIMD bodies take by a path of
// their own; the others are of any width the kernels take and of the heights 1 to 16 in turn
// by the case index, each three times in every 64 cases: odd ones leave a last row outside
// the bodies' row pairs.
cross_case make_cross_case(h264_rng& rng, int case_index) {
  cross_case c;
  c.block = make_case(rng, case_index, 8);
  c.block.height = case_index % 4 == 0 ? 16 : 1 + case_index / 4 % 16;
  if (case_index % 4 == 0) c.block.width = 16;
  c.block.source.resize(static_cast<size_t>(c.block.width * c.block.height));
  for (uint8_t& sample : c.block.source) sample = rng.byte();
  c.block.reference.resize(static_cast<size_t>((c.block.width + 2) * (c.block.height + 2)));
  const h264_agree_fill fill = h264_agree_fill_of(case_index);
  int around = rng.byte();
  for (uint8_t& sample : c.block.reference) around = sample = h264_agree_sample(rng, fill, around);
  // Extreme cases put 0 against 255 for the largest sums.
  if (fill == h264_agree_fill::extreme)
    for (int y = 0; y < c.block.height; ++y)
      for (int x = 0; x < c.block.width; ++x)
        c.block.source[y * c.block.width + x] =
            static_cast<uint8_t>(255 - c.block.reference[(y + 1) * c.reference_stride() + x + 1]);
  return c;
}

// The four positions of the neighbour kernels, by the table: `step` quarter samples left,
// right, above and below.
void cross_by_table(const cross_case& c, int step, int sads[4]) {
  const ptrdiff_t stride = c.reference_stride();
  const uint8_t* at = c.position();
  const sad_case& b = c.block;
  sads[0] = table_sad(4 - step, at - 1, stride, b.source.data(), b.width, b.width, b.height);
  sads[1] = table_sad(step, at, stride, b.source.data(), b.width, b.width, b.height);
  sads[2] = table_sad((4 - step) * 4, at - stride, stride, b.source.data(), b.width, b.width, b.height);
  sads[3] = table_sad(step * 4, at, stride, b.source.data(), b.width, b.width, b.height);
}

// A 16x16 block for the kernels of the four neighbours of any position: the reference holds
// columns -1..17 and rows -1..17 around the position's whole sample, the most any slot reads.
struct around_case {
  std::vector<uint8_t> reference = std::vector<uint8_t>(19 * 19), source = std::vector<uint8_t>(16 * 16);
  static constexpr ptrdiff_t reference_stride = 19;
  const uint8_t* position() const { return reference.data() + reference_stride + 1; }
};

around_case make_around_case(h264_rng& rng, int case_index) {
  around_case c;
  const h264_agree_fill fill = h264_agree_fill_of(case_index);
  int around = rng.byte();
  for (uint8_t& sample : c.reference) around = sample = h264_agree_sample(rng, fill, around);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      c.source[y * 16 + x] = fill == h264_agree_fill::extreme
                                 ? static_cast<uint8_t>(255 - c.position()[y * c.reference_stride + x])
                                 : rng.byte();
  return c;
}

// The four neighbours of the position at `slot`, by the table at each neighbour's position.
void around_by_table(const around_case& c, int slot, int sads[4]) {
  for (int d = 0; d < 4; ++d) {
    const h264_subpel_neighbour n =
        h264_subpel_neighbour_of(slot % 4, slot / 4, h264_sad_around_dx[d], h264_sad_around_dy[d]);
    const uint8_t* at = c.position() + n.y_offset * c.reference_stride + n.x_offset;
    sads[d] = table_sad(n.y_frac * 4 + n.x_frac, at, c.reference_stride, c.source.data(), 16, 16, 16);
  }
}

constexpr int kCasesPerSlot = 3000;

class SadAgreement : public h264_agree_pair_test {};

TEST_P(SadAgreement, ChangedSlotsAgreeWithTheLevelBelow) {
  const h264_agree_level &lower = lower_level(), &upper = upper_level();
  h264_enc_sad_kernels low, high;
  h264_sad_init(&low, h264_agree_flags(lower));
  h264_sad_init(&high, h264_agree_flags(upper));
  h264_rng rng(h264_agree_seed() + GetParam());
  int changed = 0;
  struct column_table {
    h264_sad_fn* const* low;
    h264_sad_fn* const* high;
    int columns;
  };
  for (const column_table& t : {column_table{low.h264enc_subpel_table, high.h264enc_subpel_table, 8},
                                {low.h264enc_sad_table, high.h264enc_sad_table, 16}})
    for (int slot = 0; slot < h264_subpel_positions; ++slot) {
      if (t.low[slot] == t.high[slot]) continue;
      ++changed;
      for (int i = 0; i < kCasesPerSlot; ++i) {
        const sad_case c = make_case(rng, i, t.columns);
        const int expected = t.low[slot](c.reference.data(), c.reference_stride(), c.source.data(), c.width,
                                         c.width, c.height);
        const int got = t.high[slot](c.reference.data(), c.reference_stride(), c.source.data(), c.width, c.width,
                                     c.height);
        ASSERT_EQ(expected, got) << upper.name << " " << t.columns << "-column slot " << slot << " "
                                 << c.width << "x" << c.height << " case " << i << ", " << h264_agree_rerun_hint();
      }
    }
  for (int slot = 0; slot < h264_subpel_positions; ++slot) {
    if (low.quad8x8[slot] == high.quad8x8[slot]) continue;
    ++changed;
    for (int i = 0; i < kCasesPerSlot; ++i) {
      const sad_case c = make_quad_case(rng, i);
      const h264_sad_quad expected =
          low.quad8x8[slot](c.reference.data(), c.reference_stride(), c.source.data(), c.width);
      const h264_sad_quad got = high.quad8x8[slot](c.reference.data(), c.reference_stride(), c.source.data(), c.width);
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(expected.sad[k], got.sad[k]) << upper.name << " four-8x8 slot " << slot << " block " << k
                                               << " case " << i << ", " << h264_agree_rerun_hint();
    }
  }
  if (low.whole_quad8x8_aligned != high.whole_quad8x8_aligned) {
    ++changed;
    for (int i = 0; i < kCasesPerSlot; ++i) {
      const sad_case c = make_quad_case(rng, i);
      const aligned_source source(c.source);
      const h264_sad_quad expected =
          low.whole_quad8x8_aligned(c.reference.data(), c.reference_stride(), source.samples, 16);
      const h264_sad_quad got = high.whole_quad8x8_aligned(c.reference.data(), c.reference_stride(), source.samples, 16);
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(expected.sad[k], got.sad[k]) << upper.name << " whole-sample four-8x8 (aligned source) block " << k
                                               << " case " << i << ", " << h264_agree_rerun_hint();
    }
  }
  if (low.whole_quads8x8 != high.whole_quads8x8) {
    ++changed;
    for (int i = 0; i < kCasesPerSlot; ++i) {
      const quads_case c = make_quads_case(rng, i);
      const uint8_t* at[4];
      c.positions(at);
      h264_sad_quad expected[4], got[4];
      low.whole_quads8x8(at, 16, c.block(), quads_case::source_stride, expected);
      high.whole_quads8x8(at, 16, c.block(), quads_case::source_stride, got);
      for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(expected[p].sad[k], got[p].sad[k]) << upper.name << " whole-sample four-8x8 at four positions, "
                                                       << "position " << p << " block " << k << " case " << i << ", "
                                                       << h264_agree_rerun_hint();
    }
  }
  for (int step = 1; step <= 2; ++step) {
    if (low.cross[step - 1] == high.cross[step - 1]) continue;
    ++changed;
    for (int i = 0; i < kCasesPerSlot; ++i) {
      const cross_case c = make_cross_case(rng, i);
      const sad_case& b = c.block;
      int expected[4], got[4];
      low.cross[step - 1](c.position(), c.reference_stride(), b.source.data(), b.width, b.width, b.height, expected);
      high.cross[step - 1](c.position(), c.reference_stride(), b.source.data(), b.width, b.width, b.height, got);
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(expected[k], got[k]) << upper.name << " neighbours at step " << step << " direction " << k << " "
                                       << b.width << "x" << b.height << " case " << i << ", "
                                       << h264_agree_rerun_hint();
    }
  }
  if (low.sad16x16 != high.sad16x16) {
    ++changed;
    for (int i = 0; i < kCasesPerSlot; ++i) {
      std::vector<uint8_t> a(256), b(256);
      const h264_agree_fill fill = h264_agree_fill_of(i);
      for (int k = 0; k < 256; ++k) {
        a[k] = h264_agree_sample(rng, fill, 128);
        b[k] = fill == h264_agree_fill::extreme ? static_cast<uint8_t>(255 - a[k]) : rng.byte();
      }
      ASSERT_EQ(low.sad16x16(a.data(), 16, b.data(), 16), high.sad16x16(a.data(), 16, b.data(), 16))
          << upper.name << " 16x16 case " << i << ", " << h264_agree_rerun_hint();
    }
  }
  for (int slot = 0; slot < h264_subpel_positions; ++slot) {
    if (low.around[slot] == high.around[slot]) continue;
    ++changed;
    for (int i = 0; i < kCasesPerSlot / 4; ++i) {
      const around_case c = make_around_case(rng, i);
      int expected[4], got[4];
      low.around[slot](c.position(), c.reference_stride, c.source.data(), 16, expected);
      high.around[slot](c.position(), c.reference_stride, c.source.data(), 16, got);
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(expected[k], got[k]) << upper.name << " neighbours of slot " << slot << " direction " << k
                                       << " case " << i << ", " << h264_agree_rerun_hint();
    }
  }
  if (changed == 0) GTEST_SKIP() << "no " << upper.name << " bodies in this family";
  std::printf("%s over %s: %d slots changed\n", upper.name, lower.name, changed);
}

H264_AGREE_INSTANTIATE(SadAgreement);

// Every kernel of every level the machine has equals the byte-average table; each 16-column
// kernel equals its 8-column kernel on the same 16-wide block.
TEST(SadKernels, EveryKernelEqualsTheByteAverageTable) {
  h264_rng rng(h264_agree_seed() + 100);
  for (const h264_agree_level& level : h264_agree_levels()) {
    if (!h264_agree_machine_has(level)) continue;
    h264_enc_sad_kernels table;
    h264_sad_init(&table, h264_agree_flags(level));
    for (int slot = 0; slot < h264_subpel_positions; ++slot)
      for (int i = 0; i < 400; ++i) {
        const sad_case c = make_case(rng, i, 16);
        const int expected =
            table_sad(slot, c.reference.data(), c.reference_stride(), c.source.data(), c.width, c.width, c.height);
        const int by8 = table.h264enc_subpel_table[slot](c.reference.data(), c.reference_stride(), c.source.data(),
                                                         c.width, c.width, c.height);
        const int by16 = table.h264enc_sad_table[slot](c.reference.data(), c.reference_stride(), c.source.data(),
                                                       c.width, c.width, c.height);
        ASSERT_EQ(expected, by8) << level.name << " slot " << slot << ", " << h264_agree_rerun_hint();
        ASSERT_EQ(by8, by16) << level.name << " slot " << slot << ", " << h264_agree_rerun_hint();
      }
    // The four-8x8 kernels: each block's SAD by the table, on 16x16 blocks.
    for (int slot = 0; slot < h264_subpel_positions; ++slot)
      for (int i = 0; i < 200; ++i) {
        const sad_case c = make_quad_case(rng, i);
        const h264_sad_quad sads = table.quad8x8[slot](c.reference.data(), c.reference_stride(), c.source.data(), 16);
        for (int k = 0; k < 4; ++k) {
          const int x = (k & 1) * 8, y = (k >> 1) * 8;
          ASSERT_EQ(table_sad(slot, c.reference.data() + y * 17 + x, 17, c.source.data() + y * 16 + x, 16, 8, 8),
                    sads.sad[k])
              << level.name << " four-8x8 slot " << slot << " block " << k << ", " << h264_agree_rerun_hint();
        }
      }
    // The whole-sample body for aligned sources likewise.
    for (int i = 0; i < 200; ++i) {
      const sad_case c = make_quad_case(rng, i);
      const aligned_source source(c.source);
      const h264_sad_quad sads = table.whole_quad8x8_aligned(c.reference.data(), c.reference_stride(), source.samples, 16);
      for (int k = 0; k < 4; ++k) {
        const int x = (k & 1) * 8, y = (k >> 1) * 8;
        ASSERT_EQ(table_sad(0, c.reference.data() + y * 17 + x, 17, source.samples + y * 16 + x, 16, 8, 8), sads.sad[k])
            << level.name << " whole-sample four-8x8 (aligned source) block " << k << ", " << h264_agree_rerun_hint();
      }
    }
    // The whole-sample body of four positions: each position's blocks by the table.
    for (int i = 0; i < 200; ++i) {
      const quads_case c = make_quads_case(rng, i);
      const uint8_t* at[4];
      c.positions(at);
      h264_sad_quad sads[4];
      table.whole_quads8x8(at, 16, c.block(), quads_case::source_stride, sads);
      for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 4; ++k) {
          const int x = (k & 1) * 8, y = (k >> 1) * 8;
          ASSERT_EQ(table_sad(0, at[p] + y * 16 + x, 16, c.block() + y * quads_case::source_stride + x,
                              quads_case::source_stride, 8, 8),
                    sads[p].sad[k])
              << level.name << " whole-sample four-8x8 at four positions, position " << p << " block " << k << ", "
              << h264_agree_rerun_hint();
        }
    }
    // The four neighbours of a whole-sample position, each by the table at its position.
    for (int step = 1; step <= 2; ++step)
      for (int i = 0; i < 400; ++i) {
        const cross_case c = make_cross_case(rng, i);
        const sad_case& b = c.block;
        int expected[4], got[4];
        cross_by_table(c, step, expected);
        table.cross[step - 1](c.position(), c.reference_stride(), b.source.data(), b.width, b.width, b.height, got);
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(expected[k], got[k]) << level.name << " neighbours at step " << step << " direction " << k << " "
                                         << b.width << "x" << b.height << ", " << h264_agree_rerun_hint();
      }
    // The four neighbours of every position, each by the table at its position.
    for (int slot = 0; slot < h264_subpel_positions; ++slot)
      for (int i = 0; i < 100; ++i) {
        const around_case c = make_around_case(rng, i);
        int expected[4], got[4];
        around_by_table(c, slot, expected);
        table.around[slot](c.position(), c.reference_stride, c.source.data(), 16, got);
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(expected[k], got[k]) << level.name << " neighbours of slot " << slot << " direction " << k
                                         << ", " << h264_agree_rerun_hint();
      }
    std::vector<uint8_t> a(16 * 16), b(16 * 16);
    for (int k = 0; k < 256; ++k) a[k] = rng.byte(), b[k] = rng.byte();
    EXPECT_EQ(table_sad(0, a.data(), 16, b.data(), 16, 16, 16), table.sad16x16(a.data(), 16, b.data(), 16));
  }
}

// The four-8x8 kernels hand back 16-bit SADs: the largest an 8x8 block can have (every
// sample 255 away from its prediction, at any position) comes back whole, at every level.
TEST(SadKernels, FourBlockSadsKeepTheirLargestValue) {
  const std::vector<uint8_t> zeros(17 * 17, 0), full(16 * 16, 255);
  for (const h264_agree_level& level : h264_agree_levels()) {
    if (!h264_agree_machine_has(level)) continue;
    h264_enc_sad_kernels table;
    h264_sad_init(&table, h264_agree_flags(level));
    for (int slot = 0; slot < h264_subpel_positions; ++slot) {
      const h264_sad_quad sads = table.quad8x8[slot](zeros.data(), 17, full.data(), 16);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(64 * 255, sads.sad[k]) << level.name << " slot " << slot << " block " << k;
    }
    const aligned_source source(full);
    const h264_sad_quad sads = table.whole_quad8x8_aligned(zeros.data(), 17, source.samples, 16);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(64 * 255, sads.sad[k]) << level.name << " aligned source, block " << k;
    // Four positions, one of them 255 away in every sample; the others as far in one block each.
    std::vector<uint8_t> partly[4];
    const uint8_t* at[4] = {zeros.data()};
    for (int p = 1; p < 4; ++p) {
      partly[p].assign(17 * 17, 255);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) partly[p][((p >> 1) * 8 + y) * 17 + (p & 1) * 8 + x] = 0;
      at[p] = partly[p].data();
    }
    h264_sad_quad four[4];
    table.whole_quads8x8(at, 17, full.data(), 16, four);
    for (int p = 0; p < 4; ++p)
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(p == 0 || k == p ? 64 * 255 : 0, four[p].sad[k]) << level.name << " four positions, position " << p
                                                                   << " block " << k;
  }
}

// The whole-sample four-8x8 kernel of a source block is the aligned-source body only when
// both the block's address and its stride are multiples of 16 (the body would fault on any
// other), and either gives the table's SADs.
TEST(SadKernels, WholeQuadKernelTakesTheAlignedBodyOnlyForAlignedSources) {
  h264_enc_sad_kernels table;
  h264_sad_init(&table, platform_cpu_flags());
  h264_rng rng(h264_agree_seed() + 250);
  alignas(16) uint8_t source[48 * 17];
  for (uint8_t& sample : source) sample = rng.byte();
  std::vector<uint8_t> reference(17 * 17);
  for (uint8_t& sample : reference) sample = rng.byte();
  struct placement {
    int offset, stride;
    bool aligned;
  };
  for (const placement& p : {placement{0, 16, true}, {16, 48, true}, {1, 16, false}, {8, 32, false}, {0, 24, false},
                             {0, 40, false}}) {
    const uint8_t* block = source + p.offset;
    h264_sad_quad_fn* kernel = h264_enc_whole_quad_kernel(&table, block, p.stride);
    EXPECT_EQ(p.aligned ? table.whole_quad8x8_aligned : table.quad8x8[0], kernel)
        << "offset " << p.offset << ", stride " << p.stride;
    const h264_sad_quad sads = kernel(reference.data(), 17, block, p.stride);
    for (int k = 0; k < 4; ++k) {
      const int x = (k & 1) * 8, y = (k >> 1) * 8;
      EXPECT_EQ(table_sad(0, reference.data() + y * 17 + x, 17, block + y * p.stride + x, p.stride, 8, 8), sads.sad[k])
          << "offset " << p.offset << ", stride " << p.stride << ", block " << k;
    }
  }
}

// The search's entry splits a quarter-sample offset into whole samples (arithmetic shift) and
// the slot; a 16-wide block goes through the 16-column table, others through the 8-column one.
TEST(SadKernels, SubpelSadSplitsTheOffsetAndPicksTheTable) {
  h264_enc_sad_kernels table;
  h264_sad_init(&table, platform_cpu_flags());
  constexpr int kSide = 40;
  std::vector<uint8_t> reference(kSide * kSide), source(16 * 16);
  h264_rng rng(h264_agree_seed() + 200);
  for (uint8_t& sample : reference) sample = rng.byte();
  for (uint8_t& sample : source) sample = rng.byte();
  const uint8_t* centre = reference.data() + 12 * kSide + 12;
  struct offset_case {
    int x, y, width, height;
  };
  const offset_case cases[] = {{0, 0, 16, 16}, {-5, 3, 16, 16}, {-1, -1, 8, 8}, {7, -6, 8, 16},
                               {-8, 9, 16, 8},  {-12, 8, 16, 16}, {4, -4, 8, 8}, {8, 0, 8, 16}};
  for (const offset_case& c : cases) {
    const int slot = (c.y & 3) * 4 + (c.x & 3);
    const uint8_t* whole = centre + (c.y >> 2) * kSide + (c.x >> 2);
    EXPECT_EQ(table_sad(slot, whole, kSide, source.data(), 16, c.width, c.height),
              h264_enc_subpel_sad(&table, centre, kSide, c.x, c.y, source.data(), 16, c.width, c.height))
        << "offset (" << c.x << ", " << c.y << ") " << c.width << "x" << c.height;
    if ((c.x | c.y) % 4 == 0)
      for (int step = 1; step <= 2; ++step) {
        int around[4];
        h264_enc_subpel_sad_cross(&table, centre, kSide, c.x, c.y, step, source.data(), 16, c.width, c.height,
                                  around);
        const int moves[4][2] = {{-step, 0}, {step, 0}, {0, -step}, {0, step}};
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(h264_enc_subpel_sad(&table, centre, kSide, c.x + moves[k][0], c.y + moves[k][1], source.data(),
                                        16, c.width, c.height),
                    around[k])
              << "neighbour " << k << " at step " << step << " of (" << c.x << ", " << c.y << ")";
      }
    if (c.width != 16 || c.height != 16) continue;
    int sads[4];
    h264_enc_subpel_sad_quad(&table, centre, kSide, c.x, c.y, source.data(), 16, sads);
    for (int k = 0; k < 4; ++k) {
      const int x = (k & 1) * 8, y = (k >> 1) * 8;
      EXPECT_EQ(h264_enc_subpel_sad(&table, centre + y * kSide + x, kSide, c.x, c.y, source.data() + y * 16 + x, 16,
                                    8, 8),
                sads[k])
          << "four 8x8 at offset (" << c.x << ", " << c.y << ") block " << k;
    }
  }
}

}  // namespace
