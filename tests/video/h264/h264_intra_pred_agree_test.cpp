// The intra prediction family: every SIMD body against the body one level below (only the
// slots that changed), both sides' reference bodies against the standard's prediction
// formulas (8.3) written out here for every mode and every combination of neighbours, and
// the kernels' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "tests/support/h264_agree.h"
#include "video/h264/h264_intra_pred.h"

namespace {

// Neighbours of a block: top[-1] is the top-left sample, then the top row (and top-right).
struct neighbours {
  // Slot 0 is the corner, which is why top() returns top_storage + 1 and top()[-1] is a valid
  // read. The 16 samples after it serve the 16x16 modes, while the 4x4 and chroma models read only
  // the first eight.
  uint8_t top_storage[1 + 16];
  uint8_t left[16];
  const uint8_t* top() const { return top_storage + 1; }
  void fill(h264_rng& rng, int case_index) {
    const h264_agree_fill how = h264_agree_fill_of(case_index);
    // Each sample is passed on as the base for the next one. The chain runs corner, top row, then
    // left column, so the left column carries on from the last top sample, not from the corner.
    int around = rng.byte();
    for (uint8_t& s : top_storage) around = s = h264_agree_sample(rng, how, around);
    for (uint8_t& s : left) around = s = h264_agree_sample(rng, how, around);
  }
};

bool has(unsigned available, unsigned flag) { return (available & flag) != 0; }

// ---- The standard's formulas ----

// Intra_4x4 (8.3.1.2.1 - 8.3.1.2.9) with the substitutions: a missing top row, left column or
// top-left sample by 128 (modes 3..8), missing top-right samples by p[3, -1].
struct clause_4x4 {
  // p() addresses the samples by the standard's coordinates. With y == -1 it reads the top row,
  // otherwise the left column, where x is ignored. Valid arguments are x up to 7 in the top row
  // and y up to 3 in the left column.
  int top[8], left[4], corner;
  int p(int x, int y) const {
    if (x == -1 && y == -1) return corner;
    return y == -1 ? top[x] : left[y];
  }
  // Without `substitute` the samples are taken as they lie in memory even when their flag is
  // clear. This suits modes 0 and 1, which copy them regardless, and mode 2, which checks the
  // flags itself.
  clause_4x4(const neighbours& n, unsigned available, bool substitute) {
    for (int x = 0; x < 4; ++x) top[x] = substitute && !has(available, h264_intra_top) ? 128 : n.top()[x];
    // This must come after the first four samples are set, because it repeats top[3]. With the top
    // row substituted and no top-right, all eight become 128. The top-right flag counts by itself,
    // so samples 4 to 7 can be real while 0 to 3 are 128.
    for (int x = 4; x < 8; ++x) top[x] = has(available, h264_intra_top_right) ? n.top()[x] : top[3];
    for (int y = 0; y < 4; ++y) left[y] = substitute && !has(available, h264_intra_left) ? 128 : n.left[y];
    corner = substitute && !has(available, h264_intra_top_left) ? 128 : n.top()[-1];
  }
  // Returns one predicted sample at column x and row y of the block. Only mode 2 looks at
  // `available`; for the other modes the constructor has already settled what a missing neighbour
  // reads as.
  int predict(int mode, int x, int y, unsigned available) const {
    switch (mode) {
      case 0: return p(x, -1);
      case 1: return p(-1, y);
      case 2: {
        const bool t = has(available, h264_intra_top), l = has(available, h264_intra_left);
        const int st = p(0, -1) + p(1, -1) + p(2, -1) + p(3, -1), sl = p(-1, 0) + p(-1, 1) + p(-1, 2) + p(-1, 3);
        // Eight samples are averaged with +4 >> 3, four samples with +2 >> 2. Only sums of
        // available neighbours are used, so a 128 placed by the constructor never enters the
        // average.
        if (t && l) return (st + sl + 4) >> 3;
        if (l) return (sl + 2) >> 2;
        if (t) return (st + 2) >> 2;
        return 128;
      }
      case 3:
        // The general formula would read p(8, -1) here, one past the eight samples held, so the
        // last one counts three times.
        if (x == 3 && y == 3) return (p(6, -1) + 3 * p(7, -1) + 2) >> 2;
        return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
      case 4:
        // Above the diagonal the filter runs along the top row, below it along the left column.
        // One step off the diagonal it reaches the corner: at (1, 0) it takes p(-1, -1), p(0, -1)
        // and p(1, -1).
        if (x > y) return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y) return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
      case 5: {
        // z runs from -3 to 6 and picks the filter. Even values from 0 average two samples, odd
        // ones filter three. At -1, that is (0, 1) and (1, 3), the filter is centred on the
        // corner. Below that only (0, 2) and (0, 3) remain, which use the left column.
        const int z = 2 * x - y;
        if (z >= 0 && (z & 1) == 0) return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0) return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
      }
      case 6: {
        // Mode 5 with the roles of x and y exchanged. The last case covers (2, 0) and (3, 0),
        // which filter back along the top row: (2, 0) takes p(1, -1), p(0, -1) and the corner.
        const int z = 2 * y - x;
        if (z >= 0 && (z & 1) == 0) return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0) return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
      }
      case 7:
        // Even rows average two samples and odd rows filter three. The furthest read is at (3, 3),
        // which takes p(6, -1), so no special last sample is needed as in mode 3.
        if (y == 0 || y == 2) return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
      default: {
        // Mode 8 has only the four left samples to draw on. At z == 5, for instance (1, 2), the
        // three-sample filter would need p(-1, 4), so p(-1, 3) is weighted three times. Past that
        // the last left sample is repeated.
        const int z = x + 2 * y;
        if (z > 5) return p(-1, 3);
        if (z == 5) return (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
        if ((z & 1) == 0) return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
        return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
      }
    }
  }
};

// Plane prediction (8.3.3.4 for 16x16, 8.3.4.4 for 4:2:0 chroma), or nothing when a
// neighbour is missing.
void clause_plane(const neighbours& n, int size, uint8_t* out, ptrdiff_t stride) {
  // Both x and y at -1 must be tested first, since the corner would otherwise be taken from the
  // top row branch by accident of its layout only.
  auto p = [&](int x, int y) { return x == -1 && y == -1 ? n.top()[-1] : y == -1 ? n.top()[x] : n.left[y]; };
  const int half = size / 2;  // xCF = yCF = 0 for 4:2:0 chroma
  int h = 0, v = 0;
  // Each step weighs a pair of samples placed symmetrically around position half - 1. At the last
  // step half - 2 - k is -1, so both gradients read the corner. This is why the plane needs the
  // top-left sample as well as the row and column.
  for (int k = 0; k <= half - 1; ++k) {
    h += (k + 1) * (p(half + k, -1) - p(half - 2 - k, -1));
    v += (k + 1) * (p(-1, half + k) - p(-1, half - 2 - k));
  }
  const int a = 16 * (p(-1, size - 1) + p(size - 1, -1));
  const int b = size == 16 ? (5 * h + 32) >> 6 : (34 * h + 32) >> 6;
  const int c = size == 16 ? (5 * v + 32) >> 6 : (34 * v + 32) >> 6;
  // The plane is extrapolated from the edges and can leave the sample range, so each value is
  // clamped before it is narrowed to a byte.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      out[y * stride + x] = static_cast<uint8_t>(std::clamp((a + b * (x - half + 1) + c * (y - half + 1) + 16) >> 5, 0, 255));
}

// Modes above 3 are treated as plane. Modes 0 and 1 copy their neighbours whatever the flags say,
// and plane without all its neighbours leaves `out` untouched, so a caller comparing buffers must
// give both the same contents beforehand.
void clause_16x16(const neighbours& n, unsigned available, int mode, uint8_t* out, ptrdiff_t stride) {
  const bool t = has(available, h264_intra_top), l = has(available, h264_intra_left);
  switch (std::min(mode, 3)) {
    case 0:
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) out[y * stride + x] = n.top()[x];
      return;
    case 1:
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) out[y * stride + x] = n.left[y];
      return;
    case 2: {
      int st = 0, sl = 0;
      for (int k = 0; k < 16; ++k) st += n.top()[k], sl += n.left[k];
      // With both edges 32 samples are averaged (+16 >> 5), with one edge 16 (+8 >> 4), and with
      // none the result is 128.
      const int dc = t && l ? (st + sl + 16) >> 5 : l ? (sl + 8) >> 4 : t ? (st + 8) >> 4 : 128;
      for (int y = 0; y < 16; ++y) std::fill(out + y * stride, out + y * stride + 16, static_cast<uint8_t>(dc));
      return;
    }
    default:
      if (t && l && has(available, h264_intra_top_left)) clause_plane(n, 16, out, stride);
  }
}

// Chroma DC of 4:2:0 (8.3.4.1 - 8.3.4.3) by 4x4 block.
void clause_chroma_dc(const neighbours& n, unsigned available, uint8_t* out, ptrdiff_t stride) {
  const bool t = has(available, h264_intra_top), l = has(available, h264_intra_left);
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 2; ++bx) {
      int st = 0, sl = 0;
      for (int k = 0; k < 4; ++k) st += n.top()[4 * bx + k], sl += n.left[4 * by + k];
      int dc;
      // The blocks on the diagonal average both edges when they can. The top-right block prefers
      // the top row and the bottom-left block the left column, each falling back to the other
      // edge. With both edges present, those two therefore use only one.
      if ((bx == 0 && by == 0) || (bx == 1 && by == 1)) {
        dc = t && l ? (st + sl + 4) >> 3 : l ? (sl + 2) >> 2 : t ? (st + 2) >> 2 : 128;
      } else if (bx == 1) {
        dc = t ? (st + 2) >> 2 : l ? (sl + 2) >> 2 : 128;
      } else {
        dc = l ? (sl + 2) >> 2 : t ? (st + 2) >> 2 : 128;
      }
      for (int y = 0; y < 4; ++y)
        std::fill(out + (4 * by + y) * stride + 4 * bx, out + (4 * by + y) * stride + 4 * bx + 4, static_cast<uint8_t>(dc));
    }
}

// The numbering differs from 16x16: here 0 is DC, 1 horizontal, 2 vertical and 3 plane. Modes 1 to
// 3 write nothing when a neighbour they need is missing, and neither does a mode above 3.
void clause_chroma(const neighbours& n, unsigned available, int mode, uint8_t* out, ptrdiff_t stride) {
  const bool t = has(available, h264_intra_top), l = has(available, h264_intra_left);
  switch (mode) {
    case 0: clause_chroma_dc(n, available, out, stride); return;
    case 1:
      if (l)
        for (int y = 0; y < 8; ++y) std::fill(out + y * stride, out + y * stride + 8, n.left[y]);
      return;
    case 2:
      if (t)
        for (int y = 0; y < 8; ++y) std::copy(n.top(), n.top() + 8, out + y * stride);
      return;
    case 3:
      if (t && l && has(available, h264_intra_top_left)) clause_plane(n, 8, out, stride);
      return;
    default: return;
  }
}

// Neighbour flags per mode; if any of them is missing, the decoder's kernel is expected to return
// 1. Mode 2 needs none because it has a fallback for every combination. Modes 3 and 7 have the
// same mask as mode 0, so a missing top-right is not reported.
constexpr unsigned kNeeds4x4[9] = {1, 8, 0, 1, 13, 13, 13, 1, 8};
constexpr unsigned kNeeds16x16[4] = {1, 8, 0, 13};

constexpr int kClauseCases = 100000;

// Each case draws neighbours and flags, runs one kernel from a table, and computes the same block
// with the clause models. The tables cover both sides at the levels this machine can run.
TEST(IntraClauseModel, BothSidesFollowTheStandard) {
  h264_rng rng(h264_agree_seed() + 1000);
  std::vector<std::pair<h264_side, h264_intra_pred_table>> tables;
  for (h264_side side : {h264_side::encoder, h264_side::decoder})
    for (const h264_agree_level& level : h264_agree_levels())
      if (h264_agree_machine_has(level)) h264_intra_pred_init(&tables.emplace_back(side, h264_intra_pred_table{}).second,
                                                              side, h264_agree_flags(level));
  // Wider than the 16 columns the largest block writes, so the last eight columns of each row
  // reveal a kernel that writes too far right.
  constexpr ptrdiff_t kStride = 24;
  for (int i = 0; i < kClauseCases; ++i) {
    const auto& [side, table] = tables[i % tables.size()];
    const bool decoder = side == h264_side::decoder;
    // The flags are drawn without regard to whether a real picture could have that combination,
    // such as top-right without top.
    const unsigned available = static_cast<unsigned>(rng.range(0, 15));
    neighbours n;
    n.fill(rng, i);
    uint8_t got[16 * kStride], expected[16 * kStride];
    // Both buffers start with the same random bytes and are later compared whole. A stray write
    // shows up, and so does a block that should have been left alone.
    for (int k = 0; k < 16 * kStride; ++k) got[k] = expected[k] = rng.byte();
    switch (i % 4) {
      case 3: {
        // The SADs and predictions of all nine modes from the substituted neighbours (modes 0
        // and 1 too).
        const clause_4x4 model(n, available, true);
        uint8_t source[4 * kStride];
        for (uint8_t& s : source) s = rng.byte();
        int sads[9];
        uint8_t predictions[9][16];
        table.intra_4x4_sads(n.top(), n.left, available, source, kStride, sads, predictions);
        for (int mode = 0; mode < 9; ++mode) {
          int sad = 0;
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
              // The predictions are compared before the SAD, so a wrong sample is reported with
              // its position instead of only as a wrong sum. They are packed four to a row, unlike
              // the source, which uses kStride.
              const int predicted = model.predict(mode, x, y, available);
              ASSERT_EQ(predicted, predictions[mode][y * 4 + x])
                  << "4x4 prediction mode " << mode << " (" << x << ", " << y << ") available " << available
                  << ", " << h264_agree_rerun_hint();
              sad += std::abs(predicted - source[y * kStride + x]);
            }
          ASSERT_EQ(sad, sads[mode]) << "4x4 SAD mode " << mode << " available " << available << ", "
                                     << h264_agree_rerun_hint();
        }
        break;
      }
      case 0: {
        // Mode 9 does not exist. Both sides must return 1 for it and write nothing, which is why
        // `expected` keeps its random fill.
        const int mode = rng.range(0, 9);
        const int result = table.intra_4x4(n.top(), n.left, available, got, mode);
        int expected_result = 1;
        if (mode <= 8) {
          // Substitution starts at mode 3 here. Modes 0 and 1 are expected to copy the samples in
          // memory even if flagged as missing, unlike in the SAD kernel above.
          const clause_4x4 model(n, available, mode >= 3);
          // The kernel takes no stride argument, so the model places its rows at
          // h264_intra_4x4_stride and not at kStride.
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
              expected[y * h264_intra_4x4_stride + x] = static_cast<uint8_t>(model.predict(mode, x, y, available));
          // Only the decoder reports missing neighbours; the encoder returns 0 for the same input.
          // The prediction must match in either case, so a result of 1 does not end the check.
          expected_result = decoder && (available & kNeeds4x4[mode]) != kNeeds4x4[mode] ? 1 : 0;
        }
        ASSERT_EQ(expected_result, result) << "4x4 mode " << mode << " available " << available;
        ASSERT_EQ(0, std::memcmp(expected, got, sizeof got))
            << "4x4 mode " << mode << " available " << available << ", " << h264_agree_rerun_hint();
        break;
      }
      case 1: {
        // Modes 4 and 5 are drawn to check that anything above 3 behaves as plane. Unlike mode 9
        // of the 4x4 kernel, they are not an error in themselves: the result depends only on the
        // plane's neighbours.
        const int mode = rng.range(0, 5);
        const int result = table.intra_16x16(n.top(), n.left, available, got, kStride, mode);
        clause_16x16(n, available, mode, expected, kStride);
        const unsigned needs = kNeeds16x16[std::min(mode, 3)];
        ASSERT_EQ(decoder && (available & needs) != needs ? 1 : 0, result) << "16x16 mode " << mode;
        ASSERT_EQ(0, std::memcmp(expected, got, sizeof got))
            << "16x16 mode " << mode << " available " << available << ", " << h264_agree_rerun_hint();
        break;
      }
      default: {
        const int mode = rng.range(0, 4);
        // Cb and Cr get separate neighbours, so swapping the two planes would show. They share the
        // flags and lie side by side in one buffer, Cr starting at column 8. Mode 4 must leave
        // both unwritten.
        neighbours cr;
        cr.fill(rng, i + 1);
        h264_intra_chroma(&table, mode, n.top(), n.left, cr.top(), cr.left, available, got, got + 8, kStride);
        clause_chroma(n, available, mode, expected, kStride);
        clause_chroma(cr, available, mode, expected + 8, kStride);
        ASSERT_EQ(0, std::memcmp(expected, got, sizeof got))
            << "chroma mode " << mode << " available " << available << ", " << h264_agree_rerun_hint();
      }
    }
  }
}

// ---- Agreement between levels ----

class IntraAgreement : public h264_agree_pair_test {};

// Initialises a table for each level of the pair and compares function pointers slot by slot. An
// equal pointer means the same body, so only differing slots are run, on equal inputs.
TEST_P(IntraAgreement, ChangedSlotsAgreeWithTheLevelBelow) {
  const h264_agree_level &lower = lower_level(), &upper = upper_level();
  h264_rng rng(h264_agree_seed() + GetParam());
  int changed = 0;
  for (h264_side side : {h264_side::encoder, h264_side::decoder}) {
    h264_intra_pred_table low, high;
    h264_intra_pred_init(&low, side, h264_agree_flags(lower));
    h264_intra_pred_init(&high, side, h264_agree_flags(upper));
    const bool changed_4x4 = low.intra_4x4 != high.intra_4x4, changed_16x16 = low.intra_16x16 != high.intra_16x16;
    const bool changed_dc = low.chroma_dc != high.chroma_dc, changed_plane = low.chroma_plane != high.chroma_plane;
    const bool changed_sads = low.intra_4x4_sads != high.intra_4x4_sads;
    const bool changed_analysis = low.intra_16x16_analysis != high.intra_16x16_analysis;
    changed += changed_4x4 + changed_16x16 + changed_dc + changed_plane + changed_sads + changed_analysis;
    // The condition ends the loop at once for a side where no slot differs.
    for (int i = 0; i < 20000 && (changed_4x4 || changed_16x16 || changed_dc || changed_plane || changed_sads ||
                                  changed_analysis);
         ++i) {
      neighbours n;
      n.fill(rng, i);
      const unsigned available = static_cast<unsigned>(rng.range(0, 15));
      h264_guarded_plane a(16, 16, 8);
      a.fill(rng, h264_agree_fill_of(i));
      // Copied after the fill, so both planes start identical and the storage comparison at the
      // end of the case sees only what the kernels did.
      h264_guarded_plane b = a;
      const int mode = rng.range(0, 9);
      if (changed_4x4) {
        ASSERT_EQ(low.intra_4x4(n.top(), n.left, available, a.at(0, 0), mode),
                  high.intra_4x4(n.top(), n.left, available, b.at(0, 0), mode));
      }
      if (changed_16x16) {
        ASSERT_EQ(low.intra_16x16(n.top(), n.left, available, a.at(0, 0), a.stride, mode),
                  high.intra_16x16(n.top(), n.left, available, b.at(0, 0), b.stride, mode));
      }
      if (changed_dc) {
        low.chroma_dc(n.top(), n.left, available, a.at(0, 0), a.stride);
        high.chroma_dc(n.top(), n.left, available, b.at(0, 0), b.stride);
      }
      if (changed_plane) {
        low.chroma_plane(n.top(), n.left, available, a.at(8, 8), a.stride);
        high.chroma_plane(n.top(), n.left, available, b.at(8, 8), b.stride);
      }
      if (changed_sads) {
        // The source from the plane's own fill (random, extreme or smooth by case), every SAD
        // compared: a wrong lane or pick shows in its mode.
        int expected[9], got[9];
        uint8_t expected_predictions[9][16], got_predictions[9][16];
        // Both bodies read their source from `a`, so their SADs are comparable whatever has been
        // written to `b`.
        low.intra_4x4_sads(n.top(), n.left, available, a.at(4, 4), a.stride, expected, expected_predictions);
        high.intra_4x4_sads(n.top(), n.left, available, a.at(4, 4), a.stride, got, got_predictions);
        ASSERT_TRUE(std::equal(expected, expected + 9, got))
            << upper.name << " 4x4 SADs available " << available << ", " << h264_agree_rerun_hint();
        ASSERT_EQ(0, std::memcmp(expected_predictions, got_predictions, sizeof got_predictions))
            << upper.name << " 4x4 predictions available " << available << ", " << h264_agree_rerun_hint();
      }
      if (changed_analysis) {
        // The left column read in place: the plane's column left of the block (its guard),
        // set to the case's left samples; the source is the plane's own fill, and extreme
        // cases set it against the neighbours so that a wrong lane shows in the SADs.
        h264_guarded_plane picture = a;
        // `picture` is a copy because writing the left column into `a` itself would make it differ
        // from `b` in the final comparison.
        for (int y = 0; y < 16; ++y) picture.at(-1, y)[0] = n.left[y];
        // Each column gets the extreme opposite to its top sample, so every pixel is at least 128
        // away from its vertical prediction: 127 is set against 255, and 128 against 0.
        if (h264_agree_fill_of(i) == h264_agree_fill::extreme)
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) picture.at(x, y)[0] = n.top()[x] < 128 ? 255 : 0;
        // Starting both at -1 makes a body fail if it leaves the mode unset while the other one
        // sets it.
        int expected_mode = -1, got_mode = -1;
        const int expected = low.intra_16x16_analysis(n.top(), picture.at(-1, 0), picture.stride, available,
                                                      picture.at(0, 0), picture.stride, &expected_mode);
        const int got = high.intra_16x16_analysis(n.top(), picture.at(-1, 0), picture.stride, available,
                                                  picture.at(0, 0), picture.stride, &got_mode);
        ASSERT_EQ(expected, got) << upper.name << " 16x16 analysis available " << available << ", "
                                 << h264_agree_rerun_hint();
        ASSERT_EQ(expected_mode, got_mode) << upper.name << " 16x16 analysis available " << available << ", "
                                           << h264_agree_rerun_hint();
      }
      // Compares the whole storage with its guard, so writes outside the block count as
      // differences too.
      ASSERT_EQ(a.storage, b.storage) << upper.name << " mode " << mode << " available " << available << ", "
                                      << h264_agree_rerun_hint();
    }
  }
  // Reported as skipped, so that a pair with nothing to compare does not look like a passed check.
  if (changed == 0) GTEST_SKIP() << "no " << upper.name << " bodies in this family";
}

H264_AGREE_INSTANTIATE(IntraAgreement);

// ---- Edge cases ----

class IntraEdges : public ::testing::Test {
 protected:
  // Both tables use this machine's full CPU flags, so the edge cases run on the bodies that would
  // be chosen here, not on each level.
  void SetUp() override {
    h264_intra_pred_init(&encoder, h264_side::encoder, platform_cpu_flags());
    h264_intra_pred_init(&decoder, h264_side::decoder, platform_cpu_flags());
  }
  h264_intra_pred_table encoder, decoder;
  uint8_t out[16 * 16];
};

TEST_F(IntraEdges, Dc4x4WithoutNeighboursAndWithTheLeftOnly) {
  neighbours n;
  // The top row holds 7 although it is never flagged. If the left-only case used it, the result
  // would be (28 + 101 + 4) >> 3 = 16 instead of (101 + 2) >> 2 = 25.
  std::fill(std::begin(n.top_storage), std::end(n.top_storage), 7);
  const uint8_t left[4] = {10, 20, 30, 41};
  std::copy(left, left + 4, n.left);
  EXPECT_EQ(0, decoder.intra_4x4(n.top(), n.left, 0, out, 2));
  EXPECT_EQ(128, out[0]);
  EXPECT_EQ(128, out[3 * 16 + 3]);
  EXPECT_EQ(0, decoder.intra_4x4(n.top(), n.left, h264_intra_left, out, 2));
  EXPECT_EQ((101 + 2) >> 2, out[16 + 1]);
}

TEST_F(IntraEdges, MissingTopRightRepeatsTheLastTopSample) {
  neighbours n;
  for (int x = -1; x < 16; ++x) n.top_storage[x + 1] = static_cast<uint8_t>(50 + 10 * x);
  for (int mode : {3, 7}) {
    uint8_t with_copies[16 * 4];
    neighbours copies = n;
    // top[3] is 80 and the real samples after it are 90 to 120. Here they are overwritten with 80,
    // so this block, predicted with all flags set, is what the call without top-right must
    // produce.
    for (int x = 4; x < 8; ++x) copies.top_storage[x + 1] = n.top()[3];
    encoder.intra_4x4(copies.top(), copies.left, 15, with_copies, mode);
    EXPECT_EQ(0, encoder.intra_4x4(n.top(), n.left, 15 & ~h264_intra_top_right, out, mode));
    // Only the four columns of the block are compared, because the rest of both buffers was never
    // initialised.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(0, std::memcmp(out + 16 * y, with_copies + 16 * y, 4)) << "mode " << mode;
  }
}

TEST_F(IntraEdges, DecoderReportsMissingNeighboursButStillPredicts) {
  neighbours n;
  for (int x = -1; x < 16; ++x) n.top_storage[x + 1] = 200;
  std::fill(n.left, n.left + 16, 100);
  // Mode 3 or 7 at the top of a slice: the top row is missing.
  EXPECT_EQ(1, decoder.intra_4x4(n.top(), n.left, h264_intra_left, out, 3));
  EXPECT_EQ(1, decoder.intra_4x4(n.top(), n.left, h264_intra_left, out, 7));
  // The same call returned 1 from the decoder: the encoder does not report the missing top row.
  EXPECT_EQ(0, encoder.intra_4x4(n.top(), n.left, h264_intra_left, out, 7));
  // Mode 4 without the top-left: written with 128 there, and reported.
  std::fill(out, out + 64, 0);
  EXPECT_EQ(1, decoder.intra_4x4(n.top(), n.left, h264_intra_top | h264_intra_left, out, 4));
  // This is 558 >> 2 = 139. Had the unflagged corner of 200 been read, the result would be 702 >>
  // 2 = 175.
  EXPECT_EQ((200 + 2 * 128 + 100 + 2) >> 2, out[0]);
  // All neighbours are present, so the 1 can only come from the mode being out of range. The 16x16
  // call below differs: mode 7 counts as plane there and fails for want of the top-left.
  EXPECT_EQ(1, decoder.intra_4x4(n.top(), n.left, 15, out, 9));
  EXPECT_EQ(1, encoder.intra_4x4(n.top(), n.left, 15, out, 9));
  EXPECT_EQ(1, decoder.intra_16x16(n.top(), n.left, h264_intra_top | h264_intra_left, out, 16, 7));
}

TEST_F(IntraEdges, PlaneRampContinuesInsideTheBlock) {
  neighbours n;
  // The corner is 9, so corner, row and column form one even ramp. Both gradients are then 408,
  // giving slopes of (5 * 408 + 32) >> 6 = 32, and a is 16 * (25 + 25) = 800. The first sample is
  // (800 - 224 - 224 + 16) >> 5 = 11, and each step right or down adds 1.
  for (int x = -1; x < 16; ++x) n.top_storage[x + 1] = static_cast<uint8_t>(x + 10);
  for (int y = 0; y < 16; ++y) n.left[y] = static_cast<uint8_t>(y + 10);
  EXPECT_EQ(0, decoder.intra_16x16(n.top(), n.left, 15, out, 16, 3));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(x + y + 11, out[y * 16 + x]) << x << ", " << y;
  // The encoder's plane writes nothing without all neighbours.
  std::fill(out, out + 256, 3);
  encoder.intra_16x16(n.top(), n.left, h264_intra_top | h264_intra_left, out, 16, 3);
  EXPECT_TRUE(std::all_of(out, out + 256, [](uint8_t v) { return v == 3; }));
}

TEST_F(IntraEdges, ChromaDcWithTheTopOnlyAndVerticalWithoutIt) {
  neighbours cb{}, cr{};
  // The left columns stay zero from the initialiser, so using them despite their missing flag
  // would pull the averages away from 40 and 80.
  for (int x = 0; x < 8; ++x) cb.top_storage[x + 1] = cr.top_storage[x + 1] = static_cast<uint8_t>(x < 4 ? 40 : 80);
  uint8_t chroma[8 * 16];
  h264_intra_chroma(&decoder, 0, cb.top(), cb.left, cr.top(), cr.left, h264_intra_top, chroma, chroma + 8, 16);
  EXPECT_EQ(40, chroma[0]);
  EXPECT_EQ(80, chroma[4]);
  EXPECT_EQ(40, chroma[5 * 16 + 1]);  // block (0, 1) takes the value above it
  EXPECT_EQ(80, chroma[5 * 16 + 5]);  // and block (1, 1)
  std::fill(chroma, chroma + sizeof chroma, 9);
  // Vertical prediction has no top row here, so both planes must keep the 9 they were filled with.
  h264_intra_chroma(&decoder, 2, cb.top(), cb.left, cr.top(), cr.left, h264_intra_left, chroma, chroma + 8, 16);
  EXPECT_TRUE(std::all_of(chroma, chroma + sizeof chroma, [](uint8_t v) { return v == 9; }));
}

}  // namespace
