// AVX2 bodies of the encoder's intra analyses. Intra_4x4: the thirteen neighbours (after
// substitution) sit in one register; the two filters every directional mode is made of (the
// 2-tap and the 3-tap one) are formed once over the whole edge, and each mode's 16 samples are
// then byte picks from the edge and the two filtered edges. Two modes share a register, one
// per 128-bit lane. Intra_16x16: below. This file is compiled with AVX2 enabled
// (cmake/modules.cmake gives every *_avx2.cpp that option); its bodies run only when the flag
// word holds AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "video/h264/h264_intra_pred_internal.h"
#include "video/h264/h264_sad_avx2_internal.h"

namespace {

// The edge register: e[0] = e[1] = p[-1, 3], e[2..4] = p[-1, 2..0], e[5] = p[-1, -1],
// e[6..13] = p[0..7, -1], e[14] = p[7, -1] again and e[15] the DC value. The repeated ends
// let the 3-tap filter serve the modes' corner formulas ((a + 3 b + 2) >> 2 is the filter
// over a, b, b) and the DC value makes mode 2 one more pick.
constexpr int left_at(int y) { return 4 - y; }  // y = -1 is the top-left sample
constexpr int top_at(int x) { return 6 + x; }   // x = -1 is the top-left sample
constexpr int kDcAt = 15;

// Which register a sample is picked from: the edge, the 2-tap filter f2[i] = (e[i] + e[i + 1]
// + 1) >> 1 or the 3-tap filter f3[i] = (e[i - 1] + 2 e[i] + e[i + 1] + 2) >> 2.
enum pool { edge, two_tap, three_tap };
struct pick {
  pool from;
  int index;
};

// Sample (x, y) of Intra_4x4 `mode` as a pick (the reference body's formulas, each filter
// named by the edge position it is centred on or starts at).
constexpr pick pick_of(int mode, int x, int y) {
  switch (mode) {
    case 0: return {edge, top_at(x)};
    case 1: return {edge, left_at(y)};
    case 2: return {edge, kDcAt};
    case 3: return {three_tap, top_at(x + y + 1)};
    case 4: return {three_tap, 5 + x - y};
    case 5: {
      const int z = 2 * x - y, k = x - (y >> 1);
      if (z >= 0 && z % 2 == 0) return {two_tap, top_at(k - 1)};
      if (z > 0) return {three_tap, top_at(k - 1)};
      if (z == -1) return {three_tap, top_at(-1)};
      return {three_tap, left_at(y - 2)};
    }
    case 6: {
      const int z = 2 * y - x, k = y - (x >> 1);
      if (z >= 0 && z % 2 == 0) return {two_tap, left_at(k)};
      if (z > 0) return {three_tap, left_at(k - 1)};
      if (z == -1) return {three_tap, top_at(-1)};
      return {three_tap, top_at(x - 2)};
    }
    case 7:
      return y % 2 == 0 ? pick{two_tap, top_at(x + (y >> 1))} : pick{three_tap, top_at(x + (y >> 1) + 1)};
    default: {
      const int z = x + 2 * y, k = y + (x >> 1);
      if (z > 5) return {two_tap, 0};  // (e[0] + e[1] + 1) >> 1 = p[-1, 3]
      if (z == 5) return {three_tap, left_at(3)};
      if (z % 2 == 0) return {two_tap, left_at(k + 1)};
      return {three_tap, left_at(k + 1)};
    }
  }
}

// Shuffle indices of mode pair `pair`: modes pair and pair + 4 in the two lanes (mode 8 alone
// in the low lane of pair 4), for each pool; 0x80 zeroes a sample another pool gives.
struct pick_table {
  alignas(32) uint8_t index[5][3][32];
};
constexpr pick_table make_pick_table() {
  pick_table t{};
  for (int pair = 0; pair < 5; ++pair)
    for (int from = 0; from < 3; ++from)
      for (int lane = 0; lane < 2; ++lane)
        for (int i = 0; i < 16; ++i) {
          const int mode = pair < 4 ? pair + 4 * lane : lane == 0 ? 8 : -1;
          uint8_t value = 0x80;
          if (mode >= 0) {
            const pick p = pick_of(mode, i % 4, i / 4);
            if (p.from == from) value = static_cast<uint8_t>(p.index);
          }
          t.index[pair][from][lane * 16 + i] = value;
        }
  return t;
}
constexpr pick_table kPicks = make_pick_table();

uint32_t load32(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}
int byte_sum(uint32_t word) {
  return int((word & 0xff) + (word >> 8 & 0xff) + (word >> 16 & 0xff) + (word >> 24));
}

// The edge register, built in general registers (the neighbours are read one by one, as
// substitution needs, and a vector load of bytes just stored would wait for them).
__m128i edge_of(const uint8_t* top, const uint8_t* left, unsigned available) {
  using h264_intra_detail::has;
  const bool has_top = has(available, h264_intra_top), has_left = has(available, h264_intra_left);
  const uint32_t t = has_top ? load32(top) : 0x80808080u;
  const uint32_t t_right = has(available, h264_intra_top_right) ? load32(top + 4) : (t >> 24) * 0x01010101u;
  uint32_t l[4];
  for (int y = 0; y < 4; ++y) l[y] = has_left ? left[y] : 128u;
  const uint64_t corner = has(available, h264_intra_top_left) ? top[-1] : 128u;
  const int sum_top = byte_sum(t), sum_left = int(l[0] + l[1] + l[2] + l[3]);
  const uint64_t dc = has_top && has_left ? (sum_top + sum_left + 4) >> 3
                      : has_top           ? (sum_top + 2) >> 2
                      : has_left          ? (sum_left + 2) >> 2
                                          : 128;
  const uint64_t low = l[3] | l[3] << 8 | l[2] << 16 | uint64_t{l[1]} << 24 | uint64_t{l[0]} << 32 | corner << 40 |
                       uint64_t{t & 0xffff} << 48;
  const uint64_t high = (t >> 16) | uint64_t{t_right} << 16 | uint64_t{t_right >> 24} << 48 | dc << 56;
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

__m256i load_picks(int pair, int from) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kPicks.index[pair][from]));
}

void intra_4x4_sads_avx2(const uint8_t* top, const uint8_t* left, unsigned available, const uint8_t* source,
                         ptrdiff_t source_stride, int sads[9], uint8_t predictions[9][16]) {
  const __m128i e = edge_of(top, left, available);
  const __m128i next = _mm_srli_si128(e, 1), previous = _mm_slli_si128(e, 1);
  const __m128i f2 = _mm_avg_epu8(e, next);
  // (a + 2 b + c + 2) >> 2 exactly: the rounding-up average of b and the truncated average
  // of a and c.
  const __m128i outer = _mm_sub_epi8(_mm_avg_epu8(previous, next),
                                     _mm_and_si128(_mm_xor_si128(previous, next), _mm_set1_epi8(1)));
  const __m128i f3 = _mm_avg_epu8(outer, e);
  const __m256i pools[3] = {_mm256_broadcastsi128_si256(e), _mm256_broadcastsi128_si256(f2),
                            _mm256_broadcastsi128_si256(f3)};
  const __m128i block = _mm_setr_epi32(static_cast<int>(load32(source)), static_cast<int>(load32(source + source_stride)),
                                       static_cast<int>(load32(source + 2 * source_stride)),
                                       static_cast<int>(load32(source + 3 * source_stride)));
  const __m256i blocks = _mm256_broadcastsi128_si256(block);
  auto predict_pair = [&](int pair) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(pools[0], load_picks(pair, 0)),
                                           _mm256_shuffle_epi8(pools[1], load_picks(pair, 1))),
                           _mm256_shuffle_epi8(pools[2], load_picks(pair, 2)));
  };
  // Each lane's SAD comes in two 64-bit halves (rows 0-1, rows 2-3), each below 2^16: two
  // pairs share a register (one in the low, one in the high dwords), the halves are added
  // across, and the low dwords then hold modes 0..3 (low lane) and 4..7 (high lane).
  auto store = [&](int mode, __m128i prediction) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(predictions[mode]), prediction);
  };
  __m256i sums[4];
  for (int pair = 0; pair < 4; ++pair) {
    const __m256i predicted = predict_pair(pair);
    store(pair, _mm256_castsi256_si128(predicted));
    store(pair + 4, _mm256_extracti128_si256(predicted, 1));
    sums[pair] = _mm256_sad_epu8(predicted, blocks);
  }
  __m256i joined[2];
  for (int k = 0; k < 2; ++k) {
    const __m256i both = _mm256_or_si256(sums[2 * k], _mm256_slli_epi64(sums[2 * k + 1], 32));
    joined[k] = _mm256_add_epi32(both, _mm256_shuffle_epi32(both, 0x4E));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sads), _mm256_unpacklo_epi64(joined[0], joined[1]));
  const __m128i eighth = _mm256_castsi256_si128(predict_pair(4));
  store(8, eighth);
  const __m128i last = _mm_sad_epu8(eighth, block);
  sads[8] = _mm_cvtsi128_si32(_mm_add_epi32(last, _mm_unpackhi_epi64(last, last)));
}

// ---- The Intra_16x16 analysis ----

// The left column, 16 samples `stride` apart, in one register: one insert a sample, where a
// gather into memory would store 16 bytes and wait to load them back.
template <size_t... Rows>
__m128i gather_column(const uint8_t* column, ptrdiff_t stride, std::index_sequence<Rows...>) {
  __m128i samples = _mm_setzero_si128();
  ((samples = _mm_insert_epi8(samples, column[ptrdiff_t{Rows} * stride], Rows)), ...);
  return samples;
}

// The plane's raw gradient of 16 edge samples p[0..15] with the corner p[-1] left out:
// sum (k + 1) (p[8 + k] - p[6 - k]) over k = 0..7 is p[8..15] weighted 1..8, less p[0..6]
// weighted 7..1 and 8 times the corner. Top row and left column side by side, one per lane;
// each lane's four 32-bit lanes add up to its gradient.
__m256i gradient_parts(__m256i edges) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_unpackhi_epi8(edges, zero),
                        _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8)),
      _mm256_madd_epi16(_mm256_unpacklo_epi8(edges, zero),
                        _mm256_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0, -7, -6, -5, -4, -3, -2, -1, 0)));
}

// Rows y and y + 1 of 16 columns.
__m256i load_two_rows(const uint8_t* at, ptrdiff_t stride) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + stride)), 1);
}

// Byte indices into the left column (in both halves) that repeat left[y] over the low half and
// left[y + 1] over the high half, for each pair of rows y, y + 1.
struct left_picks {
  alignas(32) uint8_t rows[8][32];
};
constexpr left_picks make_left_picks() {
  left_picks t{};
  for (int pair = 0; pair < 8; ++pair)
    for (int k = 0; k < 32; ++k) t.rows[pair][k] = uint8_t(2 * pair + k / 16);
  return t;
}
constexpr left_picks kLeftPicks = make_left_picks();

// Per availability (h264_intra_* bits), 0xffff in the 32-bit lane of each mode it rules out,
// lanes in trial order (DC, horizontal, vertical, plane): an available mode's SAD, at most
// 256 x 255, stays below it.
struct ruled_out_table {
  alignas(16) uint32_t lanes[16][4];
};
constexpr ruled_out_table make_ruled_out_table() {
  ruled_out_table t{};
  for (unsigned available = 0; available < 16; ++available) {
    t.lanes[available][1] = (available & h264_intra_left) ? 0 : 0xffff;
    t.lanes[available][2] = (available & h264_intra_top) ? 0 : 0xffff;
    constexpr unsigned kAllThree = h264_intra_detail::kAllThree;
    t.lanes[available][3] = (available & kAllThree) == kAllThree ? 0 : 0xffff;
  }
  return t;
}
constexpr ruled_out_table kRuledOut = make_ruled_out_table();

// The four SADs (the plane's with `Plane`; 0 without) in trial order, each 32 bits. The
// plane's rows y and y + 1 are formed in 16-bit lanes laid out as the two loaded rows are (row
// y in the low half, row y + 1 in the high half): one register holds columns 0-7, another
// columns 8-15, so that one pack puts the samples where the source has them.
template <bool Plane>
__m128i intra_16x16_sads(__m128i top, __m128i left, int dc, h264_intra_detail::plane_parameters plane,
                         const uint8_t* source, ptrdiff_t source_stride) {
  const __m256i vertical = _mm256_broadcastsi128_si256(top), lefts = _mm256_broadcastsi128_si256(left);
  const __m256i flat = _mm256_set1_epi8(static_cast<char>(dc));
  // a + b (x - 7) + c (y - 7) + 16 at rows 0 and 1, columns 0-7 and 8-15; two c more a step.
  __m256i plane_left = _mm256_setzero_si256(), plane_right = _mm256_setzero_si256(), steps = _mm256_setzero_si256();
  if constexpr (Plane) {
    const int a = plane.a, b = plane.b, c = plane.c;
    plane_left = _mm256_add_epi16(
        _mm256_set1_epi16(static_cast<int16_t>(a - 7 * b - 7 * c + 16)),
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_set1_epi16(static_cast<int16_t>(b)),
                                            _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7)),
                         _mm256_mullo_epi16(_mm256_set1_epi16(static_cast<int16_t>(c)),
                                            _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1))));
    plane_right = _mm256_add_epi16(plane_left, _mm256_set1_epi16(static_cast<int16_t>(8 * b)));
    steps = _mm256_set1_epi16(static_cast<int16_t>(2 * c));
  }
  // The sums are taken by 16-bit saturating adds, exact here: a lane of a SAD of two rows is at
  // most 8 x 255, eight of them fit. Plain adds the compiler regroups into a tree that keeps
  // every SAD of the block live at once (and spills them); these it leaves in order.
  __m256i sum_vertical = _mm256_setzero_si256(), sum_horizontal = _mm256_setzero_si256();
  __m256i sum_dc = _mm256_setzero_si256(), sum_plane = _mm256_setzero_si256();
  for (int y = 0; y < 16; y += 2) {
    const __m256i rows = load_two_rows(source + y * source_stride, source_stride);
    const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLeftPicks.rows[y / 2]));
    sum_vertical = _mm256_adds_epu16(sum_vertical, _mm256_sad_epu8(rows, vertical));
    sum_horizontal = _mm256_adds_epu16(sum_horizontal, _mm256_sad_epu8(rows, _mm256_shuffle_epi8(lefts, pick)));
    sum_dc = _mm256_adds_epu16(sum_dc, _mm256_sad_epu8(rows, flat));
    if constexpr (Plane) {
      const __m256i predicted =
          _mm256_packus_epi16(_mm256_srai_epi16(plane_left, 5), _mm256_srai_epi16(plane_right, 5));
      sum_plane = _mm256_adds_epu16(sum_plane, _mm256_sad_epu8(rows, predicted));
      plane_left = _mm256_add_epi16(plane_left, steps);
      plane_right = _mm256_add_epi16(plane_right, steps);
    }
  }
  return h264_fold_four_sads(sum_dc, sum_horizontal, sum_vertical, sum_plane);
}

int intra_16x16_analysis_avx2(const uint8_t* top, const uint8_t* left, ptrdiff_t left_stride, unsigned available,
                              const uint8_t* source, ptrdiff_t source_stride, int* mode) {
  using namespace h264_intra_detail;
  const bool has_top = available & h264_intra_top, has_left = available & h264_intra_left;
  const __m128i top_row = has_top ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(top)) : _mm_setzero_si128();
  const __m128i column =
      has_left ? gather_column(left, left_stride, std::make_index_sequence<16>()) : _mm_setzero_si128();
  // Both edges' sums, top in the low lane and left in the high lane.
  const __m256i edges = _mm256_inserti128_si256(_mm256_castsi128_si256(top_row), column, 1);
  const __m256i sums = _mm256_sad_epu8(edges, _mm256_setzero_si256());
  const __m256i lane_sums = _mm256_add_epi32(sums, _mm256_shuffle_epi32(sums, 0x4E));
  const int top_sum = _mm256_cvtsi256_si32(lane_sums);
  const int left_sum = _mm_cvtsi128_si32(_mm256_extracti128_si256(lane_sums, 1));
  const int dc = dc_of_sums(top_sum, left_sum, has_top, has_left, 16, 4);
  __m128i totals;
  if (has(available, kAllThree)) {
    __m256i parts = gradient_parts(edges);
    parts = _mm256_add_epi32(parts, _mm256_shuffle_epi32(parts, 0x4E));
    parts = _mm256_add_epi32(parts, _mm256_shuffle_epi32(parts, 0xB1));
    const int corner = 8 * top[-1];
    const int h = _mm256_cvtsi256_si32(parts) - corner;
    const int v = _mm_cvtsi128_si32(_mm256_extracti128_si256(parts, 1)) - corner;
    const plane_parameters plane{16 * (left[15 * left_stride] + top[15]), (5 * h + 32) >> 6, (5 * v + 32) >> 6};
    totals = intra_16x16_sads<true>(top_row, column, dc, plane, source, source_stride);
  } else {
    totals = intra_16x16_sads<false>(top_row, column, dc, plane_parameters{}, source, source_stride);
  }
  // The ruled-out modes go to 0xffff; the lowest 16-bit lane wins, the first of equal ones.
  const __m128i keyed =
      _mm_or_si128(totals, _mm_load_si128(reinterpret_cast<const __m128i*>(kRuledOut.lanes[available & 15])));
  const __m128i lowest = _mm_minpos_epu16(_mm_packus_epi32(keyed, keyed));
  const unsigned found = static_cast<unsigned>(_mm_cvtsi128_si32(lowest));
  // Lanes DC, horizontal, vertical, plane hold modes 2, 1, 0, 3.
  *mode = static_cast<int>(0xC6u >> (2 * (found >> 16)) & 3);
  return static_cast<int>(found & 0xffff);
}

}  // namespace

void h264_intra_pred_init_avx2(h264_intra_pred_table* table) {
  table->intra_4x4_sads = &intra_4x4_sads_avx2;
  table->intra_16x16_analysis = &intra_16x16_analysis_avx2;
}
#endif
