// video/codec/h263_core_x86.cpp: SSE2 bodies of the H.263 half-pel kernels and of the two
// transforms, byte-identical to the references of h263_core.cpp (the transforms run the same
// pass templates on four 32-bit lanes).
#include <emmintrin.h>

#include "video/codec/h263_core_internal.h"

namespace {

// (a + b + 1 - r) >> 1: the rounded byte average less the rounding bit when r is 1.
__m128i average_rounded(__m128i a, __m128i b, __m128i r_mask) {
  // The xor leaves a 1 in the lowest bit exactly where a + b is odd, which is where the byte
  // average rounded up, so subtracting it there gives the truncated average. With a = 3, b = 4 and
  // r = 1 the average is 4, less 1 is 3, which is 7 >> 1.
  const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), r_mask);
  return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

__m128i load(const uint8_t* p, int width) {
  // Width 8 loads exactly 8 bytes and clears the upper half of the register, so nothing beyond the
  // half-pel neighbour is read.
  return width == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                     : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

void store(uint8_t* p, __m128i v, int width) {
  if (width == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// W is both width and height, and K picks the interpolation at compile time, so each instance has
// the plain kernel signature of the table. Horizontal and diagonal kernels read one column more
// than W, vertical and diagonal ones one row more; the source must have those samples readable.
template <int W, int K>
void mc_sse2(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination, ptrdiff_t destination_stride,
             int rounding_type) {
  const int r = rounding_type & 1;
  const __m128i r_mask = _mm_set1_epi8(static_cast<char>(r));
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(2 - r));
  for (int y = 0; y < W; ++y) {
    const uint8_t* s = source + y * source_stride;
    const __m128i p1 = load(s, W);
    __m128i out = p1;
    if constexpr (K == h263_mc_horizontal) out = average_rounded(p1, load(s + 1, W), r_mask);
    if constexpr (K == h263_mc_vertical) out = average_rounded(p1, load(s + source_stride, W), r_mask);
    if constexpr (K == h263_mc_diagonal) {
      const __m128i p2 = load(s + 1, W), p3 = load(s + source_stride, W), p4 = load(s + source_stride + 1, W);
      // Four bytes sum to as much as 1020, so the addition is done in 16 bits. Samples 1, 1, 2, 2
      // sum to 6: rounding type 0 gives 8 >> 2 = 2, type 1 gives 7 >> 2 = 1. The result is at most
      // 255, so the later pack to bytes never saturates.
      auto half = [&](auto unpack) {
        __m128i sum = _mm_add_epi16(unpack(p1, zero), unpack(p2, zero));
        sum = _mm_add_epi16(sum, _mm_add_epi16(unpack(p3, zero), unpack(p4, zero)));
        return _mm_srli_epi16(_mm_add_epi16(sum, bias), 2);
      };
      const __m128i low = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); });
      const __m128i high = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
      out = _mm_packus_epi16(low, high);
    }
    store(destination + y * destination_stride, out, W);
  }
}

// Four 32-bit lanes with the wrap-around operations of the transform templates.
struct lane4 {
  __m128i v;
  friend lane4 operator+(lane4 a, lane4 b) { return {_mm_add_epi32(a.v, b.v)}; }
  friend lane4 operator-(lane4 a, lane4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
  friend lane4 operator+(lane4 a, int b) { return {_mm_add_epi32(a.v, _mm_set1_epi32(b))}; }
  friend lane4 operator*(lane4 a, int b) {
    // The low 32 bits of each product: lanes 0 and 2, then 1 and 3, interleaved back.
    const __m128i factor = _mm_set1_epi32(b);
    // SSE2 multiplies only lanes 0 and 2, as unsigned values with 64-bit products. The low 32 bits
    // are the same for signed and unsigned factors, so negative constants such as -7373 work too.
    const __m128i even = _mm_mul_epu32(a.v, factor);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a.v, 32), factor);
    return {_mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                               _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)))};
  }
  friend lane4 operator>>(lane4 a, int n) { return {_mm_sra_epi32(a.v, _mm_cvtsi32_si128(n))}; }
  friend lane4 operator<<(lane4 a, int n) { return {_mm_sll_epi32(a.v, _mm_cvtsi32_si128(n))}; }
};

// Transposes an 8x8 matrix of 16-bit values by interleaving units of 16, 32 and then 64 bits.
// After the second round b0 holds elements 0 and 1 of rows 0..3 and b4 those of rows 4..7; the
// last round joins them.
void transpose8x16(__m128i* r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// In place: element i of vector j moves to element j of vector i.
void transpose4x32(lane4* a, lane4* b, lane4* c, lane4* d) {
  const __m128i t0 = _mm_unpacklo_epi32(a->v, b->v), t1 = _mm_unpacklo_epi32(c->v, d->v);
  const __m128i t2 = _mm_unpackhi_epi32(a->v, b->v), t3 = _mm_unpackhi_epi32(c->v, d->v);
  a->v = _mm_unpacklo_epi64(t0, t1);
  b->v = _mm_unpackhi_epi64(t0, t1);
  c->v = _mm_unpacklo_epi64(t2, t3);
  d->v = _mm_unpackhi_epi64(t2, t3);
}

// Pairing a value with itself puts it in the upper half of a 32-bit lane, and the arithmetic shift
// brings it down with its sign: 0xFFFE becomes 0xFFFEFFFE, then -2.
lane4 widen_low(__m128i v) { return {_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)}; }
lane4 widen_high(__m128i v) { return {_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)}; }
// Two vectors of 32-bit lanes as 16-bit values, keeping the low 16 bits (as a cast does).
__m128i narrow_wrap(lane4 low, lane4 high) {
  // The shift pair sign-extends the low 16 bits first, so the saturating pack has nothing left to
  // limit: 40000 becomes -25536, where the pack alone would give 32767.
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low.v, 16), 16), _mm_srai_epi32(_mm_slli_epi32(high.v, 16), 16));
}

void idct_sse2(int16_t* blocks, int count) {
  const __m128i low_limit = _mm_set1_epi16(h263_idct_input_min), high_limit = _mm_set1_epi16(h263_idct_input_max);
  for (int n = 0; n < count; ++n) {
    // Loads and stores through this pointer are the unaligned forms, so the blocks need no 16-byte
    // alignment.
    auto* b = reinterpret_cast<__m128i*>(blocks + n * h263_block_values);
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
      r[i] = _mm_min_epi16(_mm_max_epi16(_mm_loadu_si128(b + i), low_limit), high_limit);
    // Rows: lanes are rows, vector j holds coefficient j of each row.
    transpose8x16(r);
    lane4 in_low[8], in_high[8], out_low[8], out_high[8];
    for (int j = 0; j < 8; ++j) {
      in_low[j] = widen_low(r[j]);
      in_high[j] = widen_high(r[j]);
    }
    // Row results carry a scale of 8, which the column pass removes. A lone first coefficient of
    // 100 gives (204800 + 128) >> 8 = 800 along its row, then (204800 + 8192) >> 14 = 13 in every
    // sample, 12.5 rounded.
    h263_transform::idct_pass<false>(in_low, out_low);
    h263_transform::idct_pass<false>(in_high, out_high);
    for (int k = 0; k < 8; ++k) r[k] = narrow_wrap(out_low[k], out_high[k]);
    // Columns: lanes are columns, vector i holds row i of the row results.
    transpose8x16(r);
    for (int i = 0; i < 8; ++i) {
      in_low[i] = widen_low(r[i]);
      in_high[i] = widen_high(r[i]);
    }
    h263_transform::idct_pass<true>(in_low, out_low);
    h263_transform::idct_pass<true>(in_high, out_high);
    const __m128i min = _mm_set1_epi16(-256), max = _mm_set1_epi16(255);
    // Vector i already holds row i here, so no further transpose is needed. The pack saturates
    // instead of wrapping, so a value too large for 16 bits still ends at the -256 or 255 limit on
    // its own side.
    for (int i = 0; i < 8; ++i)
      _mm_storeu_si128(b + i, _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(out_low[i].v, out_high[i].v), min), max));
  }
}

// Unlike the inverse, this takes the samples without a clip and keeps 32 bits between the passes,
// narrowing only at the final store.
void fdct_sse2(int16_t* blocks, int count) {
  for (int n = 0; n < count; ++n) {
    auto* b = reinterpret_cast<__m128i*>(blocks + n * h263_block_values);
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(b + i);
    transpose8x16(r);
    lane4 in_low[8], in_high[8], y_low[8], y_high[8];
    for (int j = 0; j < 8; ++j) {
      in_low[j] = widen_low(r[j]);
      in_high[j] = widen_high(r[j]);
    }
    // y_low[k] holds output k of rows 0..3, y_high[k] of rows 4..7; the row results stay 32-bit.
    h263_transform::fdct_pass<false>(in_low, y_low);
    h263_transform::fdct_pass<false>(in_high, y_high);
    // Columns 0..3 take rows 0..3 from y_low[0..3] and rows 4..7 from y_high[0..3]; columns
    // 4..7 likewise from entries 4..7.
    transpose4x32(&y_low[0], &y_low[1], &y_low[2], &y_low[3]);
    transpose4x32(&y_high[0], &y_high[1], &y_high[2], &y_high[3]);
    transpose4x32(&y_low[4], &y_low[5], &y_low[6], &y_low[7]);
    transpose4x32(&y_high[4], &y_high[5], &y_high[6], &y_high[7]);
    const lane4 columns_low[8] = {y_low[0], y_low[1], y_low[2], y_low[3], y_high[0], y_high[1], y_high[2], y_high[3]};
    const lane4 columns_high[8] = {y_low[4], y_low[5], y_low[6], y_low[7], y_high[4], y_high[5], y_high[6], y_high[7]};
    lane4 out_low[8], out_high[8];
    h263_transform::fdct_pass<true>(columns_low, out_low);
    h263_transform::fdct_pass<true>(columns_high, out_high);
    // The two passes leave a scale of 8, removed here with rounding. A block of all 100 gives 3200
    // as output 0 of each row, (25600 + 2) >> 2 = 6400 after the columns, and a first coefficient
    // of 800.
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(b + i, narrow_wrap((out_low[i] + 4) >> 3, (out_high[i] + 4) >> 3));
  }
}

}  // namespace

namespace {

// Eight coefficients at a time: v = |c| + offset in 16 bits, level = (v x reciprocal) >> 16
// (the signed high product), limited to 0..limit, stored sign-magnitude: the reference's bits.
uint32_t quantise_sse2(int16_t* blocks, int qp, int limit, int offset, int count) {
  // 32768 does not fit a signed 16-bit lane, hence 32767 for QP 1; the same branch keeps QP 0 away
  // from the division. The high product then divides by about 2 QP: at QP 8 with offset -4, -100
  // gives v = 96, 96 x 4096 >> 16 = 6, stored as 0x8006.
  const __m128i reciprocal = _mm_set1_epi16(static_cast<int16_t>(qp <= 1 ? 32767 : 32768 / qp));
  const __m128i add = _mm_set1_epi16(static_cast<int16_t>(offset));
  const __m128i top = _mm_set1_epi16(static_cast<int16_t>(limit));
  const __m128i zero = _mm_setzero_si128();
  const __m128i sign_bit = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i ones = _mm_set1_epi16(1);
  uint32_t pattern = 0;
  int kept = 0;
  for (int n = 0; n < count; ++n) {
    int16_t* b = blocks + n * h263_block_values;
    __m128i sums = zero;
    for (int i = 0; i < h263_block_values; i += 8) {
      __m128i* at = reinterpret_cast<__m128i*>(b + i);
      const __m128i c = _mm_loadu_si128(at);
      const __m128i negative = _mm_cmplt_epi16(c, zero);
      const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, negative), negative);
      const __m128i v = _mm_add_epi16(magnitude, add);
      // A negative offset can push v below zero, and the signed product then stays negative until
      // the lower limit makes it 0: at QP 8 with offset -4, a coefficient of 2 gives v = -2 and
      // level 0.
      const __m128i level = _mm_min_epi16(_mm_max_epi16(_mm_mulhi_epi16(v, reciprocal), zero), top);
      // Multiplying by ones adds neighbouring levels into 32-bit lanes, so the block sum cannot
      // overflow 16 bits. It adds magnitudes, before signs are attached, so opposite levels do not
      // cancel.
      sums = _mm_add_epi32(sums, _mm_madd_epi16(level, ones));
      const __m128i signed_level = _mm_or_si128(level, _mm_and_si128(negative, sign_bit));
      // Lanes with level 0 are cleared entirely; otherwise a small negative coefficient would be
      // stored as 0x8000, a nonzero word meaning minus zero.
      _mm_storeu_si128(at, _mm_andnot_si128(_mm_cmpeq_epi16(level, zero), signed_level));
    }
    // Folds the four partial sums into lane 0: the first shuffle swaps the 64-bit halves, the
    // second swaps neighbouring lanes.
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4e));
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xb1));
    const int sum = _mm_cvtsi128_si32(sums);
    const bool coded = qp == 1 ? sum > 1 : sum > 0;
    // The shift comes before the skip so that a dropped block still takes its 0 bit: coded,
    // dropped, coded gives binary 101. The word has room for 32 blocks.
    pattern <<= 1;
    if (!coded) continue;
    pattern |= 1;
    // kept never exceeds n, so the copy only overwrites a block that has already been quantised.
    // Blocks past the last kept one retain stale levels, so a reader must go by the returned
    // pattern.
    if (kept != n)
      for (int i = 0; i < h263_block_values; ++i) blocks[kept * h263_block_values + i] = b[i];
    ++kept;
  }
  return pattern;
}

}  // namespace

// Replaces every slot of the table, so nothing installed earlier remains. The processor must
// support SSE2 before any of these kernels is called.
void h263_core_init_sse2(h263_core_table* table) {
  table->quantise = quantise_sse2;
  table->idct = idct_sse2;
  table->fdct = fdct_sse2;
  table->mc16[h263_mc_copy] = mc_sse2<16, h263_mc_copy>;
  table->mc16[h263_mc_horizontal] = mc_sse2<16, h263_mc_horizontal>;
  table->mc16[h263_mc_vertical] = mc_sse2<16, h263_mc_vertical>;
  table->mc16[h263_mc_diagonal] = mc_sse2<16, h263_mc_diagonal>;
  table->mc8[h263_mc_copy] = mc_sse2<8, h263_mc_copy>;
  table->mc8[h263_mc_horizontal] = mc_sse2<8, h263_mc_horizontal>;
  table->mc8[h263_mc_vertical] = mc_sse2<8, h263_mc_vertical>;
  table->mc8[h263_mc_diagonal] = mc_sse2<8, h263_mc_diagonal>;
}
