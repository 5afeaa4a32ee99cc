// The transform family: every SIMD body against the body one level below (only the slots that
// changed) over random, extreme and realistic inputs; the reference bodies against the
// standard's formulas written out here; and the edge cases of the residual path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/base/h264_enc_tables.h"
#include "platform/cpu.h"
#include "tests/support/h264_agree.h"
#include "video/h264/h264_enc_quant.h"
#include "video/h264/h264_transform.h"

namespace {

constexpr int kGuardValues = 16;        // guard coefficients on each side of a block run
// An unusual pattern, 23130 in decimal, that also fills the block area of a fresh run. A slot that
// only one of two bodies writes therefore shows up as a difference when the storages are compared.
constexpr int16_t kGuardValue = 0x5A5A;
// Sixteen 4x4 blocks make up one 16x16 luma area. The DC buffers of the forward transform check
// are sized from this value plus two guards, so the block counts drawn there must not exceed it.
constexpr int kMaxBlocks = 16;

// A run of coefficient blocks with guards on both sides.
struct coefficient_run {
  std::vector<int16_t> storage;
  // With 16 values to a block, a run of 2 blocks holds 2 * 16 + 2 * 16 = 64 values, and data()
  // starts at index 16. data() is worked out from the vector on each call, so a copied run points
  // into its own storage.
  explicit coefficient_run(int blocks) : storage(blocks * h264_block_values + 2 * kGuardValues, kGuardValue) {}
  int16_t* data() { return storage.data() + kGuardValues; }
  // Catches writes that reach up to 16 values before or after the blocks. Anything further out
  // lies outside the vector and is not seen here.
  bool guards_intact() const {
    return std::all_of(storage.begin(), storage.begin() + kGuardValues, [](int16_t v) { return v == kGuardValue; }) &&
           std::all_of(storage.end() - kGuardValues, storage.end(), [](int16_t v) { return v == kGuardValue; });
  }
};

// Quantisation parameters the encoder uses at `qp` (intra rounding).
struct quantiser {
  // mf and scale are borrowed pointers into tables that live for the whole program, so a quantiser
  // can be copied and returned freely.
  const uint16_t* mf;
  const int16_t* scale;
  int shift;
  uint32_t offset;
  int dequant_shift;
};
// Splits qp into a table row, qp % 6, and a power of two, qp / 6. For qp 28 that gives row 4,
// shift 19, offset 524288 / 3 = 174762 and a dequantiser shift of 4.
quantiser quantiser_at(int qp) {
  // Narrowed once to the 16-bit type that the dequantisers take. It has to be static because the
  // returned scale pointer refers to it after the function has ended.
  static std::array<std::array<int16_t, 16>, 6> scales = [] {
    std::array<std::array<int16_t, 16>, 6> out{};
    for (int row = 0; row < 6; ++row)
      for (int i = 0; i < 16; ++i) out[row][i] = static_cast<int16_t>(h264_enc_default_table.dequant[row][i]);
    return out;
  }();
  const int shift = qp / 6 + 15;
  return {h264_enc_default_table.quant[qp % 6], scales[qp % 6].data(), shift, (1u << shift) / 3, qp / 6};
}

// Coefficients for a case: full-range random, extreme (+-32767, -32768, 0), realistic (the
// dequantised levels of a residual's forward transform and quantisation at a random QP), or
// small values with a few lanes of random blocks at the edge of signed 14 bits, where the inverse
// transform's SIMD body leaves its 16-bit row pass for the saturating one (one such lane in
// either block of a pair must send both there).
void fill_coefficients(h264_rng& rng, int case_index, int16_t* out, int blocks) {
  // The case number picks the kind of content and the generator the values. Callers that use other
  // remainders of the case number, such as 3 or 5, still meet the four kinds, since those numbers
  // share no factor with 4.
  const int values = blocks * h264_block_values;
  switch (case_index % 4) {
    case 3: {
      constexpr int16_t kEdges[] = {8191, 8192, -8192, -8193, 16384, -16385, 32767, -32768};
      // The right shift only shrinks a value, so these stay within -8192 to 8191, the range of
      // signed 14 bits. Only the edge lanes written next can leave it.
      for (int i = 0; i < values; ++i) out[i] = static_cast<int16_t>(rng.range(-8192, 8191) >> rng.range(0, 3));
      // Writes none, one or two edge values, and two draws may hit the same lane. 8191 and -8192
      // are the last values inside 14 bits, while 8192 and -8193 are the first outside.
      for (int lanes = rng.range(0, 2); lanes > 0; --lanes) out[rng.range(0, values - 1)] = kEdges[rng.range(0, 7)];
      break;
    }
    case 0:
      for (int i = 0; i < values; ++i) out[i] = static_cast<int16_t>(rng.next());
      break;
    case 1: {
      constexpr int16_t kExtremes[] = {32767, -32767, -32768, 0, 1, -1};
      for (int i = 0; i < values; ++i) out[i] = kExtremes[rng.range(0, 5)];
      break;
    }
    default: {
      // Works in place: residuals become levels, then dequantised coefficients. Packing must be
      // off, because it would close up the slots of zero blocks and the dequantiser, which runs
      // over the full block count, would no longer find each block in its own place.
      const quantiser q = quantiser_at(rng.range(0, 51));
      for (int i = 0; i < values; ++i) out[i] = static_cast<int16_t>(rng.range(-255, 255) >> rng.range(0, 7));
      h264_fwd_transform_quant_ref(out, q.mf, nullptr, q.offset, q.shift, blocks, h264_pack::no);
      h264_dequant_ref(out, out, q.scale, q.dequant_shift, blocks);
    }
  }
}

// One slot under test: how to run it on both tables and compare.
struct slot_check {
  // `changed` is worked out when the entry is built, so both tables must be initialised before
  // that. The closure may hold references to the tables, which then have to outlive the entry.
  std::string name;
  bool changed;
  std::function<void(h264_rng&, int case_index)> compare;  // asserts through gtest
};

using enc_table = h264_enc_transform_table;

// Compares two bodies of an in-place block transform on the same coefficients.
template <typename Fn>
void compare_blocks(Fn* low, Fn* high, h264_rng& rng, int case_index) {
  // The input is drawn once and copied before either body runs, since both work in place. The
  // comparison covers the guards as well, so once the storages are equal, intact guards in b prove
  // those of a too.
  const int blocks = rng.range(1, kMaxBlocks);
  coefficient_run a(blocks), b(blocks);
  fill_coefficients(rng, case_index, a.data(), blocks);
  b.storage = a.storage;
  low(a.data(), blocks);
  high(b.data(), blocks);
  ASSERT_EQ(a.storage, b.storage) << blocks << " blocks, case " << case_index << ", " << h264_agree_rerun_hint();
  ASSERT_TRUE(b.guards_intact()) << blocks << " blocks";
}

// Sample planes for the residual kernels: an n x n area inside guards.
struct residual_planes {
  // Source and prediction have the same size and margin, so their storages match index for index.
  // The extreme fill below relies on that, and so do the checks that copy one plane's storage over
  // the other's.
  h264_guarded_plane source, prediction;
  residual_planes(int n, h264_rng& rng, int case_index) : source(n, n, 8), prediction(n, n, 8) {
    const h264_agree_fill fill = h264_agree_fill_of(case_index);
    source.fill(rng, fill);
    prediction.fill(rng, fill);
    // The difference becomes 255 - 2p for a prediction p, which is 255 at p = 0 and -255 at p =
    // 255. The loop covers the guards too, so guard checks must compare with the source plane and
    // not with a fixed value.
    if (fill == h264_agree_fill::extreme)
      for (size_t i = 0; i < source.storage.size(); ++i)
        source.storage[i] = static_cast<uint8_t>(255 - prediction.storage[i]);
  }
};

// The chroma quantiser of a case at a random QPc, intra or inter rounding, and a threshold that
// sometimes leaves a plane out.
struct chroma_case {
  // Callers adjust this in place afterwards: threshold, multipliers, DC quantiser and last the
  // prepared tables.
  h264_chroma_quant quant;
};
chroma_case chroma_case_of(h264_rng& rng, int case_index) {
  // 39 is the highest chroma QP for 8-bit video. The shift therefore runs from 15 to 21, and the
  // offset is a third or a sixth of 2^shift.
  const int qc = rng.range(0, 39);
  const int qbits = 15 + qc / 6;
  const uint32_t offset = (1u << qbits) / (rng.chance(50) ? 3u : 6u);
  // 64 * 255 = 16320 is the largest SAD an 8x8 plane can have, so every fourth case draws from the
  // full range. The others stay at 200 or below, where planes with small differences fall on
  // either side.
  const int threshold = case_index % 4 == 0 ? rng.range(0, 64 * 255) : rng.range(0, 200);
  // The DC quantiser reuses the multiplier of position 0 with one more bit of shift. The offset
  // doubles with it, so the rounding share stays the same: at qc 12 an offset of 43690 against
  // 2^17 becomes 87380 against 2^18. DC levels are capped at 2048.
  return {{h264_enc_default_table.quant[qc % 6], offset, qbits, h264_enc_default_table.quant[qc % 6][0], 2 * offset,
           qbits + 1, 2048, threshold}};
}

// Every fifth chroma and luma case: the source of the `size` x `size` area is the prediction but
// for a few spikes (up to `most`), and no plane or block is left out by its SAD, so that the
// largest coefficients often lie at or just below the smallest magnitude that quantises to a
// non-zero level, where an all-zero test that is off by one shows, and a single level may sit in
// any lane.
void make_sparse(residual_planes* planes, int size, int most, int* threshold, h264_rng& rng) {
  // Starting from an exact copy makes each difference zero, guards included. The spikes then set
  // single differences, and the clamp keeps the sample in 8 bits. A spike may be 0 or land on an
  // earlier one, so fewer can remain than were drawn.
  planes->source.storage = planes->prediction.storage;
  for (int spikes = rng.range(1, most); spikes > 0; --spikes) {
    uint8_t* sample = planes->source.at(rng.range(0, size - 1), rng.range(0, size - 1));
    *sample = static_cast<uint8_t>(std::clamp(*sample + (rng.range(-255, 255) >> rng.range(0, 5)), 0, 255));
  }
  *threshold = 0;
}

// Every third case of the agreement checks quantises with arbitrary multipliers, a rounding
// offset that may wrap the 32-bit sum and shifts from 0 (where the level needs its explicit cap
// at 32767) to past 31, so that every lane of the quantiser meets values the encoder's own
// tables never give. `mf` receives the multipliers.
void widen_quantiser(h264_rng& rng, int case_index, uint16_t* mf, const uint16_t** mf_slot, uint32_t* offset,
                     int* shift) {
  // Leaves the arguments alone in the other cases, and then `mf` stays unwritten and nothing
  // points at it. When it acts, the quantiser keeps a pointer to the caller's array, which must
  // live until both bodies have run.
  if (case_index % 3 != 2) return;
  for (int k = 0; k < 16; ++k) mf[k] = static_cast<uint16_t>(rng.next());
  *mf_slot = mf;
  *offset = rng.chance(50) ? static_cast<uint32_t>(rng.next()) : static_cast<uint32_t>(rng.range(0, 1 << 16));
  *shift = rng.chance(30) ? 0 : rng.range(0, 40);
}

// Every sixth chroma case from the second on: a DC quantiser other than the encoder's, mostly
// one whose levels fit 16-bit lanes (up to the largest multiplier and level they allow, and caps
// that bind, do not or are negative), else any.
void widen_dc_quantiser(h264_rng& rng, int case_index, h264_chroma_quant* quant) {
  // Such cases leave 1 when divided by 3, while widen_quantiser acts on remainder 2. The AC and DC
  // quantisers are therefore never widened in the same case.
  if (case_index % 6 != 1) return;
  constexpr int caps[] = {-1, 0, 1, 2048, 32767, 40000};
  quant->dc_max = rng.chance(50) ? caps[rng.range(0, 5)] : rng.range(0, 4096);
  if (rng.chance(75)) {
    // A DC sum is at most 64 * 255 = 16320 in magnitude. With the largest multiplier, the smallest
    // shift and the largest offset this gives (16320 * 65535 + 65535) >> 16 = 16320, which fits a
    // signed 16-bit lane.
    quant->dc_shift = rng.range(16, 31);
    quant->dc_mf = static_cast<uint32_t>(rng.chance(30) ? 65535 : rng.range(0, 65535));
    // Keeping the offset below 2^dc_shift means that a DC of zero gives level 0.
    quant->dc_offset = static_cast<uint32_t>(rng.next()) % (uint32_t{1} << quant->dc_shift);
  } else {
    // Here the multiplier may need all 32 bits and the shift may go past 31, so products outgrow
    // 32-bit lanes and the offset alone may give a level.
    quant->dc_shift = rng.range(0, 40);
    quant->dc_mf = static_cast<uint32_t>(rng.next()) >> rng.range(0, 24);
    quant->dc_offset = static_cast<uint32_t>(rng.next()) >> rng.range(0, 31);
  }
}

// Outputs of the chroma kernel, filled with a guard value first so that every slot it must
// write is seen written. The scan-order and raster levels count only for the blocks with
// levels: the others may be left unwritten.
bool same_levels_where_counted(const int16_t (*a)[16], const int16_t (*b)[16], const uint8_t* totals, int blocks) {
  // Only the first output's totals are consulted. Callers must have found the totals of both
  // outputs equal beforehand, which same_as does by comparing them first.
  for (int k = 0; k < blocks; ++k)
    if (totals[k] != 0 && std::memcmp(a[k], b[k], sizeof a[k]) != 0) return false;
  // Blocks with a total of 0 are passed over, so differing leftovers in them do not count as a
  // disagreement.
  return true;
}

struct chroma_outputs {
  int16_t dc[2][4];
  int16_t scan[2][4][16];
  int16_t raster[2][4][16];
  uint8_t totals[2][4];
  // This view refers to the arrays of this very object. A copied chroma_outputs would still direct
  // a kernel to the arrays of the original, so each output is built in place and handed over by
  // address.
  h264_chroma_levels levels{dc, scan, raster, totals};
  chroma_outputs() {
    std::fill(&dc[0][0], &dc[0][0] + 8, kGuardValue);
    std::fill(&scan[0][0][0], &scan[0][0][0] + 128, kGuardValue);
    std::fill(&raster[0][0][0], &raster[0][0][0] + 128, kGuardValue);
    // 0xA5 is 165, above the 16 levels a block can hold. A total that one body leaves unwritten
    // cannot pass for a real count in the other.
    std::fill(&totals[0][0], &totals[0][0] + 8, uint8_t{0xA5});
  }
  // DC levels and totals must match in full, also for planes that were left out. In the calls
  // below, blocks 0 to 3 belong to the first plane and 4 to 7 to the second.
  bool same_as(const chroma_outputs& o) const {
    return std::memcmp(dc, o.dc, sizeof dc) == 0 && std::memcmp(totals, o.totals, sizeof totals) == 0 &&
           same_levels_where_counted(scan[0], o.scan[0], totals[0], 8) &&
           same_levels_where_counted(raster[0], o.raster[0], totals[0], 8);
  }
};

// The inter luma quantiser of a case at a random QP, intra or inter rounding, and a block
// threshold that leaves some blocks out (sometimes none, sometimes all).
h264_luma_quant luma_case_of(h264_rng& rng, int case_index) {
  // The shift runs from 15 at QP 0 to 23 at QP 51. The offset is drawn apart from the QP, so both
  // roundings can meet any of the 52 QPs.
  const int qp = rng.range(0, 51);
  const int qbits = 15 + qp / 6;
  const uint32_t offset = (1u << qbits) / (rng.chance(50) ? 3u : 6u);
  // A block is kept when its SAD is greater than the threshold. -1 therefore keeps even a block
  // without differences, while 16 * 255 = 4080, the largest SAD of a 4x4 block, keeps none.
  const int threshold = case_index % 5 == 0 ? rng.range(-1, 16 * 255) : rng.range(0, 300);
  return {h264_enc_default_table.quant[qp % 6], offset, qbits, threshold};
}

// The luma counterpart of chroma_outputs: 16 blocks, no separate DC levels, and the same rule that
// `levels` refers to this object's own arrays.
struct luma_outputs {
  int16_t scan[16][16];
  int16_t raster[16][16];
  uint8_t totals[16];
  h264_luma_levels levels{scan, raster, totals};
  luma_outputs() {
    std::fill(&scan[0][0], &scan[0][0] + 256, kGuardValue);
    std::fill(&raster[0][0], &raster[0][0] + 256, kGuardValue);
    std::fill(totals, totals + 16, uint8_t{0xA5});
  }
  bool same_as(const luma_outputs& o) const {
    return std::memcmp(totals, o.totals, sizeof totals) == 0 && same_levels_where_counted(scan, o.scan, totals, 16) &&
           same_levels_where_counted(raster, o.raster, totals, 16);
  }
};

// The closures reach the tables through `low` and `high`, so the caller's tables, not just the
// returned vector, must stay alive until the last check has run.
std::vector<slot_check> transform_checks(const h264_transform_common& low, const h264_transform_common& high) {
  std::vector<slot_check> checks;
  checks.push_back({"itrans_4x4", low.itrans_4x4 != high.itrans_4x4,
                    [&](h264_rng& rng, int i) { compare_blocks(low.itrans_4x4, high.itrans_4x4, rng, i); }});
  checks.push_back({"itrans_dc", low.itrans_dc != high.itrans_dc,
                    [&](h264_rng& rng, int i) { compare_blocks(low.itrans_dc, high.itrans_dc, rng, i); }});
  checks.push_back({"hadamard_4x4", low.hadamard_4x4 != high.hadamard_4x4,
                    [&](h264_rng& rng, int i) { compare_blocks(low.hadamard_4x4, high.hadamard_4x4, rng, i); }});
  struct add_slot {
    const char* name;
    h264_add_residual_fn* low;
    h264_add_residual_fn* high;
    int n;
  };
  // The entries of this list end with the loop, so each closure takes its own copy of `s`. The
  // slots further down that share one loop body do the same.
  for (const add_slot& s : {add_slot{"add_residual_4x4", low.add_residual_4x4, high.add_residual_4x4, 4},
                            add_slot{"add_residual_8x8", low.add_residual_8x8, high.add_residual_8x8, 8},
                            add_slot{"add_residual_16x16", low.add_residual_16x16, high.add_residual_16x16, 16}})
    checks.push_back({s.name, s.low != s.high, [s](h264_rng& rng, int i) {
                        // A width of 4, 8 or 16 samples gives 1, 4 or 16 blocks of coefficients.
                        const int blocks = (s.n / 4) * (s.n / 4);
                        coefficient_run residual(blocks);
                        fill_coefficients(rng, i, residual.data(), blocks);
                        residual_planes planes(s.n, rng, i);
                        // Both outputs start as the same copy of the source plane. A sample that
                        // only one body writes differs afterwards, and the guards still hold the
                        // source's values to compare with.
                        h264_guarded_plane out_low = planes.source, out_high = planes.source;
                        s.low(planes.prediction.at(0, 0), planes.prediction.stride, residual.data(), out_low.at(0, 0),
                              out_low.stride);
                        s.high(planes.prediction.at(0, 0), planes.prediction.stride, residual.data(),
                               out_high.at(0, 0), out_high.stride);
                        ASSERT_EQ(out_low.storage, out_high.storage) << "case " << i << ", " << h264_agree_rerun_hint();
                        // Looking at one output is enough, because the line before proved both
                        // storages equal, guards included.
                        ASSERT_EQ(out_low.guard_damage(planes.source), "");
                      }});
  return checks;
}

std::vector<slot_check> encoder_checks(const enc_table& low, const enc_table& high) {
  std::vector<slot_check> checks = transform_checks(low.common, high.common);
  checks.push_back({"dequant", low.dequant != high.dequant, [&](h264_rng& rng, int i) {
                      const int blocks = rng.range(1, kMaxBlocks);
                      coefficient_run levels(blocks), a(blocks), b(blocks);
                      fill_coefficients(rng, i, levels.data(), blocks);
                      int16_t scale[16];
                      // The odd cases take any 16-bit scale, negative ones included, so that
                      // products overflow their lanes. The even ones stay between 10 and 29, the
                      // span of the standard's 4x4 level scales.
                      for (int16_t& s : scale) s = i % 2 ? static_cast<int16_t>(rng.next()) : rng.range(10, 29);
                      // Every fifth case may leave the range of a 16-bit lane shift. For such
                      // counts the reference gives zeros, as DequantisationLaneRules checks for
                      // 16, 31, 32, 40 and -1, and the higher body has to follow.
                      const int shift = i % 5 == 0 ? rng.range(-3, 40) : rng.range(0, 8);
                      low.dequant(levels.data(), a.data(), scale, shift, blocks);
                      high.dequant(levels.data(), b.data(), scale, shift, blocks);
                      ASSERT_EQ(a.storage, b.storage) << "shift " << shift << ", " << h264_agree_rerun_hint();
                      ASSERT_TRUE(a.guards_intact());
                    }});
  checks.push_back({"fwd_transform_quant", low.fwd_transform_quant != high.fwd_transform_quant,
                    [&](h264_rng& rng, int i) {
                      const int blocks = rng.range(1, kMaxBlocks);
                      coefficient_run a(blocks), b(blocks);
                      // Multiples of 3 leave each remainder when divided by 4 (0, 9, 6 and 3 leave
                      // 0, 1, 2 and 3), so fill_coefficients still gives its four kinds of content
                      // here.
                      if (i % 3 == 0) {
                        fill_coefficients(rng, i, a.data(), blocks);  // full range and extremes
                      } else {
                        for (int k = 0; k < blocks * 16; ++k)  // residuals of 8-bit samples
                          a.data()[k] = static_cast<int16_t>(i % 3 == 1 ? (rng.chance(50) ? 255 : -255)
                                                                        : rng.range(-255, 255) >> rng.range(0, 8));
                      }
                      b.storage = a.storage;
                      const quantiser q = quantiser_at(rng.range(0, 51));
                      uint16_t mf[16];
                      // Arbitrary multipliers come together with an arbitrary offset every seventh
                      // case, and an arbitrary shift every eleventh. From case 77 on, multiples of
                      // both numbers combine the three.
                      for (int k = 0; k < 16; ++k) mf[k] = i % 7 == 0 ? static_cast<uint16_t>(rng.next()) : q.mf[k];
                      const int shift = i % 11 == 0 ? rng.range(0, 40) : q.shift;
                      const uint32_t offset = i % 7 == 0 ? static_cast<uint32_t>(rng.next()) : q.offset;
                      const h264_pack pack = rng.chance(50) ? h264_pack::yes : h264_pack::no;
                      // One guard lies before the DC values and at least one after, since the
                      // kernel is given the address of the second entry. Without a DC output both
                      // vectors must stay as filled.
                      std::vector<int16_t> dc_a(kMaxBlocks + 2, kGuardValue), dc_b = dc_a;
                      const bool with_dc = rng.chance(50);
                      const uint32_t bits_a = low.fwd_transform_quant(a.data(), mf, with_dc ? dc_a.data() + 1 : nullptr,
                                                                      offset, shift, blocks, pack);
                      const uint32_t bits_b = high.fwd_transform_quant(
                          b.data(), mf, with_dc ? dc_b.data() + 1 : nullptr, offset, shift, blocks, pack);
                      ASSERT_EQ(bits_a, bits_b) << "case " << i << ", " << h264_agree_rerun_hint();
                      // This covers the whole run. With packing on, the two bodies must therefore
                      // also leave the same contents in the slots behind the packed blocks.
                      ASSERT_EQ(a.storage, b.storage) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_EQ(dc_a, dc_b) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_TRUE(a.guards_intact());
                      ASSERT_EQ(dc_a[0], kGuardValue);
                      // The DC values occupy entries 1 to `blocks`, so the next entry must be
                      // untouched even when fewer than 16 blocks were run.
                      ASSERT_EQ(dc_a[blocks + 1], kGuardValue);
                    }});
  checks.push_back({"residual_diff_4x4", low.residual_diff_4x4 != high.residual_diff_4x4, [&](h264_rng& rng, int i) {
                      residual_planes planes(4, rng, i);
                      coefficient_run a(1), b(1);
                      // This slot takes the prediction first and the source second. The 8x8 and
                      // 16x16 forms below take the source first, and swapping the two would flip
                      // the sign of the differences.
                      low.residual_diff_4x4(planes.prediction.at(0, 0), planes.prediction.stride, planes.source.at(0, 0),
                                            planes.source.stride, a.data());
                      high.residual_diff_4x4(planes.prediction.at(0, 0), planes.prediction.stride,
                                             planes.source.at(0, 0), planes.source.stride, b.data());
                      ASSERT_EQ(a.storage, b.storage) << h264_agree_rerun_hint();
                      ASSERT_TRUE(b.guards_intact());
                    }});
  checks.push_back({"residual_diff_8x8", low.residual_diff_8x8 != high.residual_diff_8x8, [&](h264_rng& rng, int i) {
                      residual_planes planes(8, rng, i);
                      coefficient_run a(4), b(4);
                      const int sad_a = low.residual_diff_8x8(planes.source.at(0, 0), planes.source.stride,
                                                              planes.prediction.at(0, 0), planes.prediction.stride, a.data());
                      const int sad_b = high.residual_diff_8x8(planes.source.at(0, 0), planes.source.stride,
                                                               planes.prediction.at(0, 0), planes.prediction.stride,
                                                               b.data());
                      ASSERT_EQ(sad_a, sad_b) << h264_agree_rerun_hint();
                      ASSERT_EQ(a.storage, b.storage) << h264_agree_rerun_hint();
                    }});
  checks.push_back({"residual_diff_16x16", low.residual_diff_16x16 != high.residual_diff_16x16,
                    [&](h264_rng& rng, int i) {
                      residual_planes planes(16, rng, i);
                      coefficient_run a(16), b(16);
                      // About one draw in seven uses the wide range, whose upper part lies above
                      // 4080, the largest SAD of a 4x4 block, so that nothing is kept. -1 keeps
                      // even blocks without differences.
                      const int threshold = rng.range(0, 6) == 0 ? rng.range(-1, 5000) : rng.range(0, 80);
                      // The two masks start with different values, so a body that fails to write
                      // its mask cannot agree with the other by accident.
                      uint32_t bits_a = 0xDEAD, bits_b = 0xBEEF;
                      const int kept_a =
                          low.residual_diff_16x16(planes.source.at(0, 0), planes.source.stride, planes.prediction.at(0, 0),
                                                  planes.prediction.stride, a.data(), threshold, &bits_a);
                      const int kept_b =
                          high.residual_diff_16x16(planes.source.at(0, 0), planes.source.stride,
                                                   planes.prediction.at(0, 0), planes.prediction.stride, b.data(),
                                                   threshold, &bits_b);
                      ASSERT_EQ(kept_a, kept_b) << h264_agree_rerun_hint();
                      ASSERT_EQ(bits_a, bits_b) << h264_agree_rerun_hint();
                      ASSERT_EQ(a.storage, b.storage) << h264_agree_rerun_hint();
                    }});
  checks.push_back({"chroma_residual_quant", low.chroma_residual_quant != high.chroma_residual_quant,
                    [&](h264_rng& rng, int i) {
                      // The second plane takes the fill of the next case, so the two planes of one
                      // case need not hold the same kind of content.
                      residual_planes cb(8, rng, i), cr(8, rng, i + 1);
                      chroma_case c = chroma_case_of(rng, i);
                      if (i % 5 == 4) {
                        make_sparse(&cb, 8, 3, &c.quant.threshold, rng);
                        make_sparse(&cr, 8, 3, &c.quant.threshold, rng);
                      }
                      uint16_t mf[16];
                      // Both widening steps must come before the tables are prepared, since those
                      // are computed from the quantiser as it stands at that moment.
                      widen_quantiser(rng, i, mf, &c.quant.mf, &c.quant.offset, &c.quant.shift);
                      widen_dc_quantiser(rng, i, &c.quant);
                      // Most cases give the prepared tables, as the encoder does; the others
                      // leave the body to quantise every plane and to arrange its tables.
                      h264_chroma_quant_prepared prepared;
                      // The tables are attached only when preparing them succeeded. They live in
                      // this closure, as does the quantiser that points to them, so both last
                      // through the two calls below.
                      if (i % 4 != 3 && h264_chroma_quant_prepare(c.quant, &prepared)) c.quant.prepared = &prepared;
                      chroma_outputs a, b;
                      const uint8_t* const source[2] = {cb.source.at(0, 0), cr.source.at(0, 0)};
                      const uint8_t* const prediction[2] = {cb.prediction.at(0, 0), cr.prediction.at(0, 0)};
                      // One stride serves both planes of each kind, because cb and cr are built
                      // with the same size and margin.
                      const unsigned quantised_a = low.chroma_residual_quant(source, cb.source.stride, prediction,
                                                                             cb.prediction.stride, &c.quant, &a.levels);
                      const unsigned quantised_b = high.chroma_residual_quant(
                          source, cb.source.stride, prediction, cb.prediction.stride, &c.quant, &b.levels);
                      ASSERT_EQ(quantised_a, quantised_b) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_TRUE(a.same_as(b)) << "case " << i << ", " << h264_agree_rerun_hint();
                    }});
  checks.push_back({"luma_residual_quant", low.luma_residual_quant != high.luma_residual_quant,
                    [&](h264_rng& rng, int i) {
                      residual_planes planes(16, rng, i);
                      h264_luma_quant quant = luma_case_of(rng, i);
                      // Up to six spikes over 256 samples leave most of the 16 blocks without any
                      // difference. With a threshold of 0, a block is kept as soon as its SAD is
                      // above zero.
                      if (i % 5 == 4) make_sparse(&planes, 16, 6, &quant.threshold, rng);
                      uint16_t mf[16];
                      widen_quantiser(rng, i, mf, &quant.mf, &quant.offset, &quant.shift);
                      // Most cases give the prepared tables, as the encoder does.
                      h264_quant_columns columns;
                      // Prepared from the final multipliers, offset and shift, hence after
                      // widen_quantiser. When the function reports that it cannot give columns,
                      // the body gets none.
                      if (i % 4 != 3 && h264_quant_columns_of(quant.mf, quant.offset, quant.shift, &columns))
                        quant.prepared = &columns;
                      luma_outputs a, b;
                      const uint32_t coded_a = low.luma_residual_quant(planes.source.at(0, 0), planes.source.stride,
                                                                       planes.prediction.at(0, 0),
                                                                       planes.prediction.stride, &quant, &a.levels);
                      const uint32_t coded_b = high.luma_residual_quant(planes.source.at(0, 0), planes.source.stride,
                                                                        planes.prediction.at(0, 0),
                                                                        planes.prediction.stride, &quant, &b.levels);
                      ASSERT_EQ(coded_a, coded_b) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_TRUE(a.same_as(b)) << "case " << i << ", " << h264_agree_rerun_hint();
                    }});
  checks.push_back({"code_4x4", low.code_4x4 != high.code_4x4, [&](h264_rng& rng, int i) {
                      // The encoder's quantisers at a random QP, or arbitrary multipliers, offsets,
                      // shifts and scales (the extremes reach the clamp, wrapping dequantisation and
                      // the saturating row pass of the inverse transform).
                      residual_planes planes(4, rng, i);
                      const quantiser q = quantiser_at(rng.range(0, 51));
                      uint16_t mf[16];
                      int16_t scale[16];
                      for (int k = 0; k < 16; ++k) {
                        // Multipliers and offset go wild every seventh case, the scales and the
                        // dequantiser shift every fifth and the quantiser shift every eleventh.
                        // Each stage is thus strained alone in some cases and together with others
                        // in the rest.
                        mf[k] = i % 7 == 0 ? static_cast<uint16_t>(rng.next()) : q.mf[k];
                        scale[k] = i % 5 == 0 ? static_cast<int16_t>(rng.next()) : q.scale[k];
                      }
                      const h264_block_quant quant{mf, i % 7 == 0 ? static_cast<uint32_t>(rng.next()) : q.offset,
                                                   i % 11 == 0 ? rng.range(0, 40) : q.shift, scale,
                                                   i % 5 == 0 ? rng.range(-2, 20) : q.dequant_shift};
                      // The prediction as the encoder lays it out: 16 bytes, rows 4 apart.
                      uint8_t prediction[16];
                      for (int y = 0; y < 4; ++y)
                        for (int x = 0; x < 4; ++x) prediction[4 * y + x] = *planes.prediction.at(x, y);
                      coefficient_run scan_a(1), scan_b(1);
                      // The kernel writes its reconstruction here. Both planes start as copies of
                      // the source, so unwritten samples match and stray writes into the guards
                      // are found below.
                      h264_guarded_plane out_low = planes.source, out_high = planes.source;
                      const int total_a = low.code_4x4(planes.source.at(0, 0), planes.source.stride, prediction, &quant,
                                                       scan_a.data(), out_low.at(0, 0), out_low.stride);
                      const int total_b = high.code_4x4(planes.source.at(0, 0), planes.source.stride, prediction,
                                                        &quant, scan_b.data(), out_high.at(0, 0), out_high.stride);
                      ASSERT_EQ(total_a, total_b) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_EQ(scan_a.storage, scan_b.storage) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_EQ(out_low.storage, out_high.storage) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_TRUE(scan_b.guards_intact());
                      ASSERT_EQ(out_high.guard_damage(planes.source), "");
                    }});
  checks.push_back({"intra16_quant", low.intra16_quant != high.intra16_quant, [&](h264_rng& rng, int i) {
                      residual_planes planes(16, rng, i);
                      h264_luma_quant luma = luma_case_of(rng, i);
                      uint16_t mf[16];
                      widen_quantiser(rng, i, mf, &luma.mf, &luma.offset, &luma.shift);
                      // There is no scale and no dequantiser shift for this slot, so a body must
                      // not read them. The SAD threshold that luma_case_of drew is not passed on
                      // either.
                      const h264_block_quant quant{luma.mf, luma.offset, luma.shift, nullptr, 0};
                      luma_outputs a, b;
                      // 16 DC values with one guard at each end. The vectors are compared whole,
                      // so the guards of dc_b then speak for dc_a as well.
                      std::vector<int16_t> dc_a(18, kGuardValue), dc_b = dc_a;
                      const uint32_t coded_a = low.intra16_quant(planes.source.at(0, 0), planes.source.stride,
                                                                 planes.prediction.at(0, 0), planes.prediction.stride,
                                                                 &quant, dc_a.data() + 1, &a.levels);
                      const uint32_t coded_b = high.intra16_quant(planes.source.at(0, 0), planes.source.stride,
                                                                  planes.prediction.at(0, 0), planes.prediction.stride,
                                                                  &quant, dc_b.data() + 1, &b.levels);
                      ASSERT_EQ(coded_a, coded_b) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_TRUE(a.same_as(b)) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_EQ(dc_a, dc_b) << "case " << i << ", " << h264_agree_rerun_hint();
                      ASSERT_EQ(dc_b.front(), kGuardValue);
                      ASSERT_EQ(dc_b.back(), kGuardValue);
                    }});
  struct reconstruct_slot {
    const char* name;
    h264_reconstruct_fn* low;
    h264_reconstruct_fn* high;
    int n;
  };
  for (const reconstruct_slot& s :
       {reconstruct_slot{"reconstruct_8x8", low.reconstruct_8x8, high.reconstruct_8x8, 8},
        reconstruct_slot{"reconstruct_16x16", low.reconstruct_16x16, high.reconstruct_16x16, 16}})
    checks.push_back({s.name, s.low != s.high, [s](h264_rng& rng, int i) {
                        const int blocks = (s.n / 4) * (s.n / 4);
                        // Levels as any case draws them (the extremes reach the saturating row pass
                        // once dequantised with a scale of 1), the encoder's scales or arbitrary ones.
                        coefficient_run levels(blocks);
                        fill_coefficients(rng, i, levels.data(), blocks);
                        int16_t scale[16];
                        const quantiser q = quantiser_at(rng.range(0, 51));
                        // Three kinds in turn: any 16-bit scale, a scale of 1 that lets the drawn
                        // levels through unchanged at shift 0, and the scale of a random QP.
                        for (int k = 0; k < 16; ++k)
                          scale[k] = i % 3 == 0 ? static_cast<int16_t>(rng.next()) : i % 3 == 1 ? 1 : q.scale[k];
                        const int shift = i % 7 == 0 ? rng.range(-2, 20) : rng.range(0, 8);
                        // One bit per block, cut to the 4 or 16 blocks of the slot. The cases
                        // include no coded block, all of them and random sets, so that shortcuts
                        // for blocks without levels are exercised too.
                        const uint32_t coded = static_cast<uint32_t>(
                            i % 5 == 0 ? 0 : i % 5 == 1 ? ~0ull : rng.next()) & ((1u << blocks) - 1);
                        int16_t dc[16];
                        for (int16_t& value : dc)
                          value = i % 4 == 1 ? static_cast<int16_t>(rng.next()) : static_cast<int16_t>(rng.range(-600, 600));
                        // The separate DC array is optional, and about half the cases pass null,
                        // so both forms of the call are compared.
                        const int16_t* dc_given = rng.chance(50) ? dc : nullptr;
                        residual_planes planes(s.n, rng, i);
                        h264_guarded_plane out_low = planes.source, out_high = planes.source;
                        // A copy of the levels from before both calls. The first body to write
                        // into its input would otherwise change what the second one reads.
                        const coefficient_run before = levels;
                        const auto* rows = reinterpret_cast<const int16_t (*)[16]>(levels.data());
                        s.low(rows, coded, dc_given, scale, shift, planes.prediction.at(0, 0), planes.prediction.stride,
                              out_low.at(0, 0), out_low.stride);
                        s.high(rows, coded, dc_given, scale, shift, planes.prediction.at(0, 0), planes.prediction.stride,
                               out_high.at(0, 0), out_high.stride);
                        ASSERT_EQ(out_low.storage, out_high.storage)
                            << "case " << i << ", coded " << coded << ", shift " << shift << ", "
                            << h264_agree_rerun_hint();
                        ASSERT_EQ(out_high.guard_damage(planes.source), "");
                        ASSERT_EQ(levels.storage, before.storage) << "the levels are only read";
                      }});
  return checks;
}

// The remainders by 2 to 7 that steer the cases repeat together every 420 cases. 4000 cases thus
// meet each combination at least nine times, with new random values each time.
constexpr int kCasesPerSlot = 4000;

// Each parameter stands for a pair of neighbouring instruction-set levels. The base class names
// them, and the test builds its tables from their flags.
class TransformAgreement : public h264_agree_pair_test {};

TEST_P(TransformAgreement, ChangedSlotsAgreeWithTheLevelBelow) {
  // The path through the test: fill encoder and decoder tables for both levels, list the slots
  // with the comparison each needs, then run the cases for the slots whose pointers differ. The
  // four tables are locals of this function because the closures refer to them.
  const h264_agree_level &lower = lower_level(), &upper = upper_level();
  enc_table enc_low, enc_high;
  h264_transform_init(&enc_low, h264_agree_flags(lower));
  h264_transform_init(&enc_high, h264_agree_flags(upper));
  h264_dec_transform_table dec_low, dec_high;
  h264_transform_init(&dec_low, h264_agree_flags(lower));
  h264_transform_init(&dec_high, h264_agree_flags(upper));
  std::vector<slot_check> checks = encoder_checks(enc_low, enc_high);
  // The decoder's table shares the common bodies; its copies are its own slots.
  for (slot_check& check : transform_checks(dec_low.common, dec_high.common)) {
    // The prefix tells the decoder's entries from the encoder's, which have the same names, in a
    // failure trace. Moving an entry out of the temporary list is fine, as its closure refers to
    // the tables and not to the list.
    check.name = "decoder " + check.name;
    checks.push_back(std::move(check));
  }
  struct copy_slot {
    const char* name;
    h264_block_copy_fn* low;
    h264_block_copy_fn* high;
    int n;
  };
  for (const copy_slot& s : {copy_slot{"block_copy_4x4", dec_low.block_copy_4x4, dec_high.block_copy_4x4, 4},
                             copy_slot{"block_copy_8x8", dec_low.block_copy_8x8, dec_high.block_copy_8x8, 8},
                             copy_slot{"block_copy_16x16", dec_low.block_copy_16x16, dec_high.block_copy_16x16, 16}})
    checks.push_back({s.name, s.low != s.high, [s](h264_rng& rng, int i) {
                        residual_planes planes(s.n, rng, i);
                        // The targets start as the prediction and not the source, so a sample that
                        // one body fails to copy keeps a value that usually differs.
                        h264_guarded_plane a = planes.prediction, b = planes.prediction;
                        s.low(planes.source.at(0, 0), planes.source.stride, a.at(0, 0), a.stride);
                        s.high(planes.source.at(0, 0), planes.source.stride, b.at(0, 0), b.stride);
                        ASSERT_EQ(a.storage, b.storage);
                      }});
  // One generator runs through the slots in order, so the inputs of a case depend on the slots
  // before it. Repeating a failure needs the same seed, the same pair and the same set of changed
  // slots.
  h264_rng rng(h264_agree_seed() + GetParam());
  int changed = 0;
  for (const slot_check& check : checks) {
    // Equal pointers mean that both levels use the same body, and comparing it with itself would
    // prove nothing.
    if (!check.changed) continue;
    ++changed;
    SCOPED_TRACE(std::string(upper.name) + " " + check.name);
    // A failed ASSERT inside a closure only leaves the closure, so the loop has to ask for the
    // failure itself. The failure stays recorded for the test, so the slots after it run no cases.
    for (int i = 0; i < kCasesPerSlot && !HasFatalFailure(); ++i) check.compare(rng, i);
  }
  // A level that adds no body of its own is reported as skipped, so that a pass always means some
  // slot was compared.
  if (changed == 0) GTEST_SKIP() << "no " << upper.name << " bodies in this family";
  std::printf("%s over %s: %d slots changed\n", upper.name, lower.name, changed);
}

H264_AGREE_INSTANTIATE(TransformAgreement);

// ---- The standard's formulas, written out per sample ----

// Inverse core transform and reconstruction (8.5.12.2 and 8.5.14): rows then columns with
// e, f, g, h, then (x + 32) >> 6 added to the prediction and clipped.
void clause_reconstruct(const int16_t* c, const uint8_t* prediction, uint8_t* out) {
  // Works in plain int, so no step wraps or saturates. With c[0] = 64 and the rest 0, the first
  // row of f is 64, each column passes 64 on, and (64 + 32) >> 6 adds 1 to each sample.
  int f[4][4], r[4][4];
  for (int i = 0; i < 4; ++i) {
    const int e0 = c[i * 4 + 0] + c[i * 4 + 2], e1 = c[i * 4 + 0] - c[i * 4 + 2];
    // The halving is an arithmetic shift and rounds down, so -1 >> 1 is -1. A division by two
    // would give 0 and change odd negative coefficients.
    const int e2 = (c[i * 4 + 1] >> 1) - c[i * 4 + 3], e3 = c[i * 4 + 1] + (c[i * 4 + 3] >> 1);
    f[i][0] = e0 + e3, f[i][1] = e1 + e2, f[i][2] = e1 - e2, f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    const int h[4] = {g0 + g3, g1 + g2, g1 - g2, g0 - g3};
    for (int i = 0; i < 4; ++i) r[i][j] = (h[i] + 32) >> 6;
  }
  for (int k = 0; k < 16; ++k) out[k] = static_cast<uint8_t>(std::clamp(prediction[k] + r[k / 4][k % 4], 0, 255));
}

// Matrix product m * x * m for the Hadamard (8.5.10).
void clause_hadamard(const int16_t* x, int* out) {
  // The matrix is symmetric, which is why it can stand on the right without being transposed. No
  // scaling follows: sixteen values of -2048 give -32768, which still fits 16 bits.
  constexpr int m[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  int t[4][4] = {};
  // t holds m * x, and the second pair of loops multiplies it by m from the right.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += m[i][k] * x[k * 4 + j];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      out[i * 4 + j] = 0;
      for (int k = 0; k < 4; ++k) out[i * 4 + j] += t[i][k] * m[k][j];
    }
}

// Forward transform Cf * X * Cf^T and the quantiser's formula.
void clause_forward_quant(const int16_t* x, const uint16_t* mf, uint32_t offset, int shift, int* levels) {
  constexpr int cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Summed straight from the definition, without butterflies. The 64-bit sum leaves room for
      // the product with a 16-bit multiplier and for a 32-bit offset that would wrap narrower
      // arithmetic.
      long long y = 0;
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) y += cf[i][k] * x[k * 4 + l] * cf[j][l];
      // The magnitude is quantised and the sign put back afterwards, so x and -x give opposite
      // levels. For y = -640 with a multiplier of 8192, offset 174762 and shift 19, 5417642 >> 19
      // is 10 and the level is -10.
      const long long magnitude = std::min<long long>(32767, (std::llabs(y) * mf[i * 4 + j] + offset) >> shift);
      levels[i * 4 + j] = static_cast<int>(y < 0 ? -magnitude : magnitude);
    }
}

constexpr int kClauseCases = 100000;

TEST(TransformClauseModel, ReferenceBodiesFollowTheStandard) {
  // Each test in this group adds its own number to the seed and so draws its own stream. Adding
  // cases to one does not shift the inputs of another.
  h264_rng rng(h264_agree_seed() + 300);
  for (int i = 0; i < kClauseCases; ++i) {
    // Coefficients within the standard's constraints (intermediate values fit 16 bits).
    int16_t c[16];
    // One pass grows a value by at most 1 + 1 + 1 + 1/2 = 3.5 times, so 2048 becomes at most 7168
    // after the rows and 25088 after the columns. That stays below 32767, and the 16-bit body can
    // match the int model exactly.
    for (int16_t& v : c) v = static_cast<int16_t>(rng.range(-2048, 2047) >> rng.range(0, 11));
    uint8_t prediction[16], expected[16], got[16];
    for (uint8_t& p : prediction) p = rng.byte();
    clause_reconstruct(c, prediction, expected);
    int16_t block[16];
    std::copy(c, c + 16, block);
    // The reference splits the work in two: the transform leaves its result unrounded in the
    // block, and the residual addition applies (x + 32) >> 6 and clips. Only the pair together
    // equals clause_reconstruct.
    h264_itrans_4x4_ref(block, 1);
    h264_add_residual_ref<4>(prediction, 4, block, got, 4);
    ASSERT_EQ(0, std::memcmp(expected, got, 16)) << "inverse transform case " << i << ", " << h264_agree_rerun_hint();

    int hadamard[16];
    clause_hadamard(c, hadamard);
    // The transforms work in place, so the block is refilled before each of them.
    std::copy(c, c + 16, block);
    h264_hadamard_4x4_ref(block, 1);
    for (int k = 0; k < 16; ++k) ASSERT_EQ(hadamard[k], block[k]) << "hadamard case " << i;

    int16_t residual[16];
    for (int16_t& v : residual) v = static_cast<int16_t>(rng.range(-255, 255));
    // Walking the QP with the case number covers the 52 values evenly.
    const quantiser q = quantiser_at(i % 52);
    int levels[16];
    clause_forward_quant(residual, q.mf, q.offset, q.shift, levels);
    std::copy(residual, residual + 16, block);
    h264_fwd_transform_quant_ref(block, q.mf, nullptr, q.offset, q.shift, 1, h264_pack::no);
    for (int k = 0; k < 16; ++k) ASSERT_EQ(levels[k], block[k]) << "forward case " << i << " position " << k;
  }
}

// The zero-level bounds against the quantiser's own formula: the bound itself gives level 0 and
// the next magnitude (where a 16-bit coefficient reaches it) a non-zero level, for the encoder's
// quantisers and arbitrary ones; none is given where the offset alone gives a level.
TEST(TransformClauseModel, ZeroLevelBoundsAreExact) {
  h264_rng rng(h264_agree_seed() + 307);
  // Sign and cap are left out, as only zero or non-zero matters here. With mf 8192, offset 174762
  // and shift 19, magnitude 42 gives 518826 >> 19 = 0 and 43 gives 527018 >> 19 = 1, so the bound
  // is 42.
  const auto level = [](uint32_t magnitude, uint32_t mf, uint32_t offset, int shift) {
    return (uint64_t{magnitude} * mf + offset) >> shift;
  };
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    uint16_t mf[16];
    const int qc = i % 52;
    int shift = h264_enc_qbits(qc);
    uint32_t offset = h264_enc_quant_offset(qc, i % 2 != 0);
    std::copy(h264_enc_default_table.quant[qc % 6], h264_enc_default_table.quant[qc % 6] + 16, mf);
    if (i >= 104) {
      // Multipliers from 0 to 3 push the bound up to or past the largest magnitude of a 16-bit
      // coefficient, which ordinary ones rarely do.
      for (uint16_t& m : mf) m = static_cast<uint16_t>(rng.chance(10) ? rng.range(0, 3) : rng.next());
      shift = rng.range(0, 33);
      // Mostly below 2^shift, where bounds exist.
      const uint32_t span = shift >= 1 && shift <= 31 ? uint32_t{1} << shift : 0;
      offset = static_cast<uint32_t>(rng.next());
      if (span != 0 && !rng.chance(10)) offset %= span;
    }
    uint16_t below[16];
    const bool given = h264_zero_level_bounds(mf, offset, shift, below);
    // For magnitude 0 the multiplier plays no part, so this level is just offset >> shift. Bounds
    // are expected exactly when that is 0 and the shift lies between 1 and 31.
    ASSERT_EQ(given, shift >= 1 && shift <= 31 && level(0, 1, offset, shift) == 0) << "case " << i;
    if (!given) continue;
    for (int k = 0; k < 16; ++k) {
      ASSERT_EQ(level(below[k], mf[k], offset, shift), 0u) << "case " << i << " position " << k;
      // 32768, the magnitude of the lowest 16-bit value, is the largest that can occur. A bound of
      // 32767 is thus still tested one step up, while from 32768 on there is no further
      // coefficient to try.
      if (below[k] < 32768) ASSERT_NE(level(below[k] + 1u, mf[k], offset, shift), 0u) << "case " << i << " position " << k;
      ++checked;
    }
  }
  // Guards against a run that refuses nearly everything and passes without testing bounds. 20000
  // cases with 16 positions each could give 320000 at most.
  ASSERT_GT(checked, 100000);
}

// The 4x4 zig-zag scan of frame macroblocks (the standard's figure, as raster positions).
constexpr int kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

TEST(TransformClauseModel, ChromaReferenceFollowsTheStandard) {
  h264_rng rng(h264_agree_seed() + 301);
  int quantised_planes = 0, skipped_planes = 0, capped_dc = 0;  // capped: DC levels held to 2048
  for (int i = 0; i < 20000; ++i) {
    residual_planes cb(8, rng, i), cr(8, rng, i + 1);
    const chroma_case c = chroma_case_of(rng, i);
    chroma_outputs got;
    const uint8_t* const source[2] = {cb.source.at(0, 0), cr.source.at(0, 0)};
    const uint8_t* const prediction[2] = {cb.prediction.at(0, 0), cr.prediction.at(0, 0)};
    const unsigned quantised =
        h264_chroma_residual_quant_ref(source, cb.source.stride, prediction, cb.prediction.stride, &c.quant, &got.levels);
    for (int plane = 0; plane < 2; ++plane) {
      residual_planes& planes = plane ? cr : cb;
      int16_t x[4][16];
      int sad = 0;
      for (int b = 0; b < 4; ++b)
        for (int k = 0; k < 16; ++k) {
          // Turns block and position into plane coordinates. Block 3 at position 6 is x = 4 + 2 =
          // 6 and y = 4 + 1 = 5.
          const int px = (b % 2) * 4 + k % 4, py = (b / 2) * 4 + k / 4;
          x[b][k] = static_cast<int16_t>(*planes.source.at(px, py) - *planes.prediction.at(px, py));
          sad += std::abs(x[b][k]);
        }
      // A chroma plane is kept when its SAD reaches the threshold, equality included. The luma
      // rule in the next test needs a SAD above it.
      const bool kept = sad >= c.quant.threshold;
      ASSERT_EQ(kept, (quantised >> plane & 1) != 0) << "case " << i;
      (kept ? quantised_planes : skipped_planes) += 1;
      // DC: the sum of a block's differences, the 2x2 transform, then the DC quantiser.
      int f[4];
      // The first row of the forward matrix is all ones, so the plain sum of the 16 differences is
      // already the transform's DC coefficient.
      for (int b = 0; b < 4; ++b) {
        f[b] = 0;
        for (int k = 0; k < 16; ++k) f[b] += x[b][k];
      }
      const int transformed[4] = {f[0] + f[1] + f[2] + f[3], f[0] - f[1] + f[2] - f[3], f[0] + f[1] - f[2] - f[3],
                                  f[0] - f[1] - f[2] + f[3]};
      for (int k = 0; k < 4; ++k) {
        long long level = (std::llabs(transformed[k]) * c.quant.dc_mf + c.quant.dc_offset) >> c.quant.dc_shift;
        // Counted before the cap is applied and whether or not the plane is kept. The last check
        // of the test then proves that the inputs reach the cap at all.
        capped_dc += level > 2048;
        level = std::min(level, 2048LL);
        ASSERT_EQ(kept ? (transformed[k] < 0 ? -level : level) : 0, got.dc[plane][k]) << "case " << i << " dc " << k;
      }
      for (int b = 0; b < 4; ++b) {
        int levels[16];
        clause_forward_quant(x[b], c.quant.mf, c.quant.offset, c.quant.shift, levels);
        // The DC travels in its own array, so position 0 must be 0 in both orders and the totals
        // count AC levels only.
        levels[0] = 0;
        int total = 0;
        for (int k = 0; k < 16; ++k) {
          const int expected = kept ? levels[k] : 0;
          total += expected != 0;
          // Stricter than same_as: the reference must write zeros into the blocks without levels
          // too, since the filled-in guard value would fail here.
          ASSERT_EQ(expected, got.raster[plane][b][k]) << "case " << i << " block " << b << " position " << k;
          ASSERT_EQ(kept ? levels[kZigzag[k]] : 0, got.scan[plane][b][k]) << "case " << i << " scan " << k;
        }
        ASSERT_EQ(total, got.totals[plane][b]) << "case " << i << " block " << b;
      }
    }
  }
  // The cases reach both plane outcomes.
  EXPECT_GT(quantised_planes, 1000);
  // Without these counts, a threshold rule that never skips or never keeps a plane could leave one
  // of the branches above untested.
  EXPECT_GT(skipped_planes, 1000);
  EXPECT_GT(capped_dc, 0);
}

TEST(TransformClauseModel, LumaReferenceFollowsTheStandard) {
  h264_rng rng(h264_agree_seed() + 302);
  int kept_blocks = 0, left_blocks = 0;
  for (int i = 0; i < 5000; ++i) {
    residual_planes planes(16, rng, i);
    const h264_luma_quant quant = luma_case_of(rng, i);
    luma_outputs got;
    // Called without prepared tables, so the result rests on the multipliers, offset and shift
    // alone.
    const uint32_t coded = h264_luma_residual_quant_ref(planes.source.at(0, 0), planes.source.stride,
                                                        planes.prediction.at(0, 0), planes.prediction.stride, &quant,
                                                        &got.levels);
    for (int b = 0; b < 16; ++b) {
      int16_t x[16];
      int sad = 0;
      for (int k = 0; k < 16; ++k) {
        // Block numbers run in raster order over the 4x4 grid of blocks. Block 6 at position 9 is
        // x = 8 + 1 = 9 and y = 4 + 2 = 6.
        const int px = (b % 4) * 4 + k % 4, py = (b / 4) * 4 + k / 4;
        x[k] = static_cast<int16_t>(*planes.source.at(px, py) - *planes.prediction.at(px, py));
        sad += std::abs(x[k]);
      }
      // Strictly greater, so a block whose SAD equals the threshold is left out and must come back
      // as zeros with a total of 0.
      const bool kept = sad > quant.threshold;
      (kept ? kept_blocks : left_blocks) += 1;
      int levels[16];
      clause_forward_quant(x, quant.mf, quant.offset, quant.shift, levels);
      int total = 0;
      for (int k = 0; k < 16; ++k) {
        const int expected = kept ? levels[k] : 0;
        total += expected != 0;
        ASSERT_EQ(expected, got.raster[b][k]) << "case " << i << " block " << b << " position " << k;
        ASSERT_EQ(kept ? levels[kZigzag[k]] : 0, got.scan[b][k]) << "case " << i << " block " << b << " scan " << k;
      }
      ASSERT_EQ(total, got.totals[b]) << "case " << i << " block " << b;
      // Bit b stands for block b, counted from the least significant bit. The masks of the forward
      // quantiser and of residual_diff_16x16 run the other way, with the first block in the
      // highest bit used.
      ASSERT_EQ(total != 0, (coded >> b & 1) != 0) << "case " << i << " block " << b;
    }
  }
  // 5000 cases give 80000 blocks, so each outcome has to make up more than a sixteenth of them.
  EXPECT_GT(kept_blocks, 5000);
  EXPECT_GT(left_blocks, 5000);
}

// ---- Edge cases of the residual path ----

TEST(TransformEdges, DcOf64AddsOneThroughBothPaths) {
  for (h264_block_transform_fn* transform : {&h264_itrans_4x4_ref, &h264_itrans_dc_ref}) {
    // 64 is one whole sample step, as the addition computes (64 + 32) >> 6 = 1. The predictions go
    // up to 150, so clipping cannot hide a wrong sum.
    int16_t block[16] = {64};
    transform(block, 1);
    uint8_t prediction[16], out[16];
    for (int k = 0; k < 16; ++k) prediction[k] = static_cast<uint8_t>(10 * k);
    h264_add_residual_ref<4>(prediction, 4, block, out, 4);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(prediction[k] + 1, out[k]);
  }
}

TEST(TransformEdges, HalfOfAnOddCoefficientRoundsDown) {
  // In the first row the halved term is 1 >> 1 = 0 and the full term 1, which gives 1, 0, 0, -1.
  // The other rows are zero, so the column pass repeats this row four times, still without the
  // final rounding.
  int16_t block[16] = {0, 1};
  h264_itrans_4x4_ref(block, 1);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(1, block[row * 4 + 0]);
    EXPECT_EQ(0, block[row * 4 + 1]);
    EXPECT_EQ(0, block[row * 4 + 2]);
    EXPECT_EQ(-1, block[row * 4 + 3]);
  }
}

TEST(TransformEdges, ReconstructionClips) {
  struct clip_case {
    uint8_t prediction;
    int residual;
    uint8_t expected;
  };
  // Residuals carry six fractional bits: 640 adds 10, so 250 becomes 260 and clips to 255, and
  // -640 takes 3 down to -7 and so to 0. 31 is just too small, as (31 + 32) >> 6 is 0.
  for (const clip_case& c : {clip_case{250, 640, 255}, {3, -640, 0}, {100, 32767, 255}, {100, -32768, 0}, {7, 31, 7}})
    for (int level = 0; level < 2; ++level) {
      h264_dec_transform_table table;
      // Flags of 0 ask for a table without any CPU features, and the second pass uses what the
      // host offers, so the same limits are checked on both.
      h264_transform_init(&table, level ? platform_cpu_flags() : 0);
      uint8_t prediction[16], out[16];
      int16_t residual[16];
      std::fill(prediction, prediction + 16, c.prediction);
      std::fill(residual, residual + 16, static_cast<int16_t>(c.residual));
      table.common.add_residual_4x4(prediction, 4, residual, out, 4);
      EXPECT_EQ(c.expected, out[5]) << int(c.prediction) << " + " << c.residual;
    }
}

TEST(TransformEdges, QuantiserBitsAndPacking) {
  const quantiser q = quantiser_at(28);
  // Block 0 all zero, block 1 a strong DC only, block 2 with AC energy.
  int16_t blocks[48] = {};
  for (int k = 0; k < 16; ++k) blocks[16 + k] = 40;
  // Columns alternate between -60 and 60, so the DC cancels out. What remains lies in the first
  // row: -480 at position 1 and -1440 at position 3.
  for (int k = 0; k < 16; ++k) blocks[32 + k] = static_cast<int16_t>(k % 2 ? 60 : -60);
  int16_t packed[48], unpacked[48], with_dc[48];
  std::copy(blocks, blocks + 48, packed);
  std::copy(blocks, blocks + 48, unpacked);
  std::copy(blocks, blocks + 48, with_dc);
  // The first block owns the highest of the three bits. Block 0 codes nothing and leaves bit 2
  // clear, while blocks 1 and 2 set bits 1 and 0.
  EXPECT_EQ(0b011u, h264_fwd_transform_quant_ref(packed, q.mf, nullptr, q.offset, q.shift, 3, h264_pack::yes));
  EXPECT_EQ(0b011u, h264_fwd_transform_quant_ref(unpacked, q.mf, nullptr, q.offset, q.shift, 3, h264_pack::no));
  // With pack the zero block keeps no slot: block 1's levels come first.
  EXPECT_EQ(0, std::memcmp(packed, unpacked + 16, 32 * sizeof(int16_t)));
  // The first packed value is the DC level of block 1, so the comparison above did not merely
  // match zeros.
  EXPECT_NE(0, packed[0]);
  // With the DC taken out, the DC-only block codes nothing.
  int16_t dc[3] = {};
  // Asking for the DC output takes the DC out of the levels, so only block 2 with its AC energy
  // still sets a bit.
  EXPECT_EQ(0b001u, h264_fwd_transform_quant_ref(with_dc, q.mf, dc, q.offset, q.shift, 3, h264_pack::yes));
  EXPECT_EQ(0, dc[0]);
  // The DC comes out as the raw sum of the block, 640, before any quantisation.
  EXPECT_EQ(16 * 40, dc[1]);
  // A coefficient whose scaled value rounds to 0 gives level 0.
  int16_t small[16] = {1};
  // A single 1 gives coefficients of at most 2 * 2 = 4. Even the largest 16-bit multiplier then
  // gives 262140 + 174762 = 436902, below 2^19 = 524288, so no level can arise.
  EXPECT_EQ(0u, h264_fwd_transform_quant_ref(small, q.mf, nullptr, q.offset, q.shift, 1, h264_pack::no));
}

TEST(TransformEdges, ResidualAtOrBelowTheThresholdKeepsNothing) {
  for (uint32_t flags : {0u, platform_cpu_flags()}) {
    h264_enc_transform_table table;
    h264_transform_init(&table, flags);
    uint8_t source[256], prediction[256];
    for (int k = 0; k < 256; ++k) source[k] = static_cast<uint8_t>(100 + (k % 3)), prediction[k] = 100;
    int16_t out[256];
    // Starts with bits set, so the 0 expected next proves that the mask is written even when no
    // block is kept.
    uint32_t bits = 0xFFFF;
    // Each block's SAD is at most 16 x 2 = 32.
    EXPECT_EQ(0, table.residual_diff_16x16(source, 16, prediction, 16, out, 32, &bits));
    EXPECT_EQ(0u, bits);
    // The first difference rises from 0 to 100, which alone puts block 0 above the limit of 32.
    // The other 15 blocks stay as they were.
    source[0] = 200;  // block 0 now exceeds it: kept, first block most significant
    EXPECT_EQ(1, table.residual_diff_16x16(source, 16, prediction, 16, out, 32, &bits));
    EXPECT_EQ(0x8000u, bits);
    // The difference is source minus prediction, and the kept block stands at the start of the
    // output.
    EXPECT_EQ(100, out[0]);
  }
}

TEST(TransformEdges, DequantisationLaneRules) {
  const int16_t levels[16] = {1, -1, 1000, -1000, 32767, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const int16_t scale[16] = {10, 10, 100, 100, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  int16_t out[16];
  h264_dequant_ref(levels, out, scale, 2, 1);
  EXPECT_EQ(40, out[0]);
  EXPECT_EQ(-40, out[1]);
  // 1000 * 100 = 100000 does not fit 16 bits. Shifted left by 2 it is 400000, whose low 16 bits
  // are 6784.
  EXPECT_EQ(static_cast<int16_t>(static_cast<uint16_t>(100000 << 2)), out[2]);  // low 16 bits, then shifted
  // 32767 * 2 = 65534, shifted by 2, leaves 65528 in the low 16 bits, which reads as -8. The
  // result wraps and does not saturate.
  EXPECT_EQ(static_cast<int16_t>(static_cast<uint16_t>(65534u << 2)), out[4]);
  // A count of 16 or more moves each bit out of a 16-bit lane, and a negative count must act the
  // same way. C++ leaves shifts of a 32-bit value by 32, 40 or -1 undefined, so the reference has
  // to treat them separately.
  for (int shift : {16, 31, 32, 40, -1}) {
    h264_dequant_ref(levels, out, scale, shift, 1);
    EXPECT_TRUE(std::all_of(out, out + 16, [](int16_t v) { return v == 0; })) << "shift " << shift;
  }
}

}  // namespace
