#include "video/h264/h264_enc_mb_pred.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "video/h264/h264_intra_pred_internal.h"
#include "video/h264/h264_transform.h"

namespace {

constexpr int16_t kThreshold[52] = {
    2,   3,   3,   3,   3,   4,   4,   5,   5,   6,   6,   7,   8,   9,   10,  11, 12, 14,
    15,  18,  19,  22,  24,  27,  30,  35,  38,  43,  48,  54,  59,  70,  75,  86, 96, 107,
    118, 139, 150, 171, 192, 214, 235, 278, 299, 342, 384, 427, 470, 555, 598, 683};

constexpr uint8_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Where a block's levels are: bit i of `nonzero` for scan[i] != 0 (i below `count`, at most
// 16); `large` when one of them lies outside -1..1.
struct level_bits {
  uint32_t nonzero;
  bool large;
};

level_bits level_bits_of(const int16_t* scan, int count) {
#if defined(__SSE2__)
  if (count >= 8) {
    // The first eight levels and the last eight (overlapping when fewer than 16), saturated to
    // bytes: a level keeps its sign, and stays 0, +-1 or beyond.
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan + count - 8));
    const __m128i bytes = _mm_packs_epi16(first, last);
    const uint32_t zeros = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    const __m128i beyond =
        _mm_or_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8(-1)));
    const uint32_t nonzero = ~zeros & 0xffff;
    return {(nonzero & 0xff) | (nonzero >> 8) << (count - 8), _mm_movemask_epi8(beyond) != 0};
  }
#endif
  level_bits bits{0, false};
  for (int i = 0; i < count; ++i) {
    bits.nonzero |= uint32_t{scan[i] != 0} << i;
    bits.large |= scan[i] > 1 || scan[i] < -1;
  }
  return bits;
}

// The cost of a block whose levels are all -1..1, from their positions.
int run_cost(uint32_t nonzero) {
  int cost = 0;
  int next = 0;
  for (; nonzero != 0; nonzero &= nonzero - 1) {
    const int i = __builtin_ctz(nonzero);
    cost += kRunCost[i - next];
    next = i + 1;
  }
  return cost;
}

}  // namespace

h264_enc_mv_prediction h264_enc_predict_mv(const h264_enc_mv_neighbour& a,
                                           const h264_enc_mv_neighbour& b,
                                           const h264_enc_mv_neighbour& c,
                                           const h264_enc_mv_neighbour& d) {
  // Unavailable and intra neighbours take part with refIdx -1 and vector 0.
  auto bits = [](const h264_enc_mv_neighbour& n, unsigned available) {
    return (n.available ? available : 0u) | (n.available && n.inter ? available << 1 : 0u);
  };
  auto vector = [](const h264_enc_mv_neighbour& n) { return mv_word_xy{n.available && n.inter ? n.mv.word : 0}; };
  const unsigned neighbours = bits(a, h264_enc_left) | bits(b, h264_enc_top) | bits(c, h264_enc_top_right) |
                              bits(d, h264_enc_top_left);
  return h264_enc_predict_mv_word(neighbours, vector(a), vector(b), vector(c), vector(d));
}

int h264_enc_lambda(const h264_enc_table* table, int qp) {
  const int index = qp < 12 ? 0 : qp - 12;
  return table->lambda[index < 40 ? index : 39];
}

int h264_enc_threshold(int qp) {
  return kThreshold[qp < 0 ? 0 : qp > 51 ? 51 : qp];
}

int h264_enc_coefficient_cost(const int16_t* scan, int count) {
  const level_bits bits = level_bits_of(scan, count);
  return bits.large ? h264_enc_cost_keep : run_cost(bits.nonzero);
}

namespace {

// The neighbour word of a macroblock on the picture's or the slice's edge, one neighbour at a
// time. Kept out of line: the common case then needs no registers saved.
__attribute__((noinline)) uint16_t neighbour_word_at_edges(const h264_enc_mb_record* records, int mb, int column,
                                                           int first_mb, int width_mbs) {
  const struct {
    int offset;
    bool inside;
    uint16_t available;
  } neighbours[] = {
      {-1, column > 0, h264_enc_left},
      {-width_mbs, true, h264_enc_top},
      {1 - width_mbs, column < width_mbs - 1, h264_enc_top_right},
      {-1 - width_mbs, column > 0, h264_enc_top_left},
  };
  uint16_t word = h264_enc_neighbours_always;
  for (const auto& n : neighbours) {
    const int index = mb + n.offset;
    if (!n.inside || index < first_mb || index < 0) continue;
    word |= n.available;
    // The "not intra" bit sits next to its "available" bit.
    if (!(records[index].flags & h264_enc_mb_intra)) word |= uint16_t(n.available << 1);
  }
  return word;
}

}  // namespace

uint16_t h264_enc_neighbour_word(const h264_enc_mb_record* records, int mb, int column, int first_mb,
                                 int width_mbs) {
  // Inside the picture and past the slice's first row: all four neighbours available, and each
  // one's "not intra" bit is its intra flag's complement (the flag is bit 1, as the left
  // neighbour's "not intra" bit; the others sit 2, 4 and 6 bits higher).
  static_assert(h264_enc_mb_intra == h264_enc_left_inter);
  if (column > 0 && column < width_mbs - 1 && mb - width_mbs - 1 >= first_mb) {
    const h264_enc_mb_record* above = records + mb - width_mbs;
    const uint32_t intra = (records[mb - 1].flags & h264_enc_mb_intra) | (above[0].flags & h264_enc_mb_intra) << 2 |
                           (above[1].flags & h264_enc_mb_intra) << 4 | (above[-1].flags & h264_enc_mb_intra) << 6;
    return uint16_t(0x3ff ^ intra);
  }
  return neighbour_word_at_edges(records, mb, column, first_mb, width_mbs);
}

namespace {

constexpr unsigned kPlaneNeeds = h264_intra_top | h264_intra_left | h264_intra_top_left;

#if defined(__SSE2__)
// Rows y and y + 1 of an 8-wide block, one register.
__m128i two_rows(const uint8_t* at, ptrdiff_t stride) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + stride)));
}
// Eight samples, four of `left` then four of `right`, in both halves.
__m128i two_by_four(int left, int right) {
  return _mm_set1_epi64x(static_cast<long long>(uint64_t(uint32_t(left) * 0x01010101u) |
                                                uint64_t(uint32_t(right) * 0x01010101u) << 32));
}

// Adds one plane's SADs of the four chroma predictions (by mode: DC, horizontal, vertical,
// plane) to `sums`, measured without forming the predictions: DC by its four quadrant values,
// horizontal and vertical from the edges, the plane ramp two rows a register as the SSE2
// prediction body forms it. A mode `available` rules out is measured from whatever is there
// (its figure is not used) but reads no missing neighbour.
void add_chroma_sads(const uint8_t* top, const uint8_t* left, unsigned available, const uint8_t* source,
                     ptrdiff_t source_stride, __m128i sums[4]) {
  using namespace h264_intra_detail;
  const bool has_top = has(available, h264_intra_top), has_left = has(available, h264_intra_left);
  const bool has_plane = has(available, kPlaneNeeds);
  const int top_low = has_top ? sum(top, 4) : 0, top_high = has_top ? sum(top + 4, 4) : 0;
  const int left_low = has_left ? sum(left, 4) : 0, left_high = has_left ? sum(left + 4, 4) : 0;
  // Blocks (1, 0) and (0, 1) prefer the neighbour they lie along.
  const int dc00 = dc_of_sums(top_low, left_low, has_top, has_left, 4, 2);
  const int dc11 = dc_of_sums(top_high, left_high, has_top, has_left, 4, 2);
  const int dc10 = has_top ? (top_high + 2) >> 2 : has_left ? (left_low + 2) >> 2 : 128;
  const int dc01 = has_left ? (left_high + 2) >> 2 : has_top ? (top_low + 2) >> 2 : 128;
  const __m128i dc_upper = two_by_four(dc00, dc10), dc_lower = two_by_four(dc01, dc11);
  const __m128i vertical = has_top ? _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)),
                                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)))
                                   : _mm_setzero_si128();
  // Each pair of rows' left samples, eight of each.
  const __m128i doubled = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(left)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(left)));
  const __m128i fours_low = _mm_unpacklo_epi16(doubled, doubled), fours_high = _mm_unpackhi_epi16(doubled, doubled);
  const __m128i horizontal[4] = {_mm_unpacklo_epi32(fours_low, fours_low), _mm_unpackhi_epi32(fours_low, fours_low),
                                 _mm_unpacklo_epi32(fours_high, fours_high),
                                 _mm_unpackhi_epi32(fours_high, fours_high)};
  // a + b (x - 3) + c (y - 3) + 16 at rows 0 and 1; two c more a step.
  __m128i even = _mm_setzero_si128(), odd = _mm_setzero_si128(), steps = _mm_setzero_si128();
  if (has_plane) {
    const plane_parameters p = plane_of(top, left, 8, 34);
    even = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(p.a - 3 * p.b - 3 * p.c + 16)),
                         _mm_mullo_epi16(_mm_set1_epi16(static_cast<int16_t>(p.b)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    odd = _mm_add_epi16(even, _mm_set1_epi16(static_cast<int16_t>(p.c)));
    steps = _mm_set1_epi16(static_cast<int16_t>(2 * p.c));
  }
  for (int pair = 0; pair < 4; ++pair) {
    const __m128i rows = two_rows(source + 2 * pair * source_stride, source_stride);
    sums[0] = _mm_add_epi64(sums[0], _mm_sad_epu8(rows, pair < 2 ? dc_upper : dc_lower));
    sums[1] = _mm_add_epi64(sums[1], _mm_sad_epu8(rows, horizontal[pair]));
    sums[2] = _mm_add_epi64(sums[2], _mm_sad_epu8(rows, vertical));
    if (has_plane) {
      sums[3] = _mm_add_epi64(sums[3], _mm_sad_epu8(rows, _mm_packus_epi16(_mm_srai_epi16(even, 5),
                                                                           _mm_srai_epi16(odd, 5))));
      even = _mm_add_epi16(even, steps);
      odd = _mm_add_epi16(odd, steps);
    }
  }
}
#else
// The SAD of both chroma planes' 8x8 predictions (stride 8) against their sources.
int chroma_pair_sad(const h264_enc_sad_kernels* sad, uint8_t* const* prediction, const uint8_t* cb_source,
                    const uint8_t* cr_source, ptrdiff_t source_stride) {
  h264_sad_fn* const sad8 = sad->h264enc_subpel_table[0];
  return sad8(prediction[0], 8, cb_source, source_stride, 8, 8) + sad8(prediction[1], 8, cr_source, source_stride, 8, 8);
}
#endif

}  // namespace

int h264_enc_chroma_intra_analysis(const h264_intra_pred_table* kernels, const h264_enc_sad_kernels* sad,
                                   const uint8_t* cb_top, const uint8_t* cb_left, const uint8_t* cr_top,
                                   const uint8_t* cr_left, unsigned available,
                                   const uint8_t* cb_source, const uint8_t* cr_source,
                                   ptrdiff_t source_stride, int* mode, uint8_t* cb_prediction,
                                   uint8_t* cr_prediction) {
  constexpr unsigned kNeeds[4] = {0, h264_intra_left, h264_intra_top, kPlaneNeeds};
  int best = -1;
#if defined(__SSE2__)
  // Every mode measured without forming it; only the chosen one is formed.
  (void)sad;
  __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  add_chroma_sads(cb_top, cb_left, available, cb_source, source_stride, sums);
  add_chroma_sads(cr_top, cr_left, available, cr_source, source_stride, sums);
  for (int m = 0; m < 4; ++m) {
    if ((available & kNeeds[m]) != kNeeds[m]) continue;
    const int value = _mm_cvtsi128_si32(sums[m]) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums[m], sums[m]));
    if (best < 0 || value < best) {
      best = value;
      *mode = m;
    }
  }
  h264_intra_chroma(kernels, *mode, cb_top, cb_left, cr_top, cr_left, available, cb_prediction, cr_prediction, 8);
#else
  // Both planes' predictions side by side: two buffers taking turns, one copy at the end at
  // most.
  alignas(16) uint8_t scratch[2][8 * 8];
  uint8_t* const given[2] = {cb_prediction, cr_prediction};
  uint8_t* const spare[2] = {scratch[0], scratch[1]};
  bool best_in_scratch = false, any = false;
  for (int m = 0; m < 4; ++m) {
    if ((available & kNeeds[m]) != kNeeds[m]) continue;
    uint8_t* const* into = any && !best_in_scratch ? spare : given;
    h264_intra_chroma(kernels, m, cb_top, cb_left, cr_top, cr_left, available, into[0], into[1], 8);
    const int value = chroma_pair_sad(sad, into, cb_source, cr_source, source_stride);
    if (best < 0 || value < best) {
      best = value;
      *mode = m;
      best_in_scratch = into == spare;
    }
    any = true;
  }
  if (best_in_scratch) {
    std::memcpy(cb_prediction, scratch[0], sizeof scratch[0]);
    std::memcpy(cr_prediction, scratch[1], sizeof scratch[1]);
  }
#endif
  return best;
}

int h264_enc_luma_elimination(int16_t (*levels)[16], uint32_t coded_blocks,
                              const h264_enc_elimination_limits& limits) {
  const int kQuadrantKeep = limits.quadrant_keep;
  const int kMacroblockKeep = limits.macroblock_keep;
  int pattern = 0;
  int total = 0;
  for (int q = 0; q < 4; ++q) {
    int cost = 0;
    bool coded = false;
    // Most blocks hold no level (the residual kept none): only the others are read.
    for (uint32_t blocks = coded_blocks & h264_enc_quadrant_blocks[q]; blocks != 0; blocks &= blocks - 1) {
      const level_bits bits = level_bits_of(levels[__builtin_ctz(blocks)], 16);
      if (bits.nonzero == 0) continue;
      coded = true;
      cost += bits.large ? h264_enc_cost_keep : run_cost(bits.nonzero);
      if (cost > h264_enc_cost_keep) cost = h264_enc_cost_keep;
    }
    if (!coded) continue;
    if (cost < kQuadrantKeep) {
      for (uint32_t blocks = h264_enc_quadrant_blocks[q]; blocks != 0; blocks &= blocks - 1)
        std::memset(levels[__builtin_ctz(blocks)], 0, sizeof levels[0]);
      continue;
    }
    pattern |= 1 << q;
    total += cost;
    if (total > h264_enc_cost_keep) total = h264_enc_cost_keep;
  }
  if (pattern != 0 && total < kMacroblockKeep) {
    h264_zero_levels<16 * sizeof levels[0]>(levels);
    pattern = 0;
  }
  return pattern;
}
