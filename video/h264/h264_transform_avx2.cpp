// AVX2 bodies of the encoder's fused residual kernels: four 4x4 blocks travel together, each
// 128-bit half of a register holding two of them in the SSE2 bodies' layout (one column index
// of a pair per half, rows in lanes 0-3 and 4-7), so that the in-lane unpacks transpose all four
// at once. This file is compiled with AVX2 enabled (cmake/modules.cmake gives every *_avx2.cpp
// that option); its bodies run only when the flag word holds AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "video/h264/h264_transform_internal.h"

namespace {

struct quad {
  __m256i v[4];
};

// Column j of a table by columns (h264_quant_columns) for each of four blocks.
__m256i column_of(const uint16_t* table, int j) {
  int64_t column;
  std::memcpy(&column, table + 4 * j, sizeof column);
  return _mm256_set1_epi64x(column);
}

// Transposes the four 4x4 blocks of four vectors (lanes 0-3, 4-7, 8-11 and 12-15).
quad transpose(const quad& in) {
  const __m256i t0 = _mm256_unpacklo_epi16(in.v[0], in.v[1]), t1 = _mm256_unpacklo_epi16(in.v[2], in.v[3]);
  const __m256i t2 = _mm256_unpackhi_epi16(in.v[0], in.v[1]), t3 = _mm256_unpackhi_epi16(in.v[2], in.v[3]);
  const __m256i a01 = _mm256_unpacklo_epi32(t0, t1), a23 = _mm256_unpackhi_epi32(t0, t1);
  const __m256i b01 = _mm256_unpacklo_epi32(t2, t3), b23 = _mm256_unpackhi_epi32(t2, t3);
  return {{_mm256_unpacklo_epi64(a01, b01), _mm256_unpackhi_epi64(a01, b01), _mm256_unpacklo_epi64(a23, b23),
           _mm256_unpackhi_epi64(a23, b23)}};
}

quad forward_pass(const quad& x) {
  const __m256i s03 = _mm256_add_epi16(x.v[0], x.v[3]), d03 = _mm256_sub_epi16(x.v[0], x.v[3]);
  const __m256i s12 = _mm256_add_epi16(x.v[1], x.v[2]), d12 = _mm256_sub_epi16(x.v[1], x.v[2]);
  return {{_mm256_add_epi16(s03, s12), _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12),
           _mm256_sub_epi16(s03, s12), _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12))}};
}

// The helpers below are forced inline: called, the four vectors would pass through memory and
// each call would clear the upper register halves.
//
// From four blocks' rows (vector r holds row r of each block) to their coefficients by columns:
// vector j holds column j, lane 4k + i the coefficient of row i of block k. Both passes wrap in
// 16 bits, where the transform is linear: the columns can go first, which leaves one transpose
// between the passes and none after them.
__attribute__((always_inline)) inline quad forward_transform(const quad& rows) {
  return forward_pass(transpose(forward_pass(rows)));
}

// The quantiser of both bodies' shared parameters, its multipliers by columns like the
// coefficients: vector j holds column j of the multipliers for each of the four blocks.
struct quantiser {
  __m256i mf[4];
  __m256i offset;
  __m128i shift;
  bool clamp;  // with a shift of at least 1 the signed pack saturates to 32767 on its own
  // Neither the clamp nor a non-zero level for a zero coefficient (offset >> shift, which the
  // encoder's tables never give): the magnitude and the sign then take one instruction each.
  bool plain;
};

// A 4x4 table of words in raster order (rows 0-1, rows 2-3) by columns: vector j holds column
// j in every qword. Two rounds of word interleaves (rows 0, 2 with 1, 3) leave columns 0, 1 in
// one register and 2, 3 in the other; each column then fills every qword.
void spread_columns(__m128i rows01, __m128i rows23, __m256i* columns) {
  const __m128i even = _mm_unpacklo_epi16(rows01, rows23), odd = _mm_unpackhi_epi16(rows01, rows23);
  const __m256i columns01 = _mm256_castsi128_si256(_mm_unpacklo_epi16(even, odd));
  const __m256i columns23 = _mm256_castsi128_si256(_mm_unpackhi_epi16(even, odd));
  columns[0] = _mm256_permute4x64_epi64(columns01, 0x00);
  columns[1] = _mm256_permute4x64_epi64(columns01, 0x55);
  columns[2] = _mm256_permute4x64_epi64(columns23, 0x00);
  columns[3] = _mm256_permute4x64_epi64(columns23, 0x55);
}

quantiser quantiser_of(const uint16_t* mf, uint32_t offset, int shift) {
  quantiser q;
  spread_columns(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mf)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf + 8)), q.mf);
  q.offset = _mm256_set1_epi32(static_cast<int>(offset));
  q.shift = _mm_cvtsi32_si128(shift);
  q.clamp = shift < 1;
  q.plain = !q.clamp && (shift >= 32 || (offset >> shift) == 0);
  return q;
}

// Non-zero in each lane of four blocks' coefficients (by columns) that quantise to a non-zero
// level, the columns together: the magnitudes above their zero-level bounds (the prepared table
// by columns).
__attribute__((always_inline)) inline __m256i above_zero_levels(const quad& f, const uint16_t* below) {
  __m256i above = _mm256_setzero_si256();
  for (int v = 0; v < 4; ++v)
    above = _mm256_or_si256(above, _mm256_subs_epu16(_mm256_abs_epi16(f.v[v]), column_of(below, v)));
  return above;
}

// Whether every coefficient of four blocks (by columns) quantises to level 0.
__attribute__((always_inline)) inline bool all_zero_levels(const quad& f, const uint16_t* below) {
  const __m256i above = above_zero_levels(f, below);
  return _mm256_testz_si256(above, above);
}

// (magnitude * mf + offset) >> shift of sixteen unsigned 16-bit magnitudes in 32 bits, packed
// back to 16 with signed saturation.
__attribute__((always_inline)) inline __m256i scale16(__m256i magnitude, __m256i mf, __m256i offset, __m128i shift) {
  const __m256i low = _mm256_mullo_epi16(magnitude, mf), high = _mm256_mulhi_epu16(magnitude, mf);
  const __m256i scaled0 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(low, high), offset), shift);
  const __m256i scaled1 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(low, high), offset), shift);
  return _mm256_packs_epi32(scaled0, scaled1);
}

// Quantises sixteen coefficients where neither a clamp nor a level for a zero coefficient can
// arise (quantiser::plain).
__attribute__((always_inline)) inline __m256i quantise16_plain(__m256i x, __m256i mf, __m256i offset, __m128i shift) {
  // -32768 becomes 0x8000, taken as unsigned; the sign of x, and 0 where x is 0 (whose level is
  // 0 here).
  return _mm256_sign_epi16(scale16(_mm256_abs_epi16(x), mf, offset, shift), x);
}

// Quantises sixteen coefficients; the sign is taken off before and put back after.
__attribute__((always_inline)) inline __m256i quantise16(__m256i x, __m256i mf, const quantiser& q) {
  if (q.plain) return quantise16_plain(x, mf, q.offset, q.shift);
  const __m256i sign = _mm256_srai_epi16(x, 15);
  const __m256i magnitude = _mm256_sub_epi16(_mm256_xor_si256(x, sign), sign);  // -32768 becomes 0x8000
  const __m256i low = _mm256_mullo_epi16(magnitude, mf), high = _mm256_mulhi_epu16(magnitude, mf);
  __m256i scaled[2] = {_mm256_unpacklo_epi16(low, high), _mm256_unpackhi_epi16(low, high)};
  for (__m256i& value : scaled) {
    value = _mm256_srl_epi32(_mm256_add_epi32(value, q.offset), q.shift);
    if (q.clamp) value = _mm256_min_epu32(value, _mm256_set1_epi32(32767));
  }
  const __m256i level = _mm256_packs_epi32(scaled[0], scaled[1]);
  return _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign);
}

// One block's raster levels (all 16 in one register) in zig-zag scan order: each half takes
// its words from its own lane by a byte shuffle and the one word that crosses over from the
// swapped lanes.
__m256i zigzag(__m256i block) {
  // Scan: 0 1 4 8 5 2 3 6 | 9 12 13 10 7 11 14 15. Bytes of word w are 2w, 2w + 1 within a
  // lane; -1 leaves a word for the other shuffle.
  const __m256i own = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, -1, -1, 10, 11, 4, 5, 6, 7, 12, 13,  //
                                       2, 3, 8, 9, 10, 11, 4, 5, -1, -1, 6, 7, 12, 13, 14, 15);
  const __m256i crossing = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                            -1, -1, -1, -1, -1, -1, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1);
  const __m256i swapped = _mm256_permute4x64_epi64(block, 0x4E);
  return _mm256_or_si256(_mm256_shuffle_epi8(block, own), _mm256_shuffle_epi8(swapped, crossing));
}

// Non-zero values of a block held in one register.
int count_nonzero(__m256i block) {
  const unsigned zeros = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(block, _mm256_setzero_si256())));
  return 16 - __builtin_popcount(zeros) / 2;
}

void store256(int16_t* at, __m256i value) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value); }

// Stores four quantised blocks (by columns, as the transform leaves them) in raster order, in
// scan order and their counts; returns bit k set for block k with a non-zero level.
__attribute__((always_inline)) inline unsigned store_four(const quad& f, int16_t (*raster)[h264_block_values],
                                                         int16_t (*scan)[h264_block_values], uint8_t* totals) {
  // The words of columns 0, 1 and of columns 2, 3 interleaved, then their pairs: rows 0-1 and
  // 2-3 of the left blocks of each half (0 and 2) and of the right ones (1 and 3).
  const __m256i left01 = _mm256_unpacklo_epi16(f.v[0], f.v[1]), left23 = _mm256_unpacklo_epi16(f.v[2], f.v[3]);
  const __m256i right01 = _mm256_unpackhi_epi16(f.v[0], f.v[1]), right23 = _mm256_unpackhi_epi16(f.v[2], f.v[3]);
  const __m256i left_rows01 = _mm256_unpacklo_epi32(left01, left23), left_rows23 = _mm256_unpackhi_epi32(left01, left23);
  const __m256i right_rows01 = _mm256_unpacklo_epi32(right01, right23);
  const __m256i right_rows23 = _mm256_unpackhi_epi32(right01, right23);
  const __m256i blocks[4] = {_mm256_permute2x128_si256(left_rows01, left_rows23, 0x20),
                             _mm256_permute2x128_si256(right_rows01, right_rows23, 0x20),
                             _mm256_permute2x128_si256(left_rows01, left_rows23, 0x31),
                             _mm256_permute2x128_si256(right_rows01, right_rows23, 0x31)};
  unsigned coded = 0;
  for (int b = 0; b < 4; ++b) {
    store256(raster[b], blocks[b]);
    store256(scan[b], zigzag(blocks[b]));
    const int total = count_nonzero(blocks[b]);
    totals[b] = static_cast<uint8_t>(total);
    coded |= unsigned{total != 0} << b;
  }
  return coded;
}

// Four blocks without levels: zero counts (their levels are left unwritten).
__attribute__((always_inline)) inline void clear_four(uint8_t* totals) { std::memset(totals, 0, 4); }

// Whether four vectors hold only zeros.
__attribute__((always_inline)) inline bool all_zero(const quad& f) {
  const __m256i any = _mm256_or_si256(_mm256_or_si256(f.v[0], f.v[1]), _mm256_or_si256(f.v[2], f.v[3]));
  return _mm256_testz_si256(any, any);
}

__m128i load64(const uint8_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }

// Rows r and r + 4 of an 8-wide area as sixteen 16-bit lanes.
__m256i widen_rows(const uint8_t* at, ptrdiff_t stride, int r) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load64(at + r * stride), load64(at + (r + 4) * stride)));
}

// A plane's differences source - prediction as four blocks' rows (the layout of `quad`);
// returns their magnitudes summed by lanes.
__attribute__((always_inline)) inline __m256i plane_rows(const uint8_t* source, ptrdiff_t source_stride,
                                                         const uint8_t* prediction, ptrdiff_t prediction_stride,
                                                         quad* rows) {
  __m256i magnitude = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) {
    const __m256i s16 = widen_rows(source, source_stride, r), p16 = widen_rows(prediction, prediction_stride, r);
    rows->v[r] = _mm256_sub_epi16(s16, p16);
    magnitude = _mm256_add_epi16(magnitude, _mm256_abs_epi16(rows->v[r]));
  }
  return magnitude;
}

// Bit `plane` set for each plane whose SAD (the sum of its lanes' magnitudes) is at least
// `threshold`: both planes' sums reduced together.
__attribute__((always_inline)) inline unsigned planes_at_threshold(__m256i magnitude0, __m256i magnitude1,
                                                                   int threshold) {
  const __m256i ones = _mm256_set1_epi16(1);
  // Dwords 0-1 of each half plane 0's partial sums, 2-3 plane 1's; then the halves, then the
  // pairs: the two SADs in dwords 0 and 1.
  const __m256i partial =
      _mm256_hadd_epi32(_mm256_madd_epi16(magnitude0, ones), _mm256_madd_epi16(magnitude1, ones));
  const __m128i halves = _mm_add_epi32(_mm256_castsi256_si128(partial), _mm256_extracti128_si256(partial, 1));
  const __m128i sads = _mm_hadd_epi32(halves, halves);
  const unsigned below = static_cast<unsigned>(
      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(threshold), sads))));
  return ~below & 3u;
}

// The DC levels of one plane from its transformed DCs (dwords 0, 2, 4, 6 of `x`, sign-extended):
// |x| * dc_mf + dc_offset in 64 bits, shifted, capped at `limit` and signed again; each level's
// low 16 bits are left in its dword.
__attribute__((always_inline)) inline __m256i chroma_dc_quant_plane(__m256i x, __m256i dc_mf, __m256i dc_offset,
                                                                    __m128i dc_shift, __m256i limit) {
  const __m256i product = _mm256_mul_epu32(_mm256_abs_epi32(x), dc_mf);
  __m256i level = _mm256_srl_epi64(_mm256_add_epi64(product, dc_offset), dc_shift);
  level = _mm256_blendv_epi8(level, limit, _mm256_cmpgt_epi64(level, limit));
  const __m256i sign = _mm256_srai_epi32(x, 31);
  return _mm256_sub_epi32(_mm256_xor_si256(level, sign), sign);
}

// Both planes' 2x2-transformed DCs, from each plane's first column of coefficients (the DCs in
// lanes 0, 4, 8 and 12): the words of plane 1 go beside those of plane 0, so that one transform
// serves both. Dword 2m of the result holds transformed DC m of plane 0 in its low word and of
// plane 1 in its high word (wrapped to 16 bits); the other dwords mean nothing.
__attribute__((always_inline)) inline __m256i chroma_dc_transform(__m256i plane0, __m256i plane1) {
  // Dword 2m: the DCs of block m of both planes.
  const __m256i x = _mm256_blend_epi16(plane0, _mm256_slli_epi32(plane1, 16), 0xAA);
  // Within each half: dword 0 the sum of its two blocks, dword 2 their difference.
  const __m256i swapped = _mm256_shuffle_epi32(x, 0x4E);
  const __m256i rows = _mm256_blend_epi32(_mm256_add_epi16(x, swapped), _mm256_sub_epi16(swapped, x), 0xCC);
  // Across the halves: the low half sums, the high half differences.
  const __m256i other = _mm256_permute2x128_si256(rows, rows, 0x01);
  return _mm256_blend_epi32(_mm256_add_epi16(rows, other), _mm256_sub_epi16(other, rows), 0xF0);
}

// Both planes' DC levels, as h264_chroma_dc_quant gives them, from each plane's first column
// of coefficients. Returns plane 0's four levels, then plane 1's.
__attribute__((always_inline)) inline __m128i chroma_dc_levels(__m256i plane0, __m256i plane1,
                                                               const h264_chroma_quant& quant) {
  const __m256i transformed = chroma_dc_transform(plane0, plane1);
  const __m256i dc_mf = _mm256_set1_epi64x(quant.dc_mf), dc_offset = _mm256_set1_epi64x(quant.dc_offset);
  const __m128i dc_shift = _mm_cvtsi32_si128(quant.dc_shift);
  // A negative cap, taken as unsigned, caps nothing.
  const __m256i limit = _mm256_set1_epi64x(quant.dc_max < 0 ? INT64_MAX : quant.dc_max);
  const __m256i levels0 = chroma_dc_quant_plane(_mm256_srai_epi32(_mm256_slli_epi32(transformed, 16), 16), dc_mf,
                                                dc_offset, dc_shift, limit);
  const __m256i levels1 = chroma_dc_quant_plane(_mm256_srai_epi32(transformed, 16), dc_mf, dc_offset, dc_shift, limit);
  // Word 0 of each qword plane 0's level, word 1 plane 1's; then the qwords' first dwords
  // together and the planes apart.
  const __m256i both = _mm256_blend_epi16(levels0, _mm256_slli_epi64(levels1, 16), 0x22);
  const __m128i gathered =
      _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(both, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  return _mm_shuffle_epi8(gathered, _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
}

// The same where the DC quantiser works in 16-bit lanes (h264_chroma_quant_prepared::
// dc_in_16_bits): the eight transformed DCs quantised in place as the AC levels are, capped, and
// gathered. A zero column (a plane left out) gives zero levels.
__attribute__((always_inline)) inline __m128i chroma_dc_levels_16(__m256i plane0, __m256i plane1,
                                                                  const h264_chroma_quant& quant, int16_t cap) {
  const __m256i transformed = chroma_dc_transform(plane0, plane1);
  const __m256i levels = _mm256_min_epi16(
      scale16(_mm256_abs_epi16(transformed), _mm256_set1_epi16(static_cast<int16_t>(quant.dc_mf)),
              _mm256_set1_epi32(static_cast<int>(quant.dc_offset)), _mm_cvtsi32_si128(quant.dc_shift)),
      _mm256_set1_epi16(cap));
  const __m256i signed_levels = _mm256_sign_epi16(levels, transformed);
  // Words 0 and 4 of each half (plane 0's) to its dword 0, words 1 and 5 (plane 1's) to its
  // dword 1; then the halves' dwords interleaved.
  const __m256i paired = _mm256_shuffle_epi8(
      signed_levels, _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                      0, 1, 8, 9, 2, 3, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1));
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(paired), _mm256_extracti128_si256(paired, 1));
}

// A plane without AC levels: zero counts (its levels are left unwritten, its DC levels are
// stored apart).
void clear_ac_counts(const h264_chroma_levels& out, int plane) { std::memset(out.totals[plane], 0, sizeof out.totals[plane]); }

// Both planes' DC levels stored (`quantised` as chroma_residual_quant_avx2 returns it).
__attribute__((always_inline)) inline void store_dc_levels(__m256i dc_column0, __m256i dc_column1,
                                                           const h264_chroma_quant& quant, unsigned quantised,
                                                           const h264_chroma_levels* out) {
  __m128i levels;
  if (quant.prepared && quant.prepared->dc_in_16_bits) {
    levels = chroma_dc_levels_16(dc_column0, dc_column1, quant, quant.prepared->dc_cap);
  } else {
    // A plane left out has zero DC levels.
    const __m128i kept = _mm_set_epi64x(quantised & 2 ? -1 : 0, quantised & 1 ? -1 : 0);
    levels = _mm_and_si128(chroma_dc_levels(dc_column0, dc_column1, quant), kept);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out->dc[0]), levels);
}

// One plane of chroma_residual_quant_avx2 with a prepared quantiser: the AC outputs, and its
// first column of coefficients (zero for a plane left out) returned for the DCs.
__attribute__((always_inline)) inline __m256i prepared_plane(const quad& rows, bool quantised,
                                                            const h264_chroma_quant& quant,
                                                            const h264_chroma_levels& out, int plane) {
  if (!quantised) {
    clear_ac_counts(out, plane);
    return _mm256_setzero_si256();
  }
  const h264_chroma_quant_prepared& prepared = *quant.prepared;
  quad f = forward_transform(rows);
  const __m256i dc_column = f.v[0];
  // Every lane but the DCs' (the first of each block in the first column).
  f.v[0] = _mm256_and_si256(f.v[0], _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFFFFFF0000ull)));
  // Most planes quantised keep no AC level: their counts are known zeros.
  if (all_zero_levels(f, prepared.ac.zero_below)) {
    clear_ac_counts(out, plane);
    return dc_column;
  }
  // Bounds exist only where the quantiser is plain.
  const __m256i offset = _mm256_set1_epi32(static_cast<int>(quant.offset));
  const __m128i shift = _mm_cvtsi32_si128(quant.shift);
  for (int v = 0; v < 4; ++v) f.v[v] = quantise16_plain(f.v[v], column_of(prepared.ac.mf, v), offset, shift);
  (void)store_four(f, out.raster[plane], out.scan[plane], out.totals[plane]);
  return dc_column;
}

// The same without prepared tables: every plane quantised is quantised in full.
__attribute__((always_inline)) inline __m256i unprepared_plane(const quad& rows, bool quantised, const quantiser& q,
                                                              const h264_chroma_levels& out, int plane) {
  if (!quantised) {
    clear_ac_counts(out, plane);
    return _mm256_setzero_si256();
  }
  quad f = forward_transform(rows);
  const __m256i dc_column = f.v[0];
  f.v[0] = _mm256_and_si256(f.v[0], _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFFFFFF0000ull)));
  for (int v = 0; v < 4; ++v) f.v[v] = quantise16(f.v[v], q.mf[v], q);
  (void)store_four(f, out.raster[plane], out.scan[plane], out.totals[plane]);
  return dc_column;
}

unsigned chroma_residual_quant_avx2(const uint8_t* const* source, ptrdiff_t source_stride,
                                   const uint8_t* const* prediction, ptrdiff_t prediction_stride,
                                   const h264_chroma_quant* quant, const h264_chroma_levels* out) {
  // Both planes' samples first: their loads overlap, and both decisions are known early.
  quad rows[2];
  const __m256i magnitude0 = plane_rows(source[0], source_stride, prediction[0], prediction_stride, &rows[0]);
  const __m256i magnitude1 = plane_rows(source[1], source_stride, prediction[1], prediction_stride, &rows[1]);
  const unsigned quantised = planes_at_threshold(magnitude0, magnitude1, quant->threshold);
  if (quantised == 0) {
    std::memset(out->dc, 0, 2 * sizeof out->dc[0]);
    std::memset(out->totals, 0, 2 * sizeof out->totals[0]);
    return 0;
  }
  // The planes one after the other, each by its own call, so that their rows stay in registers.
  __m256i dc_column0, dc_column1;
  if (quant->prepared) {
    dc_column0 = prepared_plane(rows[0], quantised & 1, *quant, *out, 0);
    dc_column1 = prepared_plane(rows[1], quantised & 2, *quant, *out, 1);
  } else {
    const quantiser q = quantiser_of(quant->mf, quant->offset, quant->shift);
    dc_column0 = unprepared_plane(rows[0], quantised & 1, q, *out, 0);
    dc_column1 = unprepared_plane(rows[1], quantised & 2, q, *out, 1);
  }
  store_dc_levels(dc_column0, dc_column1, *quant, quantised, out);
  return quantised;
}

// The bands of luma_residual_quant_avx2, with the prepared tables of `columns` or without
// (`columns` null, the quantiser `q` then in full).
template <bool Prepared>
__attribute__((always_inline)) inline uint32_t luma_bands(const uint8_t* source, ptrdiff_t source_stride,
                                                          const uint8_t* prediction, ptrdiff_t prediction_stride,
                                                          const h264_luma_quant& quant, const h264_luma_levels& out) {
  const quantiser q = Prepared ? quantiser{} : quantiser_of(quant.mf, quant.offset, quant.shift);
  const h264_quant_columns* const columns = quant.prepared;
  const __m256i offset = _mm256_set1_epi32(static_cast<int>(quant.offset));
  const __m128i shift = _mm_cvtsi32_si128(quant.shift);
  const __m256i threshold = _mm256_set1_epi32(quant.threshold);
  // Read once: a store through the level pointers could alias the record.
  int16_t (*const raster)[h264_block_values] = out.raster;
  int16_t (*const scan)[h264_block_values] = out.scan;
  uint8_t* const totals = out.totals;
  uint32_t coded = 0;
  // Unrolled: the loop's own counting and pointer steps were a fifth of a skipped band's work.
#pragma GCC unroll 4
  for (int by = 0; by < 4; ++by) {
    // A band of four blocks: each row's 16 samples widen to blocks 0, 1 in the low half and
    // 2, 3 in the high half.
    quad rows;
    __m256i magnitude = _mm256_setzero_si256();
    for (int r = 0; r < 4; ++r) {
      const __m256i s16 = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + (4 * by + r) * source_stride)));
      const __m256i p16 = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction + (4 * by + r) * prediction_stride)));
      rows.v[r] = _mm256_sub_epi16(s16, p16);
      magnitude = _mm256_add_epi16(magnitude, _mm256_abs_epi16(rows.v[r]));
    }
    // Each block's SAD in both 32-bit lanes of its four 16-bit lanes: the lanes' pair sums,
    // then the pairs. Its comparison is then the block's lane mask.
    const __m256i sums = _mm256_madd_epi16(magnitude, _mm256_set1_epi16(1));
    const __m256i kept = _mm256_cmpgt_epi32(_mm256_add_epi32(sums, _mm256_shuffle_epi32(sums, 0xB1)), threshold);
    const int first = by * 4;
    if (_mm256_testz_si256(kept, kept)) {
      clear_four(totals + first);
      continue;
    }
    quad f = forward_transform(rows);
    if (Prepared) {
      // Most bands with a block above the threshold still quantise to nothing: known from the
      // bounds of the blocks kept, before quantising.
      if (_mm256_testz_si256(above_zero_levels(f, columns->zero_below), kept)) {
        clear_four(totals + first);
        continue;
      }
      // Bounds exist only where the quantiser is plain.
      for (int v = 0; v < 4; ++v)
        f.v[v] = _mm256_and_si256(quantise16_plain(f.v[v], column_of(columns->mf, v), offset, shift), kept);
    } else {
      for (int v = 0; v < 4; ++v) f.v[v] = _mm256_and_si256(quantise16(f.v[v], q.mf[v], q), kept);
      if (all_zero(f)) {
        clear_four(totals + first);
        continue;
      }
    }
    coded |= store_four(f, raster + first, scan + first, totals + first) << first;
  }
  return coded;
}

uint32_t luma_residual_quant_avx2(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                  ptrdiff_t prediction_stride, const h264_luma_quant* quant,
                                  const h264_luma_levels* out) {
  return quant->prepared
             ? luma_bands<true>(source, source_stride, prediction, prediction_stride, *quant, *out)
             : luma_bands<false>(source, source_stride, prediction, prediction_stride, *quant, *out);
}

// ---- Reconstruction: dequantisation, inverse transform and addition of four blocks at once ----

quad inverse_pass16(const quad& d) {
  const __m256i e = _mm256_add_epi16(d.v[0], d.v[2]), f = _mm256_sub_epi16(d.v[0], d.v[2]);
  const __m256i g = _mm256_sub_epi16(_mm256_srai_epi16(d.v[1], 1), d.v[3]);
  const __m256i h = _mm256_add_epi16(d.v[1], _mm256_srai_epi16(d.v[3], 1));
  return {{_mm256_add_epi16(e, h), _mm256_add_epi16(f, g), _mm256_sub_epi16(f, g), _mm256_sub_epi16(e, h)}};
}

// The row pass in 32-bit lanes, saturated back to 16 bits: the unpacks and the pack undo each
// other's lane order.
quad inverse_pass_saturated(const quad& d) {
  auto widen = [](__m256i v, bool high) {
    return _mm256_srai_epi32(high ? _mm256_unpackhi_epi16(v, v) : _mm256_unpacklo_epi16(v, v), 16);
  };
  __m256i half[2][4];
  for (int part = 0; part < 2; ++part) {
    const __m256i d0 = widen(d.v[0], part), d1 = widen(d.v[1], part);
    const __m256i d2 = widen(d.v[2], part), d3 = widen(d.v[3], part);
    const __m256i e = _mm256_add_epi32(d0, d2), f = _mm256_sub_epi32(d0, d2);
    const __m256i g = _mm256_sub_epi32(_mm256_srai_epi32(d1, 1), d3);
    const __m256i h = _mm256_add_epi32(d1, _mm256_srai_epi32(d3, 1));
    half[part][0] = _mm256_add_epi32(e, h);
    half[part][1] = _mm256_add_epi32(f, g);
    half[part][2] = _mm256_sub_epi32(f, g);
    half[part][3] = _mm256_sub_epi32(e, h);
  }
  quad out;
  for (int k = 0; k < 4; ++k) out.v[k] = _mm256_packs_epi32(half[0][k], half[1][k]);
  return out;
}

// Whether every coefficient lies in [-8192, 8191], where no row result can leave 16 bits and
// the plain 16-bit pass is exact (encoded levels nearly always are).
bool fits_14_bits(const quad& d) {
  const __m256i bias = _mm256_set1_epi16(0x2000);
  __m256i any = _mm256_setzero_si256();
  for (const __m256i& v : d.v) any = _mm256_or_si256(any, _mm256_add_epi16(v, bias));
  return _mm256_testz_si256(any, _mm256_set1_epi16(static_cast<int16_t>(0xC000)));
}

// The residual rows of four blocks (vector r holds row r of each block, block k in lanes
// 4k..4k+3): each block's levels (zero unless its bit of `coded` is set) dequantised, its DC
// replaced by dc[k] when given, and both passes of the inverse transform.
__attribute__((always_inline)) inline quad inverse_four(const int16_t (*levels)[h264_block_values], unsigned coded,
                                                        const int16_t* dc, __m256i scale, __m128i shift) {
  quad blocks;
  for (int k = 0; k < 4; ++k) {
    const __m256i keep = _mm256_set1_epi32(-static_cast<int>(coded >> k & 1));
    const __m256i level = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels[k])), keep);
    blocks.v[k] = _mm256_sll_epi16(_mm256_mullo_epi16(level, scale), shift);
  }
  // Vector j: column j, lane 4i + k the coefficient of row i of block k; the DCs are lanes 0-3
  // of the first.
  quad columns = transpose(blocks);
  if (dc)
    columns.v[0] = _mm256_blend_epi32(
        columns.v[0], _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc))), 0x03);
  const quad row_results = fits_14_bits(columns) ? inverse_pass16(columns) : inverse_pass_saturated(columns);
  // Each block's row results in raster order in its own vector, then row r of every block in
  // vector r.
  const quad by_block = transpose(row_results);
  const __m256i even01 = _mm256_unpacklo_epi64(by_block.v[0], by_block.v[1]);
  const __m256i odd01 = _mm256_unpackhi_epi64(by_block.v[0], by_block.v[1]);
  const __m256i even23 = _mm256_unpacklo_epi64(by_block.v[2], by_block.v[3]);
  const __m256i odd23 = _mm256_unpackhi_epi64(by_block.v[2], by_block.v[3]);
  const quad rows = {{_mm256_permute2x128_si256(even01, even23, 0x20), _mm256_permute2x128_si256(odd01, odd23, 0x20),
                      _mm256_permute2x128_si256(even01, even23, 0x31), _mm256_permute2x128_si256(odd01, odd23, 0x31)}};
  return inverse_pass16(rows);
}

// Clip1(prediction + ((residual + 32) >> 6)) of sixteen samples, as 16-bit lanes. Saturating:
// a residual within 32 of the 16-bit limit gives 511 instead of 512, which clips all the same.
__m256i add_residual16(__m256i prediction, __m256i residual) {
  return _mm256_add_epi16(prediction, _mm256_srai_epi16(_mm256_adds_epi16(residual, _mm256_set1_epi16(32)), 6));
}

void store64(uint8_t* at, __m128i value) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), value); }

// A chroma plane: its four blocks travel together, the lower two in the high halves (the rows
// of widen_rows).
void reconstruct_8x8_avx2(const int16_t (*levels)[16], uint32_t coded, const int16_t* dc, const int16_t* scale,
                          int shift, const uint8_t* prediction, ptrdiff_t prediction_stride, uint8_t* destination,
                          ptrdiff_t destination_stride) {
  const __m256i scale_vector = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scale));
  const quad residual = inverse_four(levels, coded, dc, scale_vector, _mm_cvtsi32_si128(shift));
  for (int r = 0; r < 4; r += 2) {
    // Rows r, r + 1 in the low half and r + 4, r + 5 in the high half, eight samples each.
    const __m256i samples =
        _mm256_packus_epi16(add_residual16(widen_rows(prediction, prediction_stride, r), residual.v[r]),
                            add_residual16(widen_rows(prediction, prediction_stride, r + 1), residual.v[r + 1]));
    const __m128i upper = _mm256_castsi256_si128(samples), lower = _mm256_extracti128_si256(samples, 1);
    store64(destination + r * destination_stride, upper);
    store64(destination + (r + 1) * destination_stride, _mm_unpackhi_epi64(upper, upper));
    store64(destination + (r + 4) * destination_stride, lower);
    store64(destination + (r + 5) * destination_stride, _mm_unpackhi_epi64(lower, lower));
  }
}

// A macroblock's luma band by band; a band without coded blocks is its prediction.
void reconstruct_16x16_avx2(const int16_t (*levels)[16], uint32_t coded, const int16_t* dc, const int16_t* scale,
                            int shift, const uint8_t* prediction, ptrdiff_t prediction_stride, uint8_t* destination,
                            ptrdiff_t destination_stride) {
  const __m256i scale_vector = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scale));
  const __m128i shift_register = _mm_cvtsi32_si128(shift);
  for (int band = 0; band < 4; ++band) {
    const uint8_t* p = prediction + 4 * band * prediction_stride;
    uint8_t* d = destination + 4 * band * destination_stride;
    auto load_row = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r * prediction_stride)); };
    auto store_row = [&](int r, __m128i row) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d + r * destination_stride), row); };
    const unsigned band_coded = coded >> (4 * band) & 15;
    if (band_coded == 0 && !dc) {
      for (int r = 0; r < 4; ++r) store_row(r, load_row(r));
      continue;
    }
    const quad residual =
        inverse_four(levels + 4 * band, band_coded, dc ? dc + 4 * band : nullptr, scale_vector, shift_register);
    for (int r = 0; r < 4; r += 2) {
      // The pack leaves row r's halves in qwords 0 and 2, row r + 1's in 1 and 3.
      const __m256i samples = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(add_residual16(_mm256_cvtepu8_epi16(load_row(r)), residual.v[r]),
                              add_residual16(_mm256_cvtepu8_epi16(load_row(r + 1)), residual.v[r + 1])),
          0xD8);
      store_row(r, _mm256_castsi256_si128(samples));
      store_row(r + 1, _mm256_extracti128_si256(samples, 1));
    }
  }
}

}  // namespace

void h264_transform_init_avx2(h264_enc_transform_table* table) {
  table->chroma_residual_quant = &chroma_residual_quant_avx2;
  table->luma_residual_quant = &luma_residual_quant_avx2;
  table->reconstruct_8x8 = &reconstruct_8x8_avx2;
  table->reconstruct_16x16 = &reconstruct_16x16_avx2;
}
#endif
