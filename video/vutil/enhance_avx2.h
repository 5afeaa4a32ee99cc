// video/vutil/enhance_avx2.h: what the enhancement filters' AVX2 and AVX-VNNI bodies share:
// the post-filter's passes over a filter of two segments, and a block of 32
// doubling pixels with their neighbourhoods and classes. Include only from sources built for
// AVX2.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"

constexpr int enh_block_pixels = 32;

// A block of 32 pixels from column x: their neighbourhoods with the medians (taps 0-11) and
// per pixel the byte offset of its class in a prepared table of `class_bytes` per class.
struct enh_pixel_block {
  __m256i n[enh_upscale_taps];
  alignas(32) uint16_t offset[enh_block_pixels];
};

// Internal linkage: each including source (built for its own level) keeps its own copies.
namespace {

__m256i load32(const void* at) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(at));
}

// --- Post-filter ---

__m128i load8(const void* at) {
  return _mm_loadl_epi64(static_cast<const __m128i*>(at));
}
__m128i load16(const void* at) {
  return _mm_loadu_si128(static_cast<const __m128i*>(at));
}

// Patterns of the two segments in bytes 0-7 and 8-15 of s2 (as enh_segment_pattern), from
// one difference vector.
inline void segment_patterns(__m128i s2, int32_t t, int32_t (&patterns)[2]) {
  __m128i next = _mm_srli_si128(s2, 1);
  __m128i difference = _mm_or_si128(_mm_subs_epu8(s2, next), _mm_subs_epu8(next, s2));
  __m128i above = _mm_subs_epu8(difference, _mm_set1_epi8(static_cast<char>(t)));
  int32_t mask = ~_mm_movemask_epi8(_mm_cmpeq_epi8(above, _mm_setzero_si128()));
  const int32_t edges[2] = {_mm_extract_epi16(difference, 1) >> 8,
                            _mm_extract_epi16(difference, 5) >> 8};
  for (int h = 0; h < 2; ++h) {
    int32_t pattern = (mask >> (8 * h)) & 0x7F;
    if (edges[h] > 2 * t) {
      pattern += 128;
      if (edges[h] < 4 * t) pattern ^= 8;
    }
    patterns[h] = pattern;
  }
}

// Classes of the same two segments as their rows in the table.
inline void segment_classes(__m128i s2, int32_t t, int32_t group, bool classify,
                            const int8_t* (&rows)[2]) {
  if (!classify) {
    rows[0] = rows[1] = vutil_enhance_postprocess_coeffs[enh_postprocess_classes][0];
    return;
  }
  int32_t patterns[2];
  segment_patterns(s2, t, patterns);
  for (int h = 0; h < 2; ++h)
    rows[h] = vutil_enhance_postprocess_coeffs[patterns[h] + 256 * group][0];
}

// The outputs of the two segments in bytes 0-7 and 8-15 of s2 under their class rows.
template <class Sums>
inline __m128i filter_pair(__m128i s2, const int8_t* const (&rows)[2]) {
  __m256i a[2], b[2];
  Sums::sums(_mm256_broadcastq_epi64(s2), rows[0], a);
  Sums::sums(_mm256_permute4x64_epi64(_mm256_castsi128_si256(s2), 0x55), rows[1], b);
  // h0: a0 a1 b0 b1 | a2 a3 b2 b3; h1: a4 a5 b4 b5 | a6 a7 b6 b7.
  const __m256i half = _mm256_set1_epi32(32);
  __m256i h0 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(a[0], b[0]), half), 6);
  __m256i h1 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(a[1], b[1]), half), 6);
  // Words a0 a1 b0 b1 a4 a5 b4 b5 | a2 a3 b2 b3 a6 a7 b6 b7 (|sum >> 6| < 6200: exact), then
  // word pairs into segment order.
  __m256i words = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(h0, h1),
                                              _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7));
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

// The pair filter of the passes below over the table's rows as they are, summed by `Sums`.
template <class Sums>
struct table_pairs {
  int32_t t, group;
  bool classify;
  // The two segments in bytes 0-7 and 8-15 of s2 (the same bytes are at `samples`).
  __m128i operator()(__m128i s2, const uint8_t*) const {
    const int8_t* rows[2];
    segment_classes(s2, t, group, classify, rows);
    return filter_pair<Sums>(s2, rows);
  }
};

// Two segments per step (x - 4..x + 11); a last single one goes through the pair filter
// with itself.
template <class Pairs>
void row_segments(const uint8_t* from, uint8_t* to, int32_t width, int32_t t, int32_t group,
                  bool classify) {
  const Pairs pairs{t, group, classify};
  int32_t x = 8;
  for (; x + 12 <= width; x += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x - 4),
                     pairs(load16(from + x - 4), from + x - 4));
  if (x + 4 <= width) {
    __m128i s = load8(from + x - 4);
    alignas(16) uint8_t twice[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(twice), _mm_unpacklo_epi64(s, s));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + x - 4), pairs(load16(twice), twice));
  }
}

// Eight 8-byte rows (low halves of r) into four registers of two columns each (column 2p in
// the low half of p); the same transposition undoes itself.
inline void transpose8x8(const __m128i (&r)[8], __m128i (&pairs)[4]) {
  __m128i a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpacklo_epi8(r[2], r[3]);
  __m128i c = _mm_unpacklo_epi8(r[4], r[5]), d = _mm_unpacklo_epi8(r[6], r[7]);
  __m128i ab_low = _mm_unpacklo_epi16(a, b), ab_high = _mm_unpackhi_epi16(a, b);
  __m128i cd_low = _mm_unpacklo_epi16(c, d), cd_high = _mm_unpackhi_epi16(c, d);
  pairs[0] = _mm_unpacklo_epi32(ab_low, cd_low), pairs[1] = _mm_unpackhi_epi32(ab_low, cd_low);
  pairs[2] = _mm_unpacklo_epi32(ab_high, cd_high), pairs[3] = _mm_unpackhi_epi32(ab_high, cd_high);
}

// The 8x8 block at column x of the eight rows from `top`, transposed by transpose8x8.
inline void load_columns8(const uint8_t* top, int32_t stride, int32_t x, __m128i (&pairs)[4]) {
  __m128i r[8];
  for (int k = 0; k < 8; ++k) r[k] = load8(top + static_cast<ptrdiff_t>(k) * stride + x);
  transpose8x8(r, pairs);
}

// Eight filtered columns (low halves of r) transposed back and stored as the block's rows.
inline void store_columns8(const __m128i (&r)[8], uint8_t* top, int32_t stride, int32_t x) {
  __m128i pairs[4];
  transpose8x8(r, pairs);
  for (int k = 0; k < 8; ++k) {
    __m128i row = k & 1 ? _mm_srli_si128(pairs[k / 2], 8) : pairs[k / 2];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(top + static_cast<ptrdiff_t>(k) * stride + x), row);
  }
}

template <class Pairs>
void column_segments(uint8_t* top, int32_t stride, int32_t width, int32_t t, int32_t group,
                     bool classify) {
  const Pairs filter{t, group, classify};
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m128i r[8], pairs[4];
    load_columns8(top, stride, x, pairs);
    alignas(16) uint8_t columns[4][16];
    for (int p = 0; p < 4; ++p) _mm_store_si128(reinterpret_cast<__m128i*>(columns[p]), pairs[p]);
    for (int p = 0; p < 4; ++p) {
      __m128i out = filter(pairs[p], columns[p]);
      r[2 * p] = out, r[2 * p + 1] = _mm_srli_si128(out, 8);
    }
    store_columns8(r, top, stride, x);
  }
  if (x < width) enh_column_segments_plain(top + x, stride, width - x, t, group, classify);
}

// --- Doubling upscalers ---

constexpr int flat_range = 6;  // as the plain classifier: max - min below this is flat

__m256i median3(__m256i a, __m256i b, __m256i c) {
  return _mm256_max_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(_mm256_max_epu8(a, b), c));
}

// Classes as the plain classifier (the default class where flat or unclassified), as byte
// offsets into a prepared table of `class_bytes` per class (enh_upscale_classes x class_bytes
// must fit 16 bits).
inline void load_block(const uint8_t* row, int32_t stride, int32_t x, bool classified,
                       int class_bytes, enh_pixel_block& block) {
  const uint8_t* above = row - stride;
  const uint8_t* below = row + stride;
  const __m256i zero = _mm256_setzero_si256();
  __m256i* n = block.n;
  n[0] = load32(above + x - 1), n[1] = load32(above + x), n[2] = load32(above + x + 1);
  n[3] = load32(row + x - 1), n[4] = load32(row + x), n[5] = load32(row + x + 1);
  n[6] = load32(below + x - 1), n[7] = load32(below + x), n[8] = load32(below + x + 1);
  n[9] = median3(n[1], n[4], n[3]);  // shares the first pair with the next
  n[10] = median3(n[1], n[4], n[5]);
  n[11] = median3(n[3], n[4], n[7]);
  // Class per pixel as a byte, and where the default class (256) replaces it.
  __m256i classes = zero;
  __m256i is_default = _mm256_set1_epi8(-1);
  if (classified) {
    __m256i high = n[0], low = n[0];
    for (int k = 1; k < 9; ++k)
      high = _mm256_max_epu8(high, n[k]), low = _mm256_min_epu8(low, n[k]);
    // (high + low) >> 1 without overflow: the rounded-up average less the odd bit.
    __m256i mid =
        _mm256_sub_epi8(_mm256_avg_epu8(high, low),
                        _mm256_and_si256(_mm256_xor_si256(high, low), _mm256_set1_epi8(1)));
    // The pattern from the top tap down: doubling moves the bits up and a not-above mask (-1)
    // takes one off, so the sum ends at pattern - 255, which is pattern + 1 in a byte. No
    // per-tap constants, so none to keep in registers.
    __m256i sum = zero;
    for (int k = 7; k >= 0; --k) {
      __m256i not_above = _mm256_cmpeq_epi8(_mm256_subs_epu8(n[k], mid), zero);
      sum = _mm256_add_epi8(_mm256_add_epi8(sum, sum), not_above);
    }
    const __m256i ones = _mm256_cmpeq_epi8(zero, zero);
    __m256i corner_not_above = _mm256_cmpeq_epi8(_mm256_subs_epu8(n[8], mid), zero);
    classes =
        _mm256_xor_si256(_mm256_add_epi8(sum, ones), _mm256_andnot_si256(corner_not_above, ones));
    __m256i range = _mm256_subs_epu8(high, low);
    is_default = _mm256_cmpeq_epi8(_mm256_subs_epu8(range, _mm256_set1_epi8(flat_range - 1)), zero);
  }
  // Class (zero where default) in the low byte and the default flag in the high byte of a
  // 16-bit index (256 where default), pixels in column order, times the class size.
  __m256i own = _mm256_permute4x64_epi64(_mm256_andnot_si256(is_default, classes), 0xD8);
  __m256i flag = _mm256_permute4x64_epi64(_mm256_and_si256(is_default, _mm256_set1_epi8(1)), 0xD8);
  const __m256i size = _mm256_set1_epi16(static_cast<int16_t>(class_bytes));
  _mm256_store_si256(reinterpret_cast<__m256i*>(block.offset),
                     _mm256_mullo_epi16(_mm256_unpacklo_epi8(own, flag), size));
  _mm256_store_si256(reinterpret_cast<__m256i*>(block.offset + 16),
                     _mm256_mullo_epi16(_mm256_unpackhi_epi8(own, flag), size));
}

inline void group_quads(const enh_pixel_block& block, __m256i (&grouped)[enh_tap_quads][4]) {
  for (int q = 0; q < enh_tap_quads; ++q) {
    const __m256i* n = block.n + 4 * q;
    __m256i low = _mm256_unpacklo_epi8(n[0], n[1]), high = _mm256_unpackhi_epi8(n[0], n[1]);
    __m256i low2 = _mm256_unpacklo_epi8(n[2], n[3]), high2 = _mm256_unpackhi_epi8(n[2], n[3]);
    grouped[q][0] = _mm256_unpacklo_epi16(low, low2);
    grouped[q][1] = _mm256_unpackhi_epi16(low, low2);
    grouped[q][2] = _mm256_unpacklo_epi16(high, high2);
    grouped[q][3] = _mm256_unpackhi_epi16(high, high2);
  }
}

}  // namespace
