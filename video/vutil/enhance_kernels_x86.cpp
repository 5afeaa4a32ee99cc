// SSE2 bodies of the enhancement filters' hot loops; each gives the plain loops' bytes
// exactly. Products are summed in 32 bits (pmaddwd on 16-bit samples and coefficients), so
// no table, however trained, can saturate an intermediate: the only narrowing is the final
// limit to 0..255, which the pack instructions do as the plain code does.
#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"

namespace {

constexpr int flat_range = 6;  // as the plain classifier: max - min below this is flat

__m128i load16(const void* at) {
  return _mm_loadu_si128(static_cast<const __m128i*>(at));
}
__m128i load8(const void* at) {
  return _mm_loadl_epi64(static_cast<const __m128i*>(at));
}

// Signed bytes 0-7 (low) or 8-15 (high) of x as 16-bit lanes.
__m128i widen_low(__m128i x) {
  return _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
}
__m128i widen_high(__m128i x) {
  return _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
}

// Lane sums of four registers of four 32-bit partial sums: [sum a, sum b, sum c, sum d].
__m128i sum4(__m128i a, __m128i b, __m128i c, __m128i d) {
  __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// (sum + 32) >> 6 of two registers of four sums, limited to 0..255, as 8 bytes (low half).
__m128i round_pack(__m128i low, __m128i high) {
  const __m128i half = _mm_set1_epi32(32);
  low = _mm_srai_epi32(_mm_add_epi32(low, half), 6);
  high = _mm_srai_epi32(_mm_add_epi32(high, half), 6);
  __m128i words = _mm_packs_epi32(low, high);  // |sum >> 6| < 6200: exact
  return _mm_packus_epi16(words, words);
}

// --- Post-filter ---

// Pattern of the segment whose eight samples are bytes 0-7 of s (as enh_segment_pattern).
int32_t segment_pattern(__m128i s, int32_t t) {
  __m128i next = _mm_srli_si128(s, 1);
  __m128i difference = _mm_or_si128(_mm_subs_epu8(s, next), _mm_subs_epu8(next, s));
  __m128i above = _mm_subs_epu8(difference, _mm_set1_epi8(static_cast<char>(t)));
  int32_t pattern = ~_mm_movemask_epi8(_mm_cmpeq_epi8(above, _mm_setzero_si128())) & 0x7F;
  int32_t edge = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(difference, 3)));
  if (edge > 2 * t) {
    pattern += 128;
    if (edge < 4 * t) pattern ^= 8;
  }
  return pattern;
}

// The eight outputs of a segment (bytes 0-7 of s) under the class rows at `rows` (8 x 8).
__m128i filter_segment(__m128i s, const int8_t* rows) {
  __m128i samples = _mm_unpacklo_epi8(s, _mm_setzero_si128());
  __m128i m[8];
  for (int q = 0; q < 4; ++q) {
    __m128i raw = load16(rows + 16 * q);
    m[2 * q] = _mm_madd_epi16(samples, widen_low(raw));
    m[2 * q + 1] = _mm_madd_epi16(samples, widen_high(raw));
  }
  return round_pack(sum4(m[0], m[1], m[2], m[3]), sum4(m[4], m[5], m[6], m[7]));
}

// The same with SSSE3's byte multiply-add. Its 16-bit pair sums saturate for large
// coefficients, so each sample is split into s >> 1 (at most 127: a pair sum stays within
// 127 x 256) and s & 1, and the halves are joined in 32 bits: exact for any table.
__attribute__((target("ssse3"))) __m128i filter_segment_ssse3(__m128i s, const int8_t* rows) {
  __m128i both = _mm_unpacklo_epi64(s, s);
  __m128i high = _mm_and_si128(_mm_srli_epi16(both, 1), _mm_set1_epi8(0x7F));
  __m128i low = _mm_and_si128(both, _mm_set1_epi8(1));
  const __m128i ones = _mm_set1_epi16(1), twos = _mm_set1_epi16(2);
  __m128i m[4];
  for (int q = 0; q < 4; ++q) {
    __m128i raw = load16(rows + 16 * q);  // rows 2q and 2q + 1
    m[q] = _mm_add_epi32(_mm_madd_epi16(_mm_maddubs_epi16(high, raw), twos),
                         _mm_madd_epi16(_mm_maddubs_epi16(low, raw), ones));
  }
  return round_pack(_mm_hadd_epi32(m[0], m[1]), _mm_hadd_epi32(m[2], m[3]));
}

int32_t segment_class(__m128i s, int32_t t, int32_t group, bool classify) {
  return classify ? segment_pattern(s, t) + 256 * group : enh_postprocess_classes;
}

using segment_filter = __m128i(__m128i, const int8_t*);

template <segment_filter Filter>
__attribute__((always_inline)) inline void row_segments_body(const uint8_t* from, uint8_t* to,
                                                             int32_t width, int32_t t,
                                                             int32_t group, bool classify) {
  for (int32_t x = 8; x + 4 <= width; x += 8) {
    __m128i s = load8(from + x - 4);
    __m128i out =
        Filter(s, vutil_enhance_postprocess_coeffs[segment_class(s, t, group, classify)][0]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + x - 4), out);
  }
}

template <segment_filter Filter>
__attribute__((always_inline)) inline void column_segments_body(uint8_t* top, int32_t stride,
                                                                int32_t width, int32_t t,
                                                                int32_t group, bool classify) {
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    // Eight rows of eight columns, transposed so that each register holds two columns.
    __m128i r[8];
    for (int k = 0; k < 8; ++k) r[k] = load8(top + static_cast<ptrdiff_t>(k) * stride + x);
    __m128i a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpacklo_epi8(r[2], r[3]);
    __m128i c = _mm_unpacklo_epi8(r[4], r[5]), d = _mm_unpacklo_epi8(r[6], r[7]);
    __m128i ab_low = _mm_unpacklo_epi16(a, b), ab_high = _mm_unpackhi_epi16(a, b);
    __m128i cd_low = _mm_unpacklo_epi16(c, d), cd_high = _mm_unpackhi_epi16(c, d);
    __m128i columns[4] = {_mm_unpacklo_epi32(ab_low, cd_low), _mm_unpackhi_epi32(ab_low, cd_low),
                          _mm_unpacklo_epi32(ab_high, cd_high),
                          _mm_unpackhi_epi32(ab_high, cd_high)};
    alignas(16) uint8_t filtered[8][8];  // [column][row]
    for (int pair = 0; pair < 4; ++pair)
      for (int half = 0; half < 2; ++half) {
        __m128i s = half ? _mm_srli_si128(columns[pair], 8) : columns[pair];
        __m128i out =
            Filter(s, vutil_enhance_postprocess_coeffs[segment_class(s, t, group, classify)][0]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(filtered[2 * pair + half]), out);
      }
    // Back to rows: the same transposition undoes itself.
    for (int k = 0; k < 8; ++k) r[k] = load8(filtered[k]);
    a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpacklo_epi8(r[2], r[3]);
    c = _mm_unpacklo_epi8(r[4], r[5]), d = _mm_unpacklo_epi8(r[6], r[7]);
    ab_low = _mm_unpacklo_epi16(a, b), ab_high = _mm_unpackhi_epi16(a, b);
    cd_low = _mm_unpacklo_epi16(c, d), cd_high = _mm_unpackhi_epi16(c, d);
    __m128i rows[4] = {_mm_unpacklo_epi32(ab_low, cd_low), _mm_unpackhi_epi32(ab_low, cd_low),
                       _mm_unpacklo_epi32(ab_high, cd_high), _mm_unpackhi_epi32(ab_high, cd_high)};
    for (int k = 0; k < 8; ++k) {
      __m128i row = k & 1 ? _mm_srli_si128(rows[k / 2], 8) : rows[k / 2];
      _mm_storel_epi64(reinterpret_cast<__m128i*>(top + static_cast<ptrdiff_t>(k) * stride + x),
                       row);
    }
  }
  if (x < width) enh_column_segments_plain(top + x, stride, width - x, t, group, classify);
}

void row_segments(const uint8_t* from, uint8_t* to, int32_t width, int32_t t, int32_t group,
                  bool classify) {
  row_segments_body<filter_segment>(from, to, width, t, group, classify);
}

void column_segments(uint8_t* top, int32_t stride, int32_t width, int32_t t, int32_t group,
                     bool classify) {
  column_segments_body<filter_segment>(top, stride, width, t, group, classify);
}

__attribute__((target("ssse3"))) void row_segments_ssse3(const uint8_t* from, uint8_t* to,
                                                         int32_t width, int32_t t, int32_t group,
                                                         bool classify) {
  row_segments_body<filter_segment_ssse3>(from, to, width, t, group, classify);
}

__attribute__((target("ssse3"))) void column_segments_ssse3(uint8_t* top, int32_t stride,
                                                            int32_t width, int32_t t, int32_t group,
                                                            bool classify) {
  column_segments_body<filter_segment_ssse3>(top, stride, width, t, group, classify);
}

// --- Doubling upscalers ---

constexpr int prepared_classes = enh_prepared_classes;
constexpr int tap_pairs = enh_tap_pairs;
constexpr int tap_quads = enh_tap_quads;

thread_local enh_prepared_doubling prepared_table;

// The table that prepared_table was last readied from, as it was then: a call with the same
// bytes (every frame of a call, unless a training run rewrote the table) keeps the result.
struct prepared_source {
  int8_t rows[prepared_classes * 4 * enh_upscale_taps];
  int positions;
};
thread_local prepared_source prepared_from = {{}, 0};

const void* prepare(const int8_t* table, int positions) {
  enh_prepared_doubling& out = prepared_table;
  size_t bytes = static_cast<size_t>(prepared_classes) * positions * enh_upscale_taps;
  if (prepared_from.positions == positions && std::memcmp(prepared_from.rows, table, bytes) == 0)
    return &out;
  std::memcpy(prepared_from.rows, table, bytes);
  prepared_from.positions = positions;
  out.bytes_exact = true;
  for (int c = 0; c < prepared_classes; ++c) {
    alignas(16) int16_t words[tap_pairs][8] = {};
    alignas(16) int8_t bytes[tap_quads][16] = {};
    for (int p = 0; p < positions; ++p) {
      const int8_t* row = table + (c * positions + p) * enh_upscale_taps;
      for (int j = 0; j < tap_pairs; ++j) {
        words[j][2 * p] = row[2 * j];
        words[j][2 * p + 1] = row[2 * j + 1];
        int a = row[2 * j], b = row[2 * j + 1];
        if (std::max(a, 0) + std::max(b, 0) > 128 || std::min(a, 0) + std::min(b, 0) < -128)
          out.bytes_exact = false;
      }
      for (int q = 0; q < tap_quads; ++q)
        for (int k = 0; k < 4; ++k) {
          bytes[q][4 * p + k] = row[4 * q + k];
          out.quads[c * tap_quads + q][8 * (p / 2) + 4 * (p % 2) + k] = row[4 * q + k];
        }
    }
    int8_t* halves = out.halves[c];
    std::memset(halves, 0, sizeof out.halves[c]);
    for (int p = 0; p < positions; ++p) {
      const int8_t* row = table + (c * positions + p) * enh_upscale_taps;
      std::memcpy(halves + 8 * p, row, 8);
      std::memcpy(halves + 32 + 8 * p, row + 8, 4);
    }
    std::memcpy(out.words[c * tap_pairs], words, sizeof words);
    std::memcpy(out.bytes[c * tap_quads], bytes, sizeof bytes);
    for (int p = positions; p < 4; ++p)
      for (int q = 0; q < tap_quads; ++q)
        for (int k = 0; k < 4; ++k) out.quads[c * tap_quads + q][8 * (p / 2) + 4 * (p % 2) + k] = 0;
  }
  return &out;
}

__m128i median3(__m128i a, __m128i b, __m128i c) {
  return _mm_max_epu8(_mm_min_epu8(a, b), _mm_min_epu8(_mm_max_epu8(a, b), c));
}

// The four positions' sums of the pixel in lane `Lane` (a pshufd selector) of `lanes`.
template <int Lane>
__m128i pixel_sums(const __m128i* lanes, const __m128i* rows, int32_t c) {
  const __m128i* coefficients = rows + c * tap_pairs;
  __m128i sum = _mm_madd_epi16(_mm_shuffle_epi32(lanes[0], Lane), coefficients[0]);
  for (int j = 1; j < tap_pairs; ++j)
    sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_shuffle_epi32(lanes[j], Lane), coefficients[j]));
  return sum;
}

// The same from the byte layout: `lanes` holds taps 4q..4q + 3 of four pixels as bytes.
template <int Lane>
__attribute__((target("ssse3"), always_inline)) inline __m128i pixel_sums_bytes(
    const __m128i* lanes, const __m128i* rows, int32_t c) {
  const __m128i* coefficients = rows + c * tap_quads;
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum =
      _mm_madd_epi16(_mm_maddubs_epi16(_mm_shuffle_epi32(lanes[0], Lane), coefficients[0]), ones);
  for (int q = 1; q < tap_quads; ++q)
    sum = _mm_add_epi32(
        sum, _mm_madd_epi16(_mm_maddubs_epi16(_mm_shuffle_epi32(lanes[q], Lane), coefficients[q]),
                            ones));
  return sum;
}

// (sum + 32) >> 6 of four pixels' four sums, limited to 0..255, as 16 bytes.
__m128i round_pack_words(const __m128i (&sums)[4]) {
  const __m128i half = _mm_set1_epi32(32);
  __m128i r[4];
  for (int k = 0; k < 4; ++k) r[k] = _mm_srai_epi32(_mm_add_epi32(sums[k], half), 6);
  return _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
}

// A block of 16 pixels: their neighbourhoods with the medians (taps 0-11) and classes.
struct pixel_block {
  __m128i n[enh_upscale_taps];
  alignas(16) uint8_t pattern[16];
  alignas(16) uint8_t flat[16];
};

__attribute__((always_inline)) inline void load_block(const uint8_t* row, int32_t stride, int32_t x,
                                                      bool classified, pixel_block& block) {
  const uint8_t* above = row - stride;
  const uint8_t* below = row + stride;
  const __m128i zero = _mm_setzero_si128();
  __m128i* n = block.n;
  uint8_t* pattern = block.pattern;
  uint8_t* flat = block.flat;
  n[0] = load16(above + x - 1), n[1] = load16(above + x), n[2] = load16(above + x + 1);
  n[3] = load16(row + x - 1), n[4] = load16(row + x), n[5] = load16(row + x + 1);
  n[6] = load16(below + x - 1), n[7] = load16(below + x), n[8] = load16(below + x + 1);
  n[9] = median3(n[1], n[3], n[4]);
  n[10] = median3(n[1], n[4], n[5]);
  n[11] = median3(n[3], n[4], n[7]);
  if (classified) {
    __m128i high = n[0], low = n[0];
    for (int k = 1; k < 9; ++k) high = _mm_max_epu8(high, n[k]), low = _mm_min_epu8(low, n[k]);
    // (high + low) >> 1 without overflow: the rounded-up average less the odd bit.
    __m128i mid = _mm_sub_epi8(_mm_avg_epu8(high, low),
                               _mm_and_si128(_mm_xor_si128(high, low), _mm_set1_epi8(1)));
    __m128i bits = zero;
    for (int k = 0; k < 8; ++k) {
      __m128i not_above = _mm_cmpeq_epi8(_mm_subs_epu8(n[k], mid), zero);
      bits =
          _mm_or_si128(bits, _mm_andnot_si128(not_above, _mm_set1_epi8(static_cast<char>(1 << k))));
    }
    __m128i corner_above = _mm_cmpeq_epi8(_mm_subs_epu8(n[8], mid), zero);
    bits = _mm_xor_si128(bits, _mm_andnot_si128(corner_above, _mm_set1_epi8(-1)));
    __m128i range = _mm_subs_epu8(high, low);
    __m128i is_flat = _mm_cmpeq_epi8(_mm_subs_epu8(range, _mm_set1_epi8(flat_range - 1)), zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(pattern), bits);
    _mm_store_si128(reinterpret_cast<__m128i*>(flat), is_flat);
  }
}

// Per pixel of the block, `Taps` consecutive taps from tap Taps x g of group g, in one
// 32-bit word: two 16-bit samples (Taps 2, for pmaddwd) or four bytes (Taps 4, pmaddubsw).
template <int Taps>
__attribute__((always_inline)) inline void group_taps(const pixel_block& block,
                                                      uint32_t (*grouped)[16]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i* n = block.n;
  for (int g = 0; g < enh_upscale_taps / Taps; ++g) {
    __m128i low, high, low2, high2;
    if constexpr (Taps == 4) {
      low = _mm_unpacklo_epi8(n[4 * g], n[4 * g + 1]);
      high = _mm_unpackhi_epi8(n[4 * g], n[4 * g + 1]);
      low2 = _mm_unpacklo_epi8(n[4 * g + 2], n[4 * g + 3]);
      high2 = _mm_unpackhi_epi8(n[4 * g + 2], n[4 * g + 3]);
    } else {
      low = _mm_unpacklo_epi8(n[2 * g], zero), high = _mm_unpackhi_epi8(n[2 * g], zero);
      low2 = _mm_unpacklo_epi8(n[2 * g + 1], zero), high2 = _mm_unpackhi_epi8(n[2 * g + 1], zero);
    }
    auto* to = reinterpret_cast<__m128i*>(grouped[g]);
    _mm_store_si128(to, _mm_unpacklo_epi16(low, low2));
    _mm_store_si128(to + 1, _mm_unpackhi_epi16(low, low2));
    _mm_store_si128(to + 2, _mm_unpacklo_epi16(high, high2));
    _mm_store_si128(to + 3, _mm_unpackhi_epi16(high, high2));
  }
}

// Four pixels' sums (positions 0-3 each) rounded, limited and stored at columns 2x.. of the
// output row(s).
__attribute__((always_inline)) inline void store_four(const __m128i (&sums)[4], uint8_t* out,
                                                      int32_t out_stride, int32_t x,
                                                      int positions) {
  // Bytes: positions 0-3 of pixel 0, then of pixels 1, 2, 3; regrouped so that the low half
  // holds positions 0-1 (first output row) and the high half positions 2-3.
  __m128i bytes = round_pack_words(sums);
  bytes = _mm_shufflelo_epi16(bytes, _MM_SHUFFLE(3, 1, 2, 0));
  bytes = _mm_shufflehi_epi16(bytes, _MM_SHUFFLE(3, 1, 2, 0));
  bytes = _mm_shuffle_epi32(bytes, _MM_SHUFFLE(3, 1, 2, 0));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * x), bytes);
  if (positions == 4)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + out_stride + 2 * x),
                     _mm_srli_si128(bytes, 8));
}

// Blocks of 16 from column 1; the last block is moved back to end at column length - 2 (the
// columns it repeats get the same bytes again), so only rows under 18 go plain.
int32_t block_start(int32_t block, int32_t length) {
  return block + 16 <= length - 1 ? block : length - 17;
}

__attribute__((always_inline)) inline int32_t class_of(const pixel_block& block, bool classified,
                                                       int i) {
  return !classified || block.flat[i] ? enh_upscale_classes : block.pattern[i];
}

// Columns 1..length-2 in blocks of 16: neighbourhoods, classes and medians for 16 pixels at
// once, then per pixel six pmaddwd against its class's prepared rows.
void doubling(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out, int32_t out_stride,
              const int8_t* table, const void* prepared, int positions, bool classified) {
  if (length < 18) {
    enh_doubling_span_plain(row, 1, length - 1, stride, out, out_stride, table, positions,
                            classified);
    return;
  }
  const auto* rows = reinterpret_cast<const __m128i*>(
      static_cast<const enh_prepared_doubling*>(prepared)->words);
  for (int32_t start = 1; start < length - 1; start += 16) {
    int32_t x = block_start(start, length);
    pixel_block block;
    load_block(row, stride, x, classified, block);
    alignas(16) uint32_t grouped[tap_pairs][16];
    group_taps<2>(block, grouped);
    for (int i = 0; i < 16; i += 4) {
      __m128i lanes[tap_pairs];
      for (int g = 0; g < tap_pairs; ++g)
        lanes[g] = _mm_load_si128(reinterpret_cast<const __m128i*>(grouped[g] + i));
      __m128i sums[4] = {pixel_sums<0x00>(lanes, rows, class_of(block, classified, i)),
                         pixel_sums<0x55>(lanes, rows, class_of(block, classified, i + 1)),
                         pixel_sums<0xAA>(lanes, rows, class_of(block, classified, i + 2)),
                         pixel_sums<0xFF>(lanes, rows, class_of(block, classified, i + 3))};
      store_four(sums, out, out_stride, x + i, positions);
    }
  }
}

// The same with pmaddubsw on the byte layout (three multiply-adds per pixel instead of six)
// when the table allows it exactly.
__attribute__((target("ssse3"))) void doubling_ssse3(const uint8_t* row, int32_t length,
                                                     int32_t stride, uint8_t* out,
                                                     int32_t out_stride, const int8_t* table,
                                                     const void* prepared, int positions,
                                                     bool classified) {
  auto* tables = static_cast<const enh_prepared_doubling*>(prepared);
  if (length < 18 || !tables->bytes_exact) {
    doubling(row, length, stride, out, out_stride, table, prepared, positions, classified);
    return;
  }
  const auto* rows = reinterpret_cast<const __m128i*>(tables->bytes);
  for (int32_t start = 1; start < length - 1; start += 16) {
    int32_t x = block_start(start, length);
    pixel_block block;
    load_block(row, stride, x, classified, block);
    alignas(16) uint32_t grouped[tap_quads][16];
    group_taps<4>(block, grouped);
    for (int i = 0; i < 16; i += 4) {
      __m128i lanes[tap_quads];
      for (int g = 0; g < tap_quads; ++g)
        lanes[g] = _mm_load_si128(reinterpret_cast<const __m128i*>(grouped[g] + i));
      __m128i sums[4] = {pixel_sums_bytes<0x00>(lanes, rows, class_of(block, classified, i)),
                         pixel_sums_bytes<0x55>(lanes, rows, class_of(block, classified, i + 1)),
                         pixel_sums_bytes<0xAA>(lanes, rows, class_of(block, classified, i + 2)),
                         pixel_sums_bytes<0xFF>(lanes, rows, class_of(block, classified, i + 3))};
      store_four(sums, out, out_stride, x + i, positions);
    }
  }
}

}  // namespace

void enh_kernels_init_sse2(enh_kernels* kernels) {
  kernels->row_segments = row_segments;
  kernels->column_segments = column_segments;
  kernels->prepare = prepare;
  kernels->doubling = doubling;
}

void enh_kernels_init_ssse3(enh_kernels* kernels) {
  kernels->row_segments = row_segments_ssse3;
  kernels->column_segments = column_segments_ssse3;
  kernels->doubling = doubling_ssse3;
}

void enh_doubling_ssse3(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                        int32_t out_stride, const int8_t* table, const void* prepared,
                        int positions, bool classified) {
  doubling_ssse3(row, length, stride, out, out_stride, table, prepared, positions, classified);
}
