// video/h264/h264_enc_mb_pred.h: what the encoder's macroblock analysis predicts from the
// neighbours: the motion vector predictor and the P_Skip vector of a 16x16 macroblock with one
// reference picture (ITU-T H.264 8.4.1.1 and 8.4.1.3), the neighbour spread the motion search
// uses, the predicted Intra_4x4 mode (8.3.1.1), and the per-QP costs and thresholds of the
// mode decision.
// Threads: any; no state.
#pragma once
#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/base/h264_enc_tables.h"
#include "video/h264/h264_intra_pred.h"
#include "video/h264/h264_mc.h"
#include "video/h264/h264_sad.h"

// The per-macroblock record the slice loop keeps (4 bytes a macroblock): the QP a decoder
// derives for it, flags, and the coded bits of its 16 luma 4x4 blocks (raster order of the
// blocks) for the deblocking.
struct h264_enc_mb_record {
  uint8_t qp;
  uint8_t flags;
  uint16_t coded;
};
static_assert(sizeof(h264_enc_mb_record) == 4);
constexpr uint8_t h264_enc_mb_skipped = 0x01;
constexpr uint8_t h264_enc_mb_intra = 0x02;
// The macroblock's kind (h264_enc_mb_kind) in the flags' high four bits.
constexpr int h264_enc_mb_kind_shift = 4;

// The neighbour-availability word of a macroblock: per neighbour (left, top, top-right,
// top-left) one bit "available" (inside the picture and not before the slice's first
// macroblock) and one bit "available and not intra"; 0x300 always set.
constexpr uint16_t h264_enc_left = 0x01, h264_enc_left_inter = 0x02;
constexpr uint16_t h264_enc_top = 0x04, h264_enc_top_inter = 0x08;
constexpr uint16_t h264_enc_top_right = 0x10, h264_enc_top_right_inter = 0x20;
constexpr uint16_t h264_enc_top_left = 0x40, h264_enc_top_left_inter = 0x80;
constexpr uint16_t h264_enc_neighbours_always = 0x300;
// `column` is the macroblock's column (mb % width_mbs), which the callers have at hand.
uint16_t h264_enc_neighbour_word(const h264_enc_mb_record* records, int mb, int column, int first_mb,
                                 int width_mbs);

// Vector bounds of the analysis relative to the macroblock, in quarter samples: the reference
// window reaches 32 pixels around the 11 macroblocks of a run.
struct h264_enc_mv_bounds {
  int min_x, max_x, min_y, max_y;
};
inline h264_enc_mv_bounds h264_enc_vector_bounds(int run_position, bool last_column) {
  constexpr int kRunLast = 10;
  return {run_position == 0 ? -64 : -128, run_position == kRunLast || last_column ? 60 : 124, -48, 44};
}

// A neighbouring macroblock or block as the vector prediction sees it.
struct h264_enc_mv_neighbour {
  bool available;  // inside the picture and the slice
  bool inter;      // coded with the (single) reference picture; intra ones count as vector 0
  mv_word_xy mv;   // its vector when inter
};

struct h264_enc_mv_prediction {
  mv_word_xy predictor;  // mvpL0 of the 16x16 partition
  mv_word_xy skip;       // the P_Skip vector
  int spread;            // sum of |N - predictor| over A, B, C and both components; 255 with
                         // fewer than two inter neighbours
};

// `a` left, `b` above, `c` above right and `d` above left (used when C is unavailable).
h264_enc_mv_prediction h264_enc_predict_mv(const h264_enc_mv_neighbour& a,
                                           const h264_enc_mv_neighbour& b,
                                           const h264_enc_mv_neighbour& c,
                                           const h264_enc_mv_neighbour& d);

constexpr int h264_enc_spread_none = 255;

namespace h264_enc_detail {

inline int median_of_three(int a, int b, int c) {
  const int low = a < b ? a : b, high = a < b ? b : a;
  return c < low ? low : c > high ? high : c;
}
inline int vector_distance(mv_word_xy n, mv_word_xy p) {
  const int dx = n.x() - p.x(), dy = n.y() - p.y();
  return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
}

#if defined(__SSE2__)
// A vector word in the low lane: its two components are 16-bit lanes 0 (y) and 1 (x), so one
// signed minimum or maximum works on both at once.
inline __m128i vector_lanes(mv_word_xy v) { return _mm_cvtsi32_si128(static_cast<int>(v.word)); }
#endif

// The component-wise median of three vectors.
inline mv_word_xy median_vector(mv_word_xy a, mv_word_xy b, mv_word_xy c) {
#if defined(__SSE2__)
  const __m128i va = vector_lanes(a), vb = vector_lanes(b), vc = vector_lanes(c);
  const __m128i median =
      _mm_max_epi16(_mm_min_epi16(va, vb), _mm_min_epi16(_mm_max_epi16(va, vb), vc));
  return mv_word_xy{static_cast<uint32_t>(_mm_cvtsi128_si32(median))};
#else
  return mv_word_xy::make(median_of_three(a.x(), b.x(), c.x()),
                          median_of_three(a.y(), b.y(), c.y()));
#endif
}

// The sum of the three vectors' distances (vector_distance) from p. The analysis bounds keep
// every component within a few hundred quarter samples, so 16-bit differences do not wrap.
inline int distance_sum(mv_word_xy a, mv_word_xy b, mv_word_xy c, mv_word_xy p) {
#if defined(__SSE2__)
  const __m128i abc =
      _mm_unpacklo_epi64(_mm_unpacklo_epi32(vector_lanes(a), vector_lanes(b)), vector_lanes(c));
  const __m128i pp = _mm_shuffle_epi32(vector_lanes(p), 0);
  const __m128i distance = _mm_sub_epi16(_mm_max_epi16(abc, pp), _mm_min_epi16(abc, pp));
  // 32-bit lanes 0-2 hold the three distances (lane 3, p's own, is left out).
  const __m128i per_vector = _mm_madd_epi16(distance, _mm_set1_epi16(1));
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(per_vector, _mm_srli_si128(per_vector, 4)),
                                    _mm_srli_si128(per_vector, 8));
  return _mm_cvtsi128_si32(sum);
#else
  return vector_distance(a, p) + vector_distance(b, p) + vector_distance(c, p);
#endif
}

}  // namespace h264_enc_detail

// h264_enc_predict_mv from a neighbour-availability word (h264_enc_left ... bits) and the four
// neighbours' vectors, each 0 unless its "not intra" bit is set. Inline, without branches on
// the neighbours: the P_Skip analysis of every macroblock runs it, and whether a neighbour is
// inter is data a branch would mispredict.
inline h264_enc_mv_prediction h264_enc_predict_mv_word(unsigned neighbours, mv_word_xy a, mv_word_xy b,
                                                       mv_word_xy c, mv_word_xy d) {
  const bool c_available = neighbours & h264_enc_top_right;
  const bool a_available = neighbours & h264_enc_left, b_available = neighbours & h264_enc_top;
  const bool a_inter = neighbours & h264_enc_left_inter, b_inter = neighbours & h264_enc_top_inter;
  // D stands for a missing C.
  const bool c_inter = neighbours & (c_available ? h264_enc_top_right_inter : h264_enc_top_left_inter);
  const bool c_or_d_available = c_available || (neighbours & h264_enc_top_left);
  if (!c_available) c = d;
  // Only A in the picture (first row of a slice): A stands for B and C as well.
  const bool only_a = !b_available && !c_or_d_available && a_available;
  const bool nb_inter = only_a ? a_inter : b_inter, nc_inter = only_a ? a_inter : c_inter;
  const mv_word_xy nb = only_a ? a : b, nc = only_a ? a : c;

  h264_enc_mv_prediction out{};
  // With one inter neighbour the others hold vector 0: their union is its vector.
  const mv_word_xy single{a.word | nb.word | nc.word};
  const mv_word_xy median = h264_enc_detail::median_vector(a, nb, nc);
  out.predictor = int(a_inter) + int(nb_inter) + int(nc_inter) == 1 ? single : median;
  // Spread over A, B and C as they are, before the substitution.
  out.spread = int(a_inter) + int(b_inter) + int(c_inter) >= 2
                   ? h264_enc_detail::distance_sum(a, b, c, out.predictor)
                   : h264_enc_spread_none;
  const bool zero_a = a_inter && a.word == 0, zero_b = b_inter && b.word == 0;
  out.skip = (!a_available || !b_available || zero_a || zero_b) ? mv_word_xy{0} : out.predictor;
  return out;
}

// Intra_4x4 neighbours for the predicted mode: unavailable (outside the picture or slice), or
// available with the mode it counts as: its Intra_4x4 mode, or 2 (DC) when it is not coded
// Intra_4x4 (such a neighbour still takes part in the minimum).
constexpr int h264_enc_intra4x4_unavailable = -1;
constexpr int h264_enc_intra4x4_dc = 2;
// predIntra4x4PredMode: 2 when either neighbour is unavailable, else the smaller mode.
inline int h264_enc_predicted_intra4x4_mode(int left, int up) {
  if (left == h264_enc_intra4x4_unavailable || up == h264_enc_intra4x4_unavailable)
    return h264_enc_intra4x4_dc;
  return left < up ? left : up;
}

// Intra_16x16 prediction modes.
constexpr int h264_enc_i16_vertical = 0, h264_enc_i16_horizontal = 1, h264_enc_i16_dc = 2,
              h264_enc_i16_plane = 3;
// intra_chroma_pred_mode: 0 DC, 1 horizontal (left), 2 vertical (top), 3 plane (all three),
// measured by the SAD over both 8x8 planes; a later mode wins only when strictly lower. The
// chosen mode's predictions are left in `cb_prediction` and `cr_prediction` (8x8, stride 8).
// Where the build has SSE2 the modes are measured without being formed and only the chosen
// one is formed; otherwise each is formed and measured by `sad`'s kernels.
int h264_enc_chroma_intra_analysis(const h264_intra_pred_table* kernels, const h264_enc_sad_kernels* sad,
                                   const uint8_t* cb_top,
                                   const uint8_t* cb_left, const uint8_t* cr_top,
                                   const uint8_t* cr_left, unsigned available,
                                   const uint8_t* cb_source, const uint8_t* cr_source,
                                   ptrdiff_t source_stride, int* mode, uint8_t* cb_prediction,
                                   uint8_t* cr_prediction);

// λ of the mode decision by QP (QP below 12 takes the first entry of the table's 40).
int h264_enc_lambda(const h264_enc_table* table, int qp);
// The early-decision threshold T(QP), QP 0..51.
int h264_enc_threshold(int qp);
// Vector cost of the difference (dx, dy) from the predictor: λ x (2 + 2 bitlen|dx| + 2 bitlen|dy|).
// Inline: the search costs every candidate it evaluates.
inline int h264_enc_mv_cost(int lambda, int dx, int dy) {
  auto bit_length = [](int value) {
    return int(std::bit_width(value < 0 ? 0u - unsigned(value) : unsigned(value)));
  };
  return lambda * (2 + 2 * bit_length(dx) + 2 * bit_length(dy));
}

// Coefficient cost of a 4x4 block's levels in scan order: by the zeros before each non-zero
// level (3, 2, 2, 1, 1, 1, then 0); any |level| above 1 gives h264_enc_cost_keep.
constexpr int h264_enc_cost_keep = 999999;
int h264_enc_coefficient_cost(const int16_t* scan, int count);

// The 4x4 blocks of each 8x8 quadrant of a macroblock: bit b for block b in raster order of the
// blocks, quadrants in raster order.
constexpr uint32_t h264_enc_quadrant_blocks[4] = {0x0033, 0x00cc, 0x3300, 0xcc00};

// The two costs of the elimination: a quadrant is zeroed below `quadrant_keep`, the macroblock
// below `macroblock_keep`.
struct h264_enc_elimination_limits {
  int quadrant_keep;
  int macroblock_keep;
};
inline constexpr h264_enc_elimination_limits h264_enc_elimination_default{4, 6};
// From QP 24 on a dropped +-1 level stands for a quantiser step of 10 or more, and the rate
// control pays for the bits it saves with a coarser QP everywhere: only a lone level late in
// the scan (cost below 2) goes, and a macroblock whose kept levels cost 3 or less. Worth
// 0.04-0.1 dB Y-PSNR at the call's rates (640x368 at 768 kbit/s).
inline constexpr h264_enc_elimination_limits h264_enc_elimination_coarse{2, 4};
inline constexpr int h264_enc_elimination_coarse_qp = 24;
inline const h264_enc_elimination_limits& h264_enc_elimination_for(int qp) {
  return qp >= h264_enc_elimination_coarse_qp ? h264_enc_elimination_coarse : h264_enc_elimination_default;
}
// The inter luma elimination over the 16 blocks of a macroblock (raster order of the 4x4
// blocks, each 16 levels in scan order): an 8x8 quadrant whose blocks cost below
// quadrant_keep in total (by default 4) is zeroed, and when the kept quadrants cost less than
// macroblock_keep together (by default 6) every level is zeroed. Returns coded_block_pattern
// luma (bit q for quadrant q in raster order). Only the blocks whose bit of `coded` is set (bit
// b for block b) are read: the others must hold no level.
int h264_enc_luma_elimination(int16_t (*levels)[16], uint32_t coded = 0xffff,
                              const h264_enc_elimination_limits& limits = h264_enc_elimination_default);
