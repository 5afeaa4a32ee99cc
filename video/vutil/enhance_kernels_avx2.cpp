// AVX2 bodies of the enhancement filters' hot loops; each gives the plain loops' bytes
// exactly. This file is compiled with AVX2 enabled (cmake/modules.cmake gives every
// *_avx2.cpp that option); its bodies run only when the flag word holds AVX2.
#include <immintrin.h>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"

namespace {

constexpr int flat_range = 6;  // as the plain classifier: max - min below this is flat
constexpr int block_pixels = 32;
constexpr int class_bytes = enh_tap_quads * 16;  // one class of the prepared byte table

__m256i load32(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }

__m256i median3(__m256i a, __m256i b, __m256i c) {
  return _mm256_max_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(_mm256_max_epu8(a, b), c));
}

// --- Post-filter ---

__m128i load8(const void* at) { return _mm_loadl_epi64(static_cast<const __m128i*>(at)); }
__m128i load16(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

// Classes of the two segments in bytes 0-7 and 8-15 of s2 (as enh_segment_pattern), from one
// difference vector.
inline void segment_classes(__m128i s2, int32_t t, int32_t group, bool classify,
                            const int8_t* (&rows)[2]) {
  if (!classify) {
    rows[0] = rows[1] = vutil_enhance_postprocess_coeffs[enh_postprocess_classes][0];
    return;
  }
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
    rows[h] = vutil_enhance_postprocess_coeffs[pattern + 256 * group][0];
  }
}

// Per position of one segment (its eight samples in every quadword of s), the 32-bit sums
// of rows 0-3 (m[0]: rows 0, 1 | rows 2, 3, two partial sums each) and 4-7 (m[1]). As in the
// SSSE3 body each sample is split into s >> 1 and s & 1 so that no 16-bit pair sum of
// pmaddubsw can saturate, whatever the table.
inline void segment_sums(__m256i s, const int8_t* rows, __m256i (&m)[2]) {
  const __m256i ones = _mm256_set1_epi16(1), twos = _mm256_set1_epi16(2);
  __m256i high = _mm256_and_si256(_mm256_srli_epi16(s, 1), _mm256_set1_epi8(0x7F));
  __m256i low = _mm256_and_si256(s, _mm256_set1_epi8(1));
  for (int q = 0; q < 2; ++q) {
    __m256i raw = load32(rows + 32 * q);
    m[q] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(high, raw), twos),
                            _mm256_madd_epi16(_mm256_maddubs_epi16(low, raw), ones));
  }
}

// The outputs of the two segments in bytes 0-7 and 8-15 of s2 under their class rows.
inline __m128i filter_pair(__m128i s2, const int8_t* const (&rows)[2]) {
  __m256i a[2], b[2];
  segment_sums(_mm256_broadcastq_epi64(s2), rows[0], a);
  segment_sums(_mm256_permute4x64_epi64(_mm256_castsi128_si256(s2), 0x55), rows[1], b);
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

inline __m128i filter_pair(__m128i s2, int32_t t, int32_t group, bool classify) {
  const int8_t* rows[2];
  segment_classes(s2, t, group, classify, rows);
  return filter_pair(s2, rows);
}

// Two segments per step (x - 4..x + 11); a last single one goes through the pair filter
// with itself.
void row_segments(const uint8_t* from, uint8_t* to, int32_t width, int32_t t, int32_t group,
                  bool classify) {
  int32_t x = 8;
  for (; x + 12 <= width; x += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x - 4),
                     filter_pair(load16(from + x - 4), t, group, classify));
  if (x + 4 <= width) {
    __m128i s = load8(from + x - 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + x - 4),
                     filter_pair(_mm_unpacklo_epi64(s, s), t, group, classify));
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

void column_segments(uint8_t* top, int32_t stride, int32_t width, int32_t t, int32_t group,
                     bool classify) {
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m128i r[8], pairs[4];
    for (int k = 0; k < 8; ++k) r[k] = load8(top + static_cast<ptrdiff_t>(k) * stride + x);
    transpose8x8(r, pairs);
    for (int p = 0; p < 4; ++p) {
      __m128i out = filter_pair(pairs[p], t, group, classify);
      r[2 * p] = out, r[2 * p + 1] = _mm_srli_si128(out, 8);
    }
    transpose8x8(r, pairs);
    for (int k = 0; k < 8; ++k) {
      __m128i row = k & 1 ? _mm_srli_si128(pairs[k / 2], 8) : pairs[k / 2];
      _mm_storel_epi64(reinterpret_cast<__m128i*>(top + static_cast<ptrdiff_t>(k) * stride + x),
                       row);
    }
  }
  if (x < width) enh_column_segments_plain(top + x, stride, width - x, t, group, classify);
}

// --- Doubling upscalers ---

// A block of 32 pixels from column x: their neighbourhoods with the medians (taps 0-11) and
// per pixel the byte offset of its class in the prepared byte table.
struct pixel_block {
  __m256i n[enh_upscale_taps];
  alignas(32) uint16_t offset[block_pixels];
};

inline void load_block(const uint8_t* row, int32_t stride, int32_t x, bool classified,
                       pixel_block& block) {
  const uint8_t* above = row - stride;
  const uint8_t* below = row + stride;
  const __m256i zero = _mm256_setzero_si256();
  __m256i* n = block.n;
  n[0] = load32(above + x - 1), n[1] = load32(above + x), n[2] = load32(above + x + 1);
  n[3] = load32(row + x - 1), n[4] = load32(row + x), n[5] = load32(row + x + 1);
  n[6] = load32(below + x - 1), n[7] = load32(below + x), n[8] = load32(below + x + 1);
  n[9] = median3(n[1], n[3], n[4]);
  n[10] = median3(n[1], n[4], n[5]);
  n[11] = median3(n[3], n[4], n[7]);
  // Class per pixel as a byte (255 stands for the default class 256 until widened).
  __m256i classes = _mm256_set1_epi8(-1);
  __m256i is_default = classes;
  if (classified) {
    __m256i high = n[0], low = n[0];
    for (int k = 1; k < 9; ++k) high = _mm256_max_epu8(high, n[k]), low = _mm256_min_epu8(low, n[k]);
    // (high + low) >> 1 without overflow: the rounded-up average less the odd bit.
    __m256i mid = _mm256_sub_epi8(_mm256_avg_epu8(high, low),
                                  _mm256_and_si256(_mm256_xor_si256(high, low), _mm256_set1_epi8(1)));
    __m256i bits = zero;
    for (int k = 0; k < 8; ++k) {
      __m256i not_above = _mm256_cmpeq_epi8(_mm256_subs_epu8(n[k], mid), zero);
      bits = _mm256_or_si256(
          bits, _mm256_andnot_si256(not_above, _mm256_set1_epi8(static_cast<char>(1 << k))));
    }
    __m256i corner_above = _mm256_cmpeq_epi8(_mm256_subs_epu8(n[8], mid), zero);
    classes = _mm256_xor_si256(bits, _mm256_andnot_si256(corner_above, _mm256_set1_epi8(-1)));
    __m256i range = _mm256_subs_epu8(high, low);
    is_default = _mm256_cmpeq_epi8(_mm256_subs_epu8(range, _mm256_set1_epi8(flat_range - 1)), zero);
  }
  // Offsets class x class_bytes: 256 x 48 still fits 16 bits.
  const __m256i size = _mm256_set1_epi16(class_bytes);
  const __m256i default_offset = _mm256_set1_epi16(enh_upscale_classes * class_bytes);
  for (int half = 0; half < 2; ++half) {
    __m128i c = half ? _mm256_extracti128_si256(classes, 1) : _mm256_castsi256_si128(classes);
    __m128i d = half ? _mm256_extracti128_si256(is_default, 1) : _mm256_castsi256_si128(is_default);
    __m256i offset = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(c), size);
    offset = _mm256_blendv_epi8(offset, default_offset, _mm256_cvtepi8_epi16(d));
    _mm256_store_si256(reinterpret_cast<__m256i*>(block.offset + 16 * half), offset);
  }
}

// The four positions' sums of pixels 4j + i (low half) and 16 + 4j + i (high half), where
// Lane (a pshufd selector) repeats i: `lanes` holds taps 4q..4q + 3 of those pixels as bytes,
// one 32-bit word per pixel.
template <int Lane>
inline __m256i pixel_sums(const __m256i* lanes, const uint8_t* bytes, const pixel_block& block,
                          int j) {
  constexpr int i = Lane & 3;
  const uint8_t* low = bytes + block.offset[4 * j + i];
  const uint8_t* high = bytes + block.offset[16 + 4 * j + i];
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sum = _mm256_setzero_si256();
  for (int q = 0; q < enh_tap_quads; ++q) {
    __m256i coefficients = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low + 16 * q))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + 16 * q)), 1);
    sum = _mm256_add_epi32(
        sum, _mm256_madd_epi16(
                 _mm256_maddubs_epi16(_mm256_shuffle_epi32(lanes[q], Lane), coefficients), ones));
  }
  return sum;
}

// Rounded, limited bytes of pixels 4j..4j + 3 (low half) and 16 + 4j.. (high half): in each
// half the first 8 bytes are output row 0 (positions 0, 1 of each pixel), the rest row 1.
inline __m256i four_pixel_pairs(const __m256i* lanes, const uint8_t* bytes,
                                const pixel_block& block, int j) {
  const __m256i half = _mm256_set1_epi32(32);
  __m256i r[4] = {pixel_sums<0x00>(lanes, bytes, block, j), pixel_sums<0x55>(lanes, bytes, block, j),
                  pixel_sums<0xAA>(lanes, bytes, block, j), pixel_sums<0xFF>(lanes, bytes, block, j)};
  for (auto& sum : r) sum = _mm256_srai_epi32(_mm256_add_epi32(sum, half), 6);
  __m256i out = _mm256_packus_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
  out = _mm256_shufflelo_epi16(out, _MM_SHUFFLE(3, 1, 2, 0));
  out = _mm256_shufflehi_epi16(out, _MM_SHUFFLE(3, 1, 2, 0));
  return _mm256_shuffle_epi32(out, _MM_SHUFFLE(3, 1, 2, 0));
}

// Columns 1..length-2 in blocks of 32 (the last moved back to end at column length - 2, so
// the columns it repeats get the same bytes again): classes for 32 pixels at once, then two
// pixels per register, three pmaddubsw each against their classes' prepared rows.
void doubling(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out, int32_t out_stride,
              const int8_t* table, const void* prepared, int positions, bool classified) {
  auto* tables = static_cast<const enh_prepared_doubling*>(prepared);
  if (length < block_pixels + 2 || !tables->bytes_exact) {
    enh_doubling_ssse3(row, length, stride, out, out_stride, table, prepared, positions,
                       classified);
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(tables->bytes);
  for (int32_t start = 1; start < length - 1; start += block_pixels) {
    int32_t x = start + block_pixels <= length - 1 ? start : length - 1 - block_pixels;
    pixel_block block;
    load_block(row, stride, x, classified, block);
    // grouped[g][j]: taps 4g..4g + 3 of pixels 4j..4j + 3 and 16 + 4j..16 + 4j + 3.
    __m256i grouped[enh_tap_quads][4];
    for (int g = 0; g < enh_tap_quads; ++g) {
      const __m256i* n = block.n + 4 * g;
      __m256i low = _mm256_unpacklo_epi8(n[0], n[1]), high = _mm256_unpackhi_epi8(n[0], n[1]);
      __m256i low2 = _mm256_unpacklo_epi8(n[2], n[3]), high2 = _mm256_unpackhi_epi8(n[2], n[3]);
      grouped[g][0] = _mm256_unpacklo_epi16(low, low2);
      grouped[g][1] = _mm256_unpackhi_epi16(low, low2);
      grouped[g][2] = _mm256_unpacklo_epi16(high, high2);
      grouped[g][3] = _mm256_unpackhi_epi16(high, high2);
    }
    for (int j = 0; j < 4; j += 2) {
      __m256i lanes[enh_tap_quads], lanes2[enh_tap_quads];
      for (int g = 0; g < enh_tap_quads; ++g) lanes[g] = grouped[g][j], lanes2[g] = grouped[g][j + 1];
      __m256i a = four_pixel_pairs(lanes, bytes, block, j);
      __m256i b = four_pixel_pairs(lanes2, bytes, block, j + 1);
      // Row 0 of pixels 4j..4j + 7 (low) and 16 + 4j.. (high); row 1 likewise.
      __m256i row0 = _mm256_unpacklo_epi64(a, b), row1 = _mm256_unpackhi_epi64(a, b);
      uint8_t* at = out + 2 * (x + 4 * j);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(row0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32), _mm256_extracti128_si256(row0, 1));
      if (positions == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + out_stride), _mm256_castsi256_si128(row1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + out_stride + 32),
                         _mm256_extracti128_si256(row1, 1));
      }
    }
  }
}

}  // namespace

void enh_kernels_init_avx2(enh_kernels* kernels) {
  kernels->row_segments = row_segments;
  kernels->column_segments = column_segments;
  kernels->doubling = doubling;
}
