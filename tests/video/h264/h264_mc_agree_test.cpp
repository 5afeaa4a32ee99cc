// The motion compensation family: every SIMD body against the body one level below (only the
// slots that changed) over reference areas of exactly the block's footprint; every body
// against the standard's sample formulas written out here; the kernels' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "tests/support/h264_agree.h"
#include "video/h264/h264_mc.h"

namespace {

// Both lists hold three sizes, so the tests step through them with an index modulo 3.
constexpr int kWidths[] = {4, 8, 16};
constexpr int kHeights[] = {4, 8, 16};

// A luma reference holding exactly the 6-tap footprint of a width x height block: columns
// -2 .. width + 2 and rows -2 .. height + 2 around the block (ASan reports any read beyond).
struct luma_footprint {
  int width, height;
  std::unique_ptr<uint8_t[]> samples;
  ptrdiff_t stride() const { return width + 5; }
  // The array has no padding between rows, so a 4x4 block gets 9 x 9 = 81 samples. All of them are
  // filled before use.
  luma_footprint(int w, int h, h264_rng& rng, h264_agree_fill fill)
      : width(w), height(h), samples(new uint8_t[static_cast<size_t>((w + 5) * (h + 5))]) {
    // Carries the previous sample into the next call, across row ends too, so a fill pattern may
    // relate neighbouring samples. The first one has no predecessor and starts from a random byte.
    int around = rng.byte();
    for (int i = 0; i < (w + 5) * (h + 5); ++i) around = samples[i] = h264_agree_sample(rng, fill, around);
  }
  // Skips the two rows above and the two columns to the left: for width 4 the stride is 9 and the
  // block starts at index 20. Kernels therefore receive a pointer from which negative offsets down
  // to -2 are valid.
  const uint8_t* block() const { return samples.get() + 2 * stride() + 2; }
};

// The same for chroma: the block and one column and row beyond.
struct chroma_footprint {
  int width, height;
  std::unique_ptr<uint8_t[]> samples;
  // One column more than the block and nothing else, so `samples[stride()]` is the sample directly
  // below the first one.
  ptrdiff_t stride() const { return width + 1; }
  chroma_footprint(int w, int h, h264_rng& rng, h264_agree_fill fill)
      : width(w), height(h), samples(new uint8_t[static_cast<size_t>((w + 1) * (h + 1))]) {
    int around = rng.byte();
    for (int i = 0; i < (w + 1) * (h + 1); ++i) around = samples[i] = h264_agree_sample(rng, fill, around);
  }
};

// Luma spends these as 200 cases per height; chroma multiplies the count by 8.
constexpr int kCasesPerSlot = 600;

class McAgreement : public h264_agree_pair_test {};

// Builds the tables of two neighbouring levels, runs both bodies of a slot on the same input from
// identical output planes, and demands identical planes afterwards. Slots are told apart by
// function pointer.
TEST_P(McAgreement, ChangedSlotsAgreeWithTheLevelBelow) {
  const h264_agree_level &lower = lower_level(), &upper = upper_level();
  h264_mc_table low, high;
  h264_mc_init(&low, h264_agree_flags(lower));
  h264_mc_init(&high, h264_agree_flags(upper));
  // Adding the parameter gives each pair of levels its own sequence while a fixed seed still
  // reproduces it.
  h264_rng rng(h264_agree_seed() + GetParam());
  int changed = 0;
  for (int width : kWidths)
    for (int slot = 0; slot < h264_qpel_positions; ++slot) {
      h264_interp_block* a = low.qpel.kernel[h264_mc_width_class(width)][slot];
      h264_interp_block* b = high.qpel.kernel[h264_mc_width_class(width)][slot];
      // Equal pointers mean the upper level took over the lower body, and comparing a function
      // with itself would prove nothing.
      if (a == b) continue;
      ++changed;
      for (int i = 0; i < kCasesPerSlot; ++i) {
        // The height changes with each case and the fill with every third, so each fill chosen
        // meets all three heights before the next one is chosen.
        const int height = kHeights[i % 3];
        const luma_footprint ref(width, height, rng, h264_agree_fill_of(i / 3));
        h264_guarded_plane out_low(width, height, 16);
        // The destination starts with random content so that a sample a body leaves unwritten, or
        // writes outside the block, does not happen to hold a plausible value.
        out_low.fill(rng, h264_agree_fill::random);
        // Keeps the planes' state from before the calls. Two bodies making the same stray write
        // would still match each other, so the guards are checked against this copy.
        const h264_guarded_plane before = out_low;
        h264_guarded_plane out_high = out_low;
        // A slot number is the vertical quarter times 4 plus the horizontal one: slot 6 passes x
        // fraction 2 and y fraction 1.
        a(ref.block(), ref.stride(), slot % 4, slot / 4, out_low.at(0, 0), out_low.stride, width, height);
        b(ref.block(), ref.stride(), slot % 4, slot / 4, out_high.at(0, 0), out_high.stride, width, height);
        ASSERT_EQ(out_low.storage, out_high.storage)
            << upper.name << " width " << width << " slot " << slot << " height " << height << ", "
            << h264_agree_rerun_hint();
        ASSERT_EQ(out_low.guard_damage(before), "") << "width " << width << " slot " << slot;
        ASSERT_EQ(out_high.guard_damage(before), "") << "width " << width << " slot " << slot;
      }
    }
  for (int width : {2, 4, 8}) {
    h264_chroma_block_fn* a = low.chroma[h264_chroma_width_class(width)];
    h264_chroma_block_fn* b = high.chroma[h264_chroma_width_class(width)];
    if (a == b) continue;
    ++changed;
    for (int i = 0; i < 8 * kCasesPerSlot; ++i) {
      // The encoder's 8-column blocks are 8 rows high; other heights (an odd one too) reach the
      // bodies' row-pair tails.
      const int height = width == 8 ? (i % 4 == 0 ? 8 - i / 4 % 8 : 8) : width;
      // With 8 columns, every case index divisible by 4 steps the height down from 8: i = 4 gives
      // 7, i = 28 gives 1, and i = 32 starts again at 8. Narrower blocks are square.
      const chroma_footprint ref(width, height, rng, h264_agree_fill_of(i));
      // Every ninth case forces a vertical fraction of 0, so purely horizontal interpolation (or a
      // plain copy) comes up more often than the random draw alone would give.
      const int x_frac = rng.range(0, 7), y_frac = i % 9 == 0 ? 0 : rng.range(0, 7);
      h264_guarded_plane out_low(width, height, 8);
      out_low.fill(rng, h264_agree_fill::random);
      const h264_guarded_plane before = out_low;
      h264_guarded_plane out_high = out_low;
      // The chroma kernels take a height but no width; the width is implied by the table entry
      // they were fetched from.
      a(ref.samples.get(), ref.stride(), x_frac, y_frac, out_low.at(0, 0), out_low.stride, height);
      b(ref.samples.get(), ref.stride(), x_frac, y_frac, out_high.at(0, 0), out_high.stride, height);
      ASSERT_EQ(out_low.storage, out_high.storage) << upper.name << " chroma width " << width << " fraction ("
                                                   << x_frac << ", " << y_frac << "), " << h264_agree_rerun_hint();
      ASSERT_EQ(out_high.guard_damage(before), "") << "chroma width " << width;
    }
  }
  // Without this, a pair whose tables are identical would be reported as passed although nothing
  // was compared.
  if (changed == 0) GTEST_SKIP() << "no " << upper.name << " bodies in this family";
  std::printf("%s over %s: %d slots changed\n", upper.name, lower.name, changed);
}

H264_AGREE_INSTANTIATE(McAgreement);

// ---- The standard's sample formulas (8.4.2.2.1, 8.4.2.2.2), written out here ----

struct clause_luma {
  const uint8_t* g0;  // G of the block's first sample
  ptrdiff_t stride;
  // Coordinates are relative to the block and may be negative. Evaluating a whole block reads
  // columns -2 to width + 2 and rows -2 to height + 2 at most, the same footprint the kernels are
  // given.
  int G(int x, int y) const { return g0[y * stride + x]; }
  static int clip1(int v) { return std::clamp(v, 0, 255); }
  // The weights add up to 32, so a flat area of value v gives 32v. For 8-bit input the result lies
  // between -10 x 255 = -2550 and 42 x 255 = 10710.
  static int tap(int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }
  // Horizontal filter result before rounding and clipping; `h1` is its vertical counterpart. `j`
  // needs such raw values, since rounding or clipping them first would change its result.
  int b1(int x, int y) const {
    return tap(G(x - 2, y), G(x - 1, y), G(x, y), G(x + 1, y), G(x + 2, y), G(x + 3, y));
  }
  int h1(int x, int y) const {
    return tap(G(x, y - 2), G(x, y - 1), G(x, y), G(x, y + 1), G(x, y + 2), G(x, y + 3));
  }
  // Adds half of 32 and divides by 32, the gain of one filter pass.
  int b(int x, int y) const { return clip1((b1(x, y) + 16) >> 5); }
  int h(int x, int y) const { return clip1((h1(x, y) + 16) >> 5); }
  // j from the vertical intermediates of the six columns around it (the reference bodies use
  // the horizontal ones; the standard says both give the same j).
  int j(int x, int y) const {
    // Two passes have a gain of 32 x 32 = 1024, hence the shift by 10 and the rounding term of
    // 512.
    return clip1((tap(h1(x - 2, y), h1(x - 1, y), h1(x, y), h1(x + 1, y), h1(x + 2, y), h1(x + 3, y)) + 512) >> 10);
  }
  // The half samples on the far sides: `s` is `b` one row down and `m` is `h` one column to the
  // right. Positions with a fraction of 3 average with these when they are the nearer ones.
  int s(int x, int y) const { return b(x, y + 1); }
  int m(int x, int y) const { return h(x + 1, y); }
  static int avg(int a, int b) { return (a + b + 1) >> 1; }
  int sample(int x, int y, int x_frac, int y_frac) const {
    // The switch key puts x in the high part, the reverse of the kernel slot numbers: x fraction 2
    // and y fraction 1 is case 9 here but slot 6 in the table.
    switch (x_frac * 4 + y_frac) {
      case 0: return G(x, y);
      case 1: return avg(G(x, y), h(x, y));        // d
      case 2: return h(x, y);                      // h
      case 3: return avg(G(x, y + 1), h(x, y));    // n
      case 4: return avg(G(x, y), b(x, y));        // a
      case 5: return avg(b(x, y), h(x, y));        // e
      case 6: return avg(h(x, y), j(x, y));        // i
      case 7: return avg(h(x, y), s(x, y));        // p
      case 8: return b(x, y);                      // b
      case 9: return avg(b(x, y), j(x, y));        // f
      case 10: return j(x, y);                     // j
      case 11: return avg(j(x, y), s(x, y));       // q
      case 12: return avg(G(x + 1, y), b(x, y));   // c
      case 13: return avg(b(x, y), m(x, y));       // g
      case 14: return avg(j(x, y), m(x, y));       // k
      default: return avg(m(x, y), s(x, y));       // r
    }
  }
};

constexpr int kClauseCases = 100000;

TEST(McClauseModel, EveryKernelFollowsTheStandard) {
  h264_rng rng(h264_agree_seed() + 400);
  std::vector<h264_mc_table> tables;
  // Only levels this machine can run get a table, because calling a body with unsupported
  // instructions would crash the test. At least one must qualify, as the loop below takes an index
  // modulo the table count.
  for (const h264_agree_level& level : h264_agree_levels())
    if (h264_agree_machine_has(level)) h264_mc_init(&tables.emplace_back(), h264_agree_flags(level));
  for (int i = 0; i < kClauseCases; ++i) {
    const h264_mc_table& table = tables[i % tables.size()];
    const int slot = i % 16, width = kWidths[(i / 16) % 3], height = kHeights[(i / 48) % 3];
    if (i % 4 == 0) {  // chroma, any eighth position
      // Gives a width of 2, 4 or 8; the block is square.
      const int chroma_width = 2 << rng.range(0, 2);
      const chroma_footprint ref(chroma_width, chroma_width, rng, h264_agree_fill_of(i / 4));
      const int x_frac = rng.range(0, 7), y_frac = rng.range(0, 7);
      uint8_t out[64];
      table.chroma[h264_chroma_width_class(chroma_width)](ref.samples.get(), ref.stride(), x_frac, y_frac, out, 8,
                                                          chroma_width);
      for (int y = 0; y < chroma_width; ++y)
        for (int x = 0; x < chroma_width; ++x) {
          const uint8_t* s = ref.samples.get() + y * ref.stride() + x;
          // With both fractions at 0 the three neighbours have weight 0, so the zeros put in their
          // place leave the result at (64 x s[0] + 32) >> 6 = s[0].
          const int a = (x_frac || y_frac) ? s[1] : 0, c = (x_frac || y_frac) ? s[ref.stride()] : 0;
          const int d = (x_frac || y_frac) ? s[ref.stride() + 1] : 0;
          // The four weights always add up to 64, so the rounded result stays within 0 to 255 and
          // needs no clipping.
          const int expected = ((8 - x_frac) * (8 - y_frac) * s[0] + x_frac * (8 - y_frac) * a +
                                (8 - x_frac) * y_frac * c + x_frac * y_frac * d + 32) >> 6;
          ASSERT_EQ(expected, out[y * 8 + x]) << "chroma " << chroma_width << " (" << x_frac << ", " << y_frac
                                              << "), " << h264_agree_rerun_hint();
        }
      continue;
    }
    const luma_footprint ref(width, height, rng, h264_agree_fill_of(i / 16));
    uint8_t out[16 * 16];
    table.qpel.kernel[h264_mc_width_class(width)][slot](ref.block(), ref.stride(), slot % 4, slot / 4, out, 16, width,
                                                        height);
    // The model reads the very samples the kernel was given, starting from the same pointer.
    const clause_luma model{ref.block(), ref.stride()};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        ASSERT_EQ(model.sample(x, y, slot % 4, slot / 4), out[y * 16 + x])
            << "slot " << slot << " " << width << "x" << height << " at (" << x << ", " << y << "), "
            << h264_agree_rerun_hint();
  }
}

// ---- Edge cases ----

class McEdges : public ::testing::Test {
 protected:
  // Uses the flags of the running machine, so the edge cases exercise the bodies that would be
  // chosen here rather than each level in turn.
  void SetUp() override { h264_mc_init(&table, platform_cpu_flags()); }
  h264_mc_table table;
};

TEST_F(McEdges, VectorsSelectPositionAndWholeOffset) {
  constexpr int kSide = 32;
  std::vector<uint8_t> picture(kSide * kSide);
  h264_rng rng(h264_agree_seed() + 500);
  for (uint8_t& sample : picture) sample = rng.byte();
  // Starting at row and column 8 leaves room on every side for the filter taps and for the small
  // negative vectors below.
  const uint8_t* block = picture.data() + 8 * kSide + 8;
  uint8_t out[64], expected[64];
  h264_interp_mv(&table, block, kSide, 0, 0, out, 8, 8, 8);
  for (int y = 0; y < 8; ++y) EXPECT_EQ(0, std::memcmp(out + 8 * y, block + y * kSide, 8));
  // (-1, -1) is position r of the sample above and to the left.
  h264_interp_mv(&table, block, kSide, -1, -1, out, 8, 8, 8);
  // A vector component splits into a floor shift and a mask: -1 >> 2 is -1 and -1 & 3 is 3. So the
  // model starts one row up and one column left, at fraction 3 both ways.
  const clause_luma model{block - kSide - 1, kSide};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) expected[y * 8 + x] = static_cast<uint8_t>(model.sample(x, y, 3, 3));
  EXPECT_EQ(0, std::memcmp(out, expected, 64));
  h264_interp_mv_4x4(&table, block, kSide, 6, -7, out, 8);
  // For the vector (6, -7) the whole part is one column right and two rows up, and the fractions
  // are 2 and 1: 4 x 1 + 2 = 6 and 4 x -2 + 1 = -7.
  const clause_luma shifted{block + (-7 >> 2) * kSide + (6 >> 2), kSide};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(shifted.sample(x, y, 6 & 3, -7 & 3), out[y * 8 + x]);
}

TEST_F(McEdges, CentreOfAFlatAreaAndOfASharpEdge) {
  constexpr int kSide = 24;
  std::vector<uint8_t> picture(kSide * kSide, 255);
  uint8_t out[64];
  h264_interp_mv(&table, picture.data() + 4 * kSide + 4, kSide, 2, 2, out, 8, 8, 8);
  EXPECT_TRUE(std::all_of(out, out + 64, [](uint8_t v) { return v == 255; }));
  // A two-sample bright band: the centre overshoots on the band and undershoots beside it, and
  // is clipped only after the 10-bit shift.
  std::fill(picture.begin(), picture.end(), 0);
  // The block starts at picture column 4, so the band covers its columns 4 and 5. Each column is
  // constant, which makes the vertical pass a plain factor of 32.
  for (int y = 0; y < kSide; ++y) picture[y * kSide + 8] = picture[y * kSide + 9] = 255;
  h264_interp_mv(&table, picture.data() + 4 * kSide + 4, kSide, 2, 2, out, 8, 8, 8);
  const clause_luma model{picture.data() + 4 * kSide + 4, kSide};
  // All picture rows are alike, so the model gives the same values for each row and row 0 is the
  // one compared.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(model.sample(x, 0, 2, 2), out[x]) << x;
  EXPECT_EQ(0, out[2]);    // (-5 + 1) x 255 x 32 >> 10 clipped to 0
  EXPECT_EQ(255, out[4]);  // 40 x 255 x 32 >> 10 = 318 clipped to 255
}

TEST_F(McEdges, ChromaWeightsOfThreeEighthsAndFiveEighths) {
  // xF = 3, yF = 5: weights 15, 9, 25, 15 on s00, s10, s01, s11.
  uint8_t ref[9 * 9] = {};
  // With a single sample of 64 and the rest 0, the output equals that sample's weight: (15 x 64 +
  // 32) >> 6 = 15.
  ref[0] = 64;
  uint8_t cb[8 * 8], cr[8 * 8];
  const h264_chroma_planes planes{ref, ref, 9, cb, cr, 8};
  // Chroma vectors count eighths, so both components are below one whole sample and the prediction
  // starts at `ref[0]`.
  h264_chroma_mc_8x8(&table, planes, mv_word_xy::make(3, 5));
  EXPECT_EQ((15 * 64 + 32) >> 6, cb[0]);
  // The previous sample is cleared each time so that one weight alone shows. The stride is 9,
  // which puts the lower two samples at indices 9 and 10; their weights are read from the Cr
  // output, so both planes are covered.
  ref[0] = 0, ref[1] = 64;
  h264_chroma_mc_8x8(&table, planes, mv_word_xy::make(3, 5));
  EXPECT_EQ((9 * 64 + 32) >> 6, cb[0]);
  ref[1] = 0, ref[9] = 64;
  h264_chroma_mc_8x8(&table, planes, mv_word_xy::make(3, 5));
  EXPECT_EQ((25 * 64 + 32) >> 6, cr[0]);
  ref[9] = 0, ref[10] = 64;
  h264_chroma_mc_8x8(&table, planes, mv_word_xy::make(3, 5));
  EXPECT_EQ((15 * 64 + 32) >> 6, cr[0]);
}

TEST_F(McEdges, ChromaPartitionsTakeTheirOwnVectors) {
  constexpr int kSide = 24;
  std::vector<uint8_t> cb_ref(kSide * kSide), cr_ref(kSide * kSide);
  h264_rng rng(h264_agree_seed() + 600);
  for (uint8_t& s : cb_ref) s = rng.byte();
  for (uint8_t& s : cr_ref) s = rng.byte();
  // The 8-sample margin leaves room for the largest vectors used below: components of -40 to 40
  // move a block by up to 5 samples either way, plus one for interpolation.
  const int origin = 8 * kSide + 8;
  uint8_t cb[64], cr[64];
  const h264_chroma_planes planes{cb_ref.data() + origin, cr_ref.data() + origin, kSide, cb, cr, 8};
  // Recomputes one block of the Cb output from its own vector, with position and size in chroma
  // samples. A failed ASSERT leaves only this lambda, so the remaining blocks are still checked.
  auto expect_block = [&](int bx, int by, int size, int vx, int vy) {
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const int xf = vx & 7, yf = vy & 7;
        // The shift rounds down, so the fraction stays non-negative: -9 becomes -2 whole samples
        // and 7 eighths.
        const uint8_t* s = cb_ref.data() + origin + (by + y + (vy >> 3)) * kSide + bx + x + (vx >> 3);
        const int expected =
            ((8 - xf) * (8 - yf) * s[0] + xf * (8 - yf) * s[1] + (8 - xf) * yf * s[kSide] + xf * yf * s[kSide + 1] + 32) >>
            6;
        ASSERT_EQ(expected, cb[(by + y) * 8 + bx + x]) << "block (" << bx << ", " << by << ")";
      }
  };
  const mv_word_xy four[4] = {mv_word_xy::make(-9, 3), mv_word_xy::make(12, -17), mv_word_xy::make(0, 0),
                              mv_word_xy::make(7, 7)};
  h264_chroma_mc_4x4(&table, planes, four);
  for (int k = 0; k < 4; ++k) expect_block((k & 1) * 4, (k >> 1) * 4, 4, four[k].x(), four[k].y());
  // 2x2: four words per pair of rows, pairs `pitch` apart; the top bits are the decoder's own.
  constexpr int kPitch = 6;
  // Each row holds 6 words but only the first 4 are checked as vectors. The other two also get
  // random values, so stepping by the wrong pitch picks up wrong vectors.
  mv_word_native natives[4 * kPitch];
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < kPitch; ++column)
      natives[row * kPitch + column] = mv_word_native::make(rng.range(-40, 40), rng.range(-40, 40), rng.range(0, 15));
  h264_chroma_mc_2x2(&table, planes, natives, kPitch);
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column) {
      const mv_word_native v = natives[row * kPitch + column];
      expect_block(column * 2, row * 2, 2, v.x(), v.y());
    }
  // The copy takes no vector: it must reproduce both reference blocks at the origin, overwriting
  // what the earlier calls left in `cb` and `cr`.
  h264_chroma_mc_copy(&table, planes);
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(0, std::memcmp(cb + 8 * y, cb_ref.data() + origin + y * kSide, 8));
    EXPECT_EQ(0, std::memcmp(cr + 8 * y, cr_ref.data() + origin + y * kSide, 8));
  }
}

TEST(McVectorWords, LayoutsAndSignExtension) {
  const mv_word_xy xy = mv_word_xy::make(-3, 130);
  // x takes the upper 16 bits (-3 is 0xFFFD) and y the lower 16 (130 is 0x0082).
  EXPECT_EQ(0xFFFD0082u, xy.word);
  EXPECT_EQ(-3, xy.x());
  EXPECT_EQ(130, xy.y());
  const mv_word_native native{0xA800FFFEu};  // extra 0xA, y = -2048 (12-bit), x = -2
  EXPECT_EQ(-2, native.x());
  EXPECT_EQ(-2048, native.y());
  EXPECT_EQ(0xAu, native.extra());
  // The 12-bit y must be masked when packed: an unmasked -1 would set the top four bits and the
  // extra value would read back as 15 instead of 3.
  const mv_word_native made = mv_word_native::make(100, -1, 3);
  EXPECT_EQ(100, made.x());
  EXPECT_EQ(-1, made.y());
  EXPECT_EQ(3u, made.extra());
}

}  // namespace
