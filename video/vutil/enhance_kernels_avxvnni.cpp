// AVX-VNNI bodies of the enhancement filters: the post-filter's passes and the doubling
// upscalers; they give the plain loops' bytes exactly. This file is built with AVX2 and
// AVX-VNNI enabled; its bodies run only when the flag word holds both.
#include <immintrin.h>

#include <cstring>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_avx2.h"
#include "video/vutil/enhance_internal.h"

namespace {

// --- Post-filter ---

// The rows of one quantiser group and the default class, laid out by tap quad: per class,
// 32 bytes of taps 0-3 of positions 0-7 (one position per 32-bit lane), then 32 of taps 4-7.
// Two dot products against the segment's two sample quads, each repeated in every lane, then
// leave the eight positions' whole sums in their own lanes: no horizontal adds. `source`
// holds the rows they were readied from, to tell when the table has changed.
constexpr int quad_rows_classes = 257;  // patterns 0-255, then the default class
constexpr int quad_rows_bytes = enh_postprocess_positions * enh_postprocess_taps;
struct quad_rows {
  alignas(32) int8_t rows[quad_rows_classes][quad_rows_bytes];
  int8_t source[quad_rows_classes][quad_rows_bytes];
  int32_t group = -1;
};
thread_local quad_rows prepared_quad_rows;

void prepare_segments(int32_t group) {
  quad_rows& out = prepared_quad_rows;
  const int8_t* group_rows = vutil_enhance_postprocess_coeffs[256 * group][0];
  const int8_t* default_rows = vutil_enhance_postprocess_coeffs[enh_postprocess_classes][0];
  const size_t group_bytes = 256 * quad_rows_bytes;
  if (out.group == group && std::memcmp(out.source[0], group_rows, group_bytes) == 0 &&
      std::memcmp(out.source[256], default_rows, quad_rows_bytes) == 0)
    return;
  std::memcpy(out.source[0], group_rows, group_bytes);
  std::memcpy(out.source[256], default_rows, quad_rows_bytes);
  out.group = group;
  for (int c = 0; c < quad_rows_classes; ++c)
    for (int p = 0; p < enh_postprocess_positions; ++p)
      for (int k = 0; k < enh_postprocess_taps; ++k)
        out.rows[c][32 * (k / 4) + 4 * p + k % 4] = out.source[c][8 * p + k];
}

// The eight outputs of a segment under prepared rows, plus 32, over 64: `quads` gives its
// sample quad 0 or 1 repeated in every lane.
template <class Quads>
__attribute__((always_inline)) inline __m256i segment_sums(const Quads& quads, int segment,
                                                           const int8_t* rows) {
  __m256i sum = _mm256_dpbusd_avx_epi32(_mm256_set1_epi32(32), quads(2 * segment), load32(rows));
  sum = _mm256_dpbusd_avx_epi32(sum, quads(2 * segment + 1), load32(rows + 32));
  return _mm256_srai_epi32(sum, 6);
}

// Segments `first` and `first` + 1 under their prepared rows.
template <class Quads>
__attribute__((always_inline)) inline __m128i filter_two(const Quads& quads, int first,
                                                         const int8_t* first_rows,
                                                         const int8_t* second_rows) {
  // Words a0-a3 b0-b3 | a4-a7 b4-b7 (|sum >> 6| < 4100: exact), quadwords into segment
  // order, then bytes limited to 0..255.
  __m256i words =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(segment_sums(quads, first, first_rows),
                                                  segment_sums(quads, first + 1, second_rows)),
                               0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

// Segments 0-3 under their prepared rows: 32 bytes in segment order.
template <class Quads>
__attribute__((always_inline)) inline __m256i four_segments(const Quads& quads,
                                                            const int8_t* const (&rows)[4]) {
  // Words a0-a3 b0-b3 | a4-a7 b4-b7 and the same of c, d (|sum >> 6| < 4100: exact), bytes
  // a0-a3 b0-b3 c0-c3 d0-d3 | a4-a7 ..., then quads into segment order.
  __m256i ab = _mm256_packs_epi32(segment_sums(quads, 0, rows[0]), segment_sums(quads, 1, rows[1]));
  __m256i cd = _mm256_packs_epi32(segment_sums(quads, 2, rows[2]), segment_sums(quads, 3, rows[3]));
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Sample quads read from memory (a broadcast load each) ...
struct memory_quads {
  const uint8_t* samples;
  __m256i operator()(int quad) const {
    int32_t four;
    std::memcpy(&four, samples + 4 * quad, 4);
    return _mm256_set1_epi32(four);
  }
};

// ... or taken from a register of four segments (one permute each).
struct register_quads {
  __m256i samples;
  __m256i operator()(int quad) const {
    return _mm256_permutevar8x32_epi32(samples, _mm256_set1_epi32(quad));
  }
};

// The prepared rows of the four segments in bytes 0-7, 8-15, 16-23 and 24-31 of `s`, as
// enh_segment_pattern classes them; `next` holds each segment's samples one place on (its
// last byte is not used). Three threshold masks give all four patterns at once.
__attribute__((always_inline)) inline void segment_rows4(__m256i s, __m256i next, int32_t t,
                                                         bool classify, const quad_rows& prepared,
                                                         const int8_t* (&rows)[4]) {
  if (!classify) {
    rows[0] = rows[1] = rows[2] = rows[3] = prepared.rows[256];
    return;
  }
  const __m256i zero = _mm256_setzero_si256();
  __m256i difference = _mm256_or_si256(_mm256_subs_epu8(s, next), _mm256_subs_epu8(next, s));
  auto at_most = [&](int32_t limit) {
    __m256i over = _mm256_subs_epu8(difference, _mm256_set1_epi8(static_cast<char>(limit)));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(over, zero)));
  };
  // Per segment byte: bits 0-6 for the differences above t; the edge difference (bit 3) above
  // 2t sets bit 7, and also below 4t flips bit 3.
  uint32_t above = ~at_most(t) & 0x7F7F7F7Fu;
  uint32_t wide = (~at_most(2 * t) >> 3) & 0x01010101u;
  uint32_t middle = wide & (at_most(4 * t - 1) >> 3);
  uint32_t patterns = above | wide << 7;
  patterns ^= middle << 3;
  for (int h = 0; h < 4; ++h) rows[h] = prepared.rows[(patterns >> (8 * h)) & 0xFF];
}

// The same for two segments (bytes 0-7 and 8-15 of s2).
void segment_rows2(__m128i s2, int32_t t, bool classify, const quad_rows& prepared,
                   const int8_t* (&rows)[2]) {
  const int8_t* four[4];
  __m256i s = _mm256_castsi128_si256(s2);
  segment_rows4(s, _mm256_castsi128_si256(_mm_srli_si128(s2, 1)), t, classify, prepared, four);
  rows[0] = four[0], rows[1] = four[1];
}

// Four segments per step (x - 4..x + 27, reading one sample on), then two, then a last
// single one with itself.
void row_segments_dot(const uint8_t* from, uint8_t* to, int32_t width, int32_t t, int32_t,
                      bool classify) {
  const quad_rows& prepared = prepared_quad_rows;
  int32_t x = 8;
  for (; x + 28 < width; x += 32) {
    const uint8_t* s = from + x - 4;
    const int8_t* rows[4];
    segment_rows4(load32(s), load32(s + 1), t, classify, prepared, rows);
    const memory_quads quads{s};
    __m256i bytes = four_segments(quads, rows);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + x - 4), bytes);
  }
  for (; x + 12 <= width; x += 16) {
    const int8_t* rows[2];
    segment_rows2(load16(from + x - 4), t, classify, prepared, rows);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x - 4),
                     filter_two(memory_quads{from + x - 4}, 0, rows[0], rows[1]));
  }
  if (x + 4 <= width) {
    __m128i s = load8(from + x - 4);
    alignas(16) uint8_t twice[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(twice), _mm_unpacklo_epi64(s, s));
    const int8_t* rows[2];
    segment_rows2(load16(twice), t, classify, prepared, rows);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + x - 4),
                     filter_two(memory_quads{twice}, 0, rows[0], rows[1]));
  }
}

// Eight columns per step, transposed into two registers of four segments each.
void column_segments_dot(uint8_t* top, int32_t stride, int32_t width, int32_t t, int32_t group,
                         bool classify) {
  const quad_rows& prepared = prepared_quad_rows;
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m128i r[8], pairs[4];
    load_columns8(top, stride, x, pairs);
    for (int half = 0; half < 2; ++half) {
      const register_quads quads{_mm256_set_m128i(pairs[2 * half + 1], pairs[2 * half])};
      const int8_t* rows[4];
      segment_rows4(quads.samples, _mm256_srli_si256(quads.samples, 1), t, classify, prepared,
                    rows);
      __m256i bytes = four_segments(quads, rows);
      __m128i low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
      r[4 * half] = low, r[4 * half + 1] = _mm_srli_si128(low, 8);
      r[4 * half + 2] = high, r[4 * half + 3] = _mm_srli_si128(high, 8);
    }
    store_columns8(r, top, stride, x);
  }
  if (x < width) enh_column_segments_plain(top + x, stride, width - x, t, group, classify);
}

// --- Doubling upscalers ---

// One class of the prepared halves rows (enh_prepared_doubling::halves): 256 x 64 + 64 still
// fits 16 bits.
constexpr int class_bytes = 64;

// A block's samples by pixel in column order: taps 0-7 (quads 0 and 1) as 8 bytes, and taps
// 8-11 as 4, so that each pixel's quads are one broadcast load away.
struct staged_block {
  alignas(32) uint64_t first[enh_block_pixels];
  alignas(32) uint32_t third[enh_block_pixels];
};

void store16(void* at, __m128i value) {
  _mm_storeu_si128(static_cast<__m128i*>(at), value);
}

// The grouped quads (pixels 4j..4j + 3 in the low half of each, 16 + 4j.. in the high half)
// into column order.
inline void stage(const __m256i (&grouped)[enh_tap_quads][4], staged_block& staged) {
  for (int j = 0; j < 4; ++j) {
    __m256i low = _mm256_unpacklo_epi32(grouped[0][j], grouped[1][j]);
    __m256i high = _mm256_unpackhi_epi32(grouped[0][j], grouped[1][j]);
    store16(staged.first + 4 * j, _mm256_castsi256_si128(low));
    store16(staged.first + 4 * j + 2, _mm256_castsi256_si128(high));
    store16(staged.first + 16 + 4 * j, _mm256_extracti128_si256(low, 1));
    store16(staged.first + 16 + 4 * j + 2, _mm256_extracti128_si256(high, 1));
    store16(staged.third + 4 * j, _mm256_castsi256_si128(grouped[2][j]));
    store16(staged.third + 16 + 4 * j, _mm256_extracti128_si256(grouped[2][j], 1));
  }
}

// Pixel i's lane pairs: position p's sum (plus 32) split over lanes 2p and 2p + 1. Each dot
// product of four bytes adds exactly into 32 bits, whatever the table.
__attribute__((always_inline)) inline __m256i pixel_halves(const staged_block& staged, int i,
                                                           const uint8_t* rows) {
  const __m256i half = _mm256_setr_epi32(32, 0, 32, 0, 32, 0, 32, 0);
  __m256i sum = _mm256_dpbusd_avx_epi32(
      half, _mm256_set1_epi64x(static_cast<int64_t>(staged.first[i])), load32(rows));
  return _mm256_dpbusd_avx_epi32(sum, _mm256_set1_epi32(static_cast<int32_t>(staged.third[i])),
                                 load32(rows + 32));
}

// Pixels i, i + 1: positions 0, 1 of each in the low half, 2, 3 in the high half, over 64.
__attribute__((always_inline)) inline __m256i two_pixels(const staged_block& staged,
                                                         const uint8_t* table,
                                                         const enh_pixel_block& block, int i) {
  return _mm256_srai_epi32(
      _mm256_hadd_epi32(pixel_halves(staged, i, table + block.offset[i]),
                        pixel_halves(staged, i + 1, table + block.offset[i + 1])),
      6);
}

void doubling_dot(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                  int32_t out_stride, const enh_prepared_doubling* tables, int positions,
                  bool classified) {
  const auto* table = reinterpret_cast<const uint8_t*>(tables->halves);
  for (int32_t start = 1; start < length - 1; start += enh_block_pixels) {
    int32_t x = start + enh_block_pixels <= length - 1 ? start : length - 1 - enh_block_pixels;
    enh_pixel_block block;
    load_block(row, stride, x, classified, class_bytes, block);
    __m256i grouped[enh_tap_quads][4];
    group_quads(block, grouped);
    staged_block staged;
    stage(grouped, staged);
    for (int i = 0; i < enh_block_pixels; i += 8) {
      // |sum >> 6| < 6200: the packs are exact, the last one limits to 0..255. Each half
      // is then eight pixels' bytes of one output row in column order.
      __m256i first = _mm256_packs_epi32(two_pixels(staged, table, block, i),
                                         two_pixels(staged, table, block, i + 2));
      __m256i second = _mm256_packs_epi32(two_pixels(staged, table, block, i + 4),
                                          two_pixels(staged, table, block, i + 6));
      __m256i bytes = _mm256_packus_epi16(first, second);
      uint8_t* at = out + 2 * (x + i);
      store16(at, _mm256_castsi256_si128(bytes));
      if (positions == 4) store16(at + out_stride, _mm256_extracti128_si256(bytes, 1));
    }
  }
}

// Columns 1..length-2 in blocks of 32 as the AVX2 body; rows too short for a block go to the
// SSSE3 body.
void doubling(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out, int32_t out_stride,
              const int8_t* table, const void* prepared, int positions, bool classified) {
  if (length < enh_block_pixels + 2)
    enh_doubling_ssse3(row, length, stride, out, out_stride, table, prepared, positions,
                       classified);
  else
    doubling_dot(row, length, stride, out, out_stride,
                 static_cast<const enh_prepared_doubling*>(prepared), positions, classified);
}

}  // namespace

void enh_kernels_init_avx_vnni(enh_kernels* kernels) {
  kernels->row_segments = row_segments_dot;
  kernels->column_segments = column_segments_dot;
  kernels->prepare_segments = prepare_segments;
  kernels->doubling = doubling;
}
