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

// What the Intra_16x16 analysis takes from the neighbours: the DC value and the plane (a, b, c;
// only with all three neighbours). The 16-sample sums and the gradients are a few vector
// operations each, where the shared scalar bodies walk the samples one by one.
struct intra16_inputs {
  int dc;
  h264_intra_detail::plane_parameters plane;
};

#if defined(__SSE2__)
int byte_sum_16(const uint8_t* samples) {
  const __m128i sums = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples)), _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}
// The plane gradient of 16 edge samples p[0..15] with the corner sample p[-1]:
// sum (k + 1) (p[8 + k] - p[6 - k]) over k = 0..7, which is p[8..15] weighted 1..8, less
// p[0..7] weighted 7..0 and 8 times the corner. Four 32-bit partial sums.
__m128i gradient_parts(const uint8_t* samples) {
  const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
  const __m128i zero = _mm_setzero_si128();
  return _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(row, zero), _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8)),
                       _mm_madd_epi16(_mm_unpacklo_epi8(row, zero), _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0)));
}
#endif

intra16_inputs intra16_inputs_of(const uint8_t* top, const uint8_t* left, bool has_top, bool has_left,
                                 bool has_plane) {
  using namespace h264_intra_detail;
#if defined(__SSE2__)
  const int dc = dc_of_sums(has_top ? byte_sum_16(top) : 0, has_left ? byte_sum_16(left) : 0, has_top, has_left, 16, 4);
  if (!has_plane) return {dc, {}};
  // H and V side by side: (h0 + h2, v0 + v2, h1 + h3, v1 + v3), then the halves added.
  const __m128i h = gradient_parts(top), v = gradient_parts(left);
  __m128i both = _mm_add_epi32(_mm_unpacklo_epi32(h, v), _mm_unpackhi_epi32(h, v));
  both = _mm_add_epi32(both, _mm_srli_si128(both, 8));
  const int corner = 8 * top[-1];
  return {dc, plane_of_gradients(top, left, 16, 5, _mm_cvtsi128_si32(both) - corner,
                                 _mm_cvtsi128_si32(_mm_srli_si128(both, 4)) - corner)};
#else
  return {dc_value(top, left, has_top, has_left, 16, 4), has_plane ? plane_of(top, left, 16, 5) : plane_parameters{}};
#endif
}

}  // namespace

int h264_enc_intra16_analysis(const h264_enc_sad_kernels* sad, const uint8_t* top, const uint8_t* left,
                              unsigned available, const uint8_t* source, ptrdiff_t source_stride, int* mode) {
  // Trial order = tie order: a later mode must be strictly lower.
  const struct {
    int mode;
    unsigned needs;
  } trials[] = {{h264_enc_i16_dc, 0},
                {h264_enc_i16_horizontal, h264_intra_left},
                {h264_enc_i16_vertical, h264_intra_top},
                {h264_enc_i16_plane, kPlaneNeeds}};
  // One pass over the source measures every prediction without forming it.
  static constexpr uint8_t kNoTop[16] = {};
  const bool has_top = available & h264_intra_top, has_left = available & h264_intra_left;
  const bool has_plane = (available & kPlaneNeeds) == kPlaneNeeds;
  const intra16_inputs in = intra16_inputs_of(top, left, has_top, has_left, has_plane);
  const int plane[3] = {in.plane.a, in.plane.b, in.plane.c};
  int sads[4];  // by mode: vertical, horizontal, DC, plane
  sad->intra16(has_top ? top : kNoTop, left, in.dc, has_plane ? plane : nullptr, source, source_stride, sads);
  int best = -1;
  for (const auto& t : trials) {
    if ((available & t.needs) != t.needs) continue;
    if (best < 0 || sads[t.mode] < best) {
      best = sads[t.mode];
      *mode = t.mode;
    }
  }
  return best;
}

namespace {

// The SAD of both chroma planes' 8x8 predictions (stride 8) against their sources. The
// predictions lie packed, two rows a register: a few vector operations where the table's SAD
// kernel, made for any reference stride and size, walks its generic loops twice.
int chroma_pair_sad(const h264_enc_sad_kernels* sad, uint8_t* const* prediction, const uint8_t* cb_source,
                    const uint8_t* cr_source, ptrdiff_t source_stride) {
#if defined(__SSE2__)
  (void)sad;
  __m128i sum = _mm_setzero_si128();
  const uint8_t* const sources[2] = {cb_source, cr_source};
  for (int plane = 0; plane < 2; ++plane)
    for (int y = 0; y < 8; y += 2) {
      const uint8_t* at = sources[plane] + y * source_stride;
      const __m128i rows = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + source_stride)));
      const __m128i predicted = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction[plane] + y * 8));
      sum = _mm_add_epi64(sum, _mm_sad_epu8(predicted, rows));
    }
  return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
#else
  h264_sad_fn* const sad8 = sad->h264enc_subpel_table[0];
  return sad8(prediction[0], 8, cb_source, source_stride, 8, 8) + sad8(prediction[1], 8, cr_source, source_stride, 8, 8);
#endif
}

}  // namespace

int h264_enc_chroma_intra_analysis(const h264_intra_pred_table* kernels, const h264_enc_sad_kernels* sad,
                                   const uint8_t* cb_top, const uint8_t* cb_left, const uint8_t* cr_top,
                                   const uint8_t* cr_left, unsigned available,
                                   const uint8_t* cb_source, const uint8_t* cr_source,
                                   ptrdiff_t source_stride, int* mode, uint8_t* cb_prediction,
                                   uint8_t* cr_prediction) {
  constexpr unsigned kNeeds[4] = {0, h264_intra_left, h264_intra_top, kPlaneNeeds};
  // Both planes' predictions side by side, as the Intra_16x16 analysis: two buffers taking
  // turns, one copy at the end at most.
  alignas(16) uint8_t scratch[2][8 * 8];
  uint8_t* const given[2] = {cb_prediction, cr_prediction};
  uint8_t* const spare[2] = {scratch[0], scratch[1]};
  bool best_in_scratch = false, any = false;
  int best = -1;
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
  return best;
}

int h264_enc_luma_elimination(int16_t (*levels)[16], uint32_t coded_blocks) {
  constexpr int kQuadrantKeep = 4;
  constexpr int kMacroblockKeep = 6;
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
