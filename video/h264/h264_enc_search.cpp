// The encoder's motion search: a whole-sample cross search from the predicted vector (and the
// neighbours' vectors when they spread), keeping the four 8x8 SADs of every candidate so that
// the 16x8, 8x16 and 8x8 partitionings are chosen without further SADs, then a quarter-sample
// line search per partition over bilinear SADs whose fractional result (16x16, 16x8, 8x16) is
// checked against the standard's 6-tap prediction.
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "video/h264/h264_enc_mb_internal.h"
#include "video/h264/h264_enc_slice.h"

namespace {

constexpr int32_t kNothing = 0x7fffffff;
constexpr int32_t kEmpty = 0x3fffffff;
constexpr int kSadCap = 32767;
constexpr int kQuarter = 4;
constexpr int kFracMargin = 8;  // 2 samples: the 6-tap filter stays inside the window
constexpr int kPasses = 16;

// The partitions of each partitioning in coding order: top-left 8x8 block, size in 8x8
// blocks, and the mask of their 8x8 blocks (bit k: block k in raster order).
struct partition_shape {
  int x8, y8, width8, height8;
  unsigned mask;
};
struct partitioning {
  int count;
  partition_shape parts[4];
};
constexpr partitioning kPartitionings[] = {
    {0, {}},
    {1, {{0, 0, 2, 2, 0xf}}},
    {2, {{0, 0, 2, 1, 0x3}, {0, 1, 2, 1, 0xc}}},
    {2, {{0, 0, 1, 2, 0x5}, {1, 0, 1, 2, 0xa}}},
    {4, {{0, 0, 1, 1, 0x1}, {1, 0, 1, 1, 0x2}, {0, 1, 1, 1, 0x4}, {1, 1, 1, 1, 0x8}}},
};

int mb_x(const h264_enc_context* ctx) {
  return ctx->mb % ctx->width_mbs * 16;
}
int mb_y(const h264_enc_context* ctx) {
  return ctx->mb / ctx->width_mbs * 16;
}

// A component rounded to whole samples, away from or toward zero.
int round_whole(int v, bool away) {
  const int magnitude =
      away ? (std::abs(v) + kQuarter - 1) / kQuarter * kQuarter : std::abs(v) / kQuarter * kQuarter;
  return v < 0 ? -magnitude : magnitude;
}

mv_word_xy whole(mv_word_xy v, bool away) {
  return mv_word_xy::make(round_whole(v.x(), away), round_whole(v.y(), away));
}

int32_t candidate_cost(const h264_enc_candidate& c, mv_word_xy predictor, int32_t lambda,
                       unsigned mask) {
  int32_t sad = 0;
  for (int k = 0; k < 4; ++k)
    if (mask >> k & 1) sad += c.sad[k];
  return sad + h264_enc_mv_cost(lambda, c.mv.x() - predictor.x(), c.mv.y() - predictor.y());
}

// A candidate the search has just taken: its vector (clamped) and its 16x16 SAD.
struct taken_candidate {
  int x, y;
  int32_t sad;
};

// The cheapest of `count` entries (16x16), the earlier on ties.
int cheapest(const taken_candidate* entries, int count, mv_word_xy predictor, int32_t lambda, int32_t* cost) {
  int best = 0;
  *cost = kNothing;
  for (int i = 0; i < count; ++i) {
    const int32_t c =
        entries[i].sad + h264_enc_mv_cost(lambda, entries[i].x - predictor.x(), entries[i].y - predictor.y());
    if (c < *cost) {
      *cost = c;
      best = i;
    }
  }
  return best;
}

// The bit length of |d| in each 32-bit lane: the exponent of |d| + 1/2 as a float, exact while
// |d| < 2^23, puts d = 0 (1/2) at bit length 0 without a branch.
__m128i bit_lengths(__m128i d) {
  const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_cvtepi32_ps(d));
  const __m128i exponent = _mm_srli_epi32(_mm_castps_si128(_mm_add_ps(magnitude, _mm_set1_ps(0.5f))), 23);
  return _mm_sub_epi32(exponent, _mm_set1_epi32(126));
}

// The cheapest of the cross search's four entries at (xs[k], ys[k]) with the SADs `sads[k]`,
// the earlier on ties, all four costs at once: SAD + lambda x (2 + 2 bitlen|dx| + 2 bitlen|dy|)
// as h264_enc_mv_cost charges it. Every cost is below 2^24, so as floats they compare exactly,
// and the first lane equal to their minimum is the earliest cheapest entry.
h264_enc_cross_choice cheapest_around(const int xs[4], const int ys[4], const h264_sad_quad sads[4],
                                      mv_word_xy predictor, int32_t lambda) {
  // The four SADs of each entry in pairs, then the pairs: entry k's 16x16 SAD in lane k.
  const __m128i ones = _mm_set1_epi16(1);
  const __m128 low = _mm_castsi128_ps(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sads)), ones));
  const __m128 high =
      _mm_castsi128_ps(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sads + 2)), ones));
  const __m128i sad = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
                                    _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m128i dx = _mm_sub_epi32(_mm_setr_epi32(xs[0], xs[1], xs[2], xs[3]), _mm_set1_epi32(predictor.x()));
  const __m128i dy = _mm_sub_epi32(_mm_setr_epi32(ys[0], ys[1], ys[2], ys[3]), _mm_set1_epi32(predictor.y()));
  // 2 + 2 (bitlen|dx| + bitlen|dy|) = 2 (bitlen|dx| + bitlen|dy| + 1): lambda is 8 bits, so both
  // factors fit the 16-bit multiplication with the high halves zero.
  const __m128i halves = _mm_add_epi32(_mm_add_epi32(bit_lengths(dx), bit_lengths(dy)), _mm_set1_epi32(1));
  const __m128i costs =
      _mm_add_epi32(sad, _mm_madd_epi16(halves, _mm_set1_epi32(2 * lambda)));
  const __m128 exact = _mm_cvtepi32_ps(costs);
  __m128 least = _mm_min_ps(exact, _mm_shuffle_ps(exact, exact, _MM_SHUFFLE(2, 3, 0, 1)));
  least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
  // One lane at least equals the minimum: the mask is never 0.
  const int entry = __builtin_ctz(unsigned(_mm_movemask_ps(_mm_cmpeq_ps(exact, least))));
  return {entry, _mm_cvtss_si32(least)};
}

// A block of the macroblock, (x, y) luma samples from its top-left: where it lies in the
// reference and in the source. Found once per search, as the macroblock's position costs a
// division.
struct block_place {
  const uint8_t* reference;
  ptrdiff_t reference_stride;
  const uint8_t* source;
  ptrdiff_t source_stride;
};

block_place place_block(const h264_enc_context* ctx, int x, int y) {
  const int column = mb_x(ctx) + x, row = mb_y(ctx) + y;
  return {ctx->reference.y + row * ctx->reference.stride_y + column, ctx->reference.stride_y,
          ctx->source.y + row * ctx->source.stride_y + column, ctx->source.stride_y};
}

int32_t subpel_sad(const h264_enc_context* ctx, const block_place& at, int width, int height, mv_word_xy v) {
  return h264_enc_subpel_sad(&ctx->sad, at.reference, at.reference_stride, v.x(), v.y(), at.source,
                             at.source_stride, width, height);
}

void cross_sads(const h264_enc_context* ctx, const block_place& at, int width, int height, int vx, int vy,
                int step, int sads[4]) {
  h264_enc_subpel_sad_cross(&ctx->sad, at.reference, at.reference_stride, vx, vy, step, at.source,
                            at.source_stride, width, height, sads);
}

// The SAD of the standard's (6-tap) prediction of the partition at `v` against the source; the
// prediction is left in `prediction` (stride 16).
int32_t exact_sad(const h264_enc_context* ctx, int x, int y, int width, int height, mv_word_xy v,
                  uint8_t* prediction) {
  const block_place at = place_block(ctx, x, y);
  h264_interp_mv(&ctx->mc, at.reference, at.reference_stride, v.x(), v.y(), prediction, 16, width, height);
  // The whole-sample position of the SAD kernels is the plain SAD.
  return h264_enc_subpel_sad(&ctx->sad, prediction, 16, 0, 0, at.source, at.source_stride, width, height);
}

bool fractional(mv_word_xy v) {
  return ((v.x() | v.y()) & 3) != 0;
}

// The 8x8 block (x8, y8) relative to the macroblock (-1..2 each) as a vector neighbour: blocks
// of the macroblock itself count as decided inter blocks (the caller asks only for those
// decided before); a block of the macroblock to the right is never available.
h264_enc_mv_neighbour block_neighbour(const h264_enc_context* ctx, int x8, int y8) {
  const int columns = ctx->width_mbs * 2;
  const int bx = ctx->mb % ctx->width_mbs * 2 + x8, by = ctx->mb / ctx->width_mbs * 2 + y8;
  if (x8 == 2 && y8 >= 0) return {false, false, mv_word_xy{0}};
  if (x8 >= 0 && y8 >= 0) return {true, true, h264_enc_unpack_vector(ctx->vectors[by * columns + bx])};
  uint16_t available = 0, inter = 0;
  if (y8 >= 0) {
    available = h264_enc_left, inter = h264_enc_left_inter;
  } else if (x8 < 0) {
    available = h264_enc_top_left, inter = h264_enc_top_left_inter;
  } else if (x8 <= 1) {
    available = h264_enc_top, inter = h264_enc_top_inter;
  } else {
    available = h264_enc_top_right, inter = h264_enc_top_right_inter;
  }
  h264_enc_mv_neighbour n{(ctx->neighbours & available) != 0, (ctx->neighbours & inter) != 0,
                          mv_word_xy{0}};
  if (n.available && n.inter) n.mv = h264_enc_unpack_vector(ctx->vectors[by * columns + bx]);
  return n;
}

bool inside(const h264_enc_mv_bounds& b, int x, int y) {
  const int mx = (x & 3) ? kFracMargin : 0, my = (y & 3) ? kFracMargin : 0;
  return x >= b.min_x + mx && x <= b.max_x - mx && y >= b.min_y + my && y <= b.max_y - my;
}

}  // namespace

namespace {

mv_word_xy clamped(const h264_enc_mv_bounds& b, mv_word_xy v) {
  return mv_word_xy::make(std::clamp(v.x(), b.min_x, b.max_x), std::clamp(v.y(), b.min_y, b.max_y));
}

// The four 8x8 SADs at (x, y), quarter samples, at the whole sample at or before it (each
// component truncated to whole samples toward minus infinity), by `kernel`
// (h264_enc_whole_quad_kernel for the macroblock's source).
h264_sad_quad measured_sads(h264_sad_quad_fn* kernel, const block_place& macroblock, int x, int y) {
  const uint8_t* ref = macroblock.reference + (y >> 2) * macroblock.reference_stride + (x >> 2);
  return kernel(ref, macroblock.reference_stride, macroblock.source, macroblock.source_stride);
}

// The candidate at `v` with its four 8x8 SADs (measured_sads). Built in registers and stored
// whole by the caller: reading back a candidate stored in parts stalls the store forwarding.
h264_enc_candidate measured(h264_sad_quad_fn* kernel, const block_place& macroblock, mv_word_xy v) {
  const h264_sad_quad sads = measured_sads(kernel, macroblock, v.x(), v.y());
  // An 8x8 SAD is at most 64 x 255 = 16320: it fits the candidate's 16 bits as it is.
  static_assert(64 * 255 <= kSadCap);
  h264_enc_candidate c{v, {}};
  for (int k = 0; k < 4; ++k) c.sad[k] = sads.sad[k];
  return c;
}

// The sum of the four SADs, all four lanes at once: multiplying by 1 in every lane adds the
// lanes below each lane into it, and with every partial sum at most 4 x 16320 < 65536 no lane
// carries into the next, so the top lane holds the whole sum.
int32_t sad_16x16(const h264_sad_quad& sads) {
  static_assert(4 * 64 * 255 < 65536);
  uint64_t lanes, ones = 0x0001000100010001ull;
  std::memcpy(&lanes, sads.sad, sizeof lanes);
  // Opaque, the constant stays one multiplication; known, it becomes three shifts and adds.
  asm("" : "+r"(ones));
  return int32_t(lanes * ones >> 48);
}

// The smaller of each pair of 32-bit lanes, both lanes at least 0 (so that their difference
// cannot overflow): b plus the difference where it is negative.
__m128i smaller_lanes(__m128i a, __m128i b) {
  const __m128i difference = _mm_sub_epi32(a, b);
  return _mm_add_epi32(b, _mm_and_si128(difference, _mm_srai_epi32(difference, 31)));
}

// The 16x16 SAD of a candidate in the list.
int32_t listed_sad(const h264_enc_candidate& c) {
  return sad_16x16(h264_sad_quad{{c.sad[0], c.sad[1], c.sad[2], c.sad[3]}});
}

// The measuring of the whole-sample search: the kernel for the macroblock's source, where the
// macroblock lies, and the end of the candidate list, to which every vector measured goes.
struct candidate_measure {
  h264_sad_quad_fn* kernel;
  h264_sad_quads_fn* four_kernel;  // the same SADs at four places in one call
  block_place macroblock;
  h264_enc_candidate* end;
  // The smallest SAD of each 8x8 block over the entries take_four measured, in the four lanes
  // of either half (16 bits each).
  __m128i smallest_of_four = _mm_set1_epi16(kSadCap);

  // The candidate at (x, y), clamped already, appended to the list.
  taken_candidate take(int x, int y) {
    const h264_sad_quad sads = measured_sads(kernel, macroblock, x, y);
    h264_enc_candidate c{mv_word_xy::make(x, y), {}};
    std::memcpy(c.sad, sads.sad, sizeof c.sad);
    *end++ = c;
    return {x, y, sad_16x16(sads)};
  }
  // The four candidates at (xs[k], ys[k]), clamped already, measured in one call into `sads`,
  // each appended to the list unless it is `repeat`, which the list holds already (its SADs come
  // out the same).
  void take_four(const int xs[4], const int ys[4], const taken_candidate& repeat, h264_sad_quad sads[4]) {
    const uint8_t* references[4];
    for (int k = 0; k < 4; ++k)
      references[k] = macroblock.reference + (ys[k] >> 2) * macroblock.reference_stride + (xs[k] >> 2);
    four_kernel(references, macroblock.reference_stride, macroblock.source, macroblock.source_stride, sads);
    smallest_of_four = _mm_min_epi16(smallest_of_four,
                                     _mm_min_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sads)),
                                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(sads + 2))));
    for (int k = 0; k < 4; ++k) {
      h264_enc_candidate c{mv_word_xy::make(xs[k], ys[k]), {}};
      std::memcpy(c.sad, sads[k].sad, sizeof c.sad);
      *end = c;
      end += !(xs[k] == repeat.x && ys[k] == repeat.y);
    }
  }
  // The same, unless the list from `known` on holds the whole-sample vector already: then it
  // takes its SADs again (the same kernel at the same place) and stays out of the list (an
  // entry repeated later in the list would change none of its minima). The neighbours' vectors
  // often coincide with each other and with the P_Skip vector. (The P_Skip vector's SADs at a
  // fractional vector are that position's, not the whole sample's the kernel measures.)
  taken_candidate take_once(const h264_enc_candidate* known, int x, int y) {
    const mv_word_xy v = mv_word_xy::make(x, y);
    if (((x | y) & 3) == 0)
      for (const h264_enc_candidate* c = known; c != end; ++c)
        if (c->mv.word == v.word) return {x, y, listed_sad(*c)};
    return take(x, y);
  }
};

}  // namespace

void h264_enc_eval_candidates(h264_enc_context* ctx, h264_enc_candidate* entries, int count) {
  const block_place macroblock = place_block(ctx, 0, 0);
  h264_sad_quad_fn* kernel = h264_enc_whole_quad_kernel(&ctx->sad, macroblock.source, macroblock.source_stride);
  for (int i = 0; i < count; ++i) entries[i] = measured(kernel, macroblock, clamped(ctx->bounds, entries[i].mv));
}

int32_t h264_enc_best_candidate(mv_word_xy predictor, const h264_enc_candidate* list, int count,
                                int32_t lambda, unsigned mask, mv_word_xy* vector) {
  int32_t best = kEmpty;
  *vector = mv_word_xy{0};
  for (int i = 0; i < count; ++i) {
    const int32_t c = candidate_cost(list[i], predictor, lambda, mask);
    if (c < best) {
      best = c;
      *vector = list[i].mv;
    }
  }
  return best;
}

h264_enc_cross_choice h264_enc_cheapest_around(const int xs[4], const int ys[4], const h264_sad_quad sads[4],
                                               mv_word_xy predictor, int32_t lambda) {
  return cheapest_around(xs, ys, sads, predictor, lambda);
}

int32_t h264_enc_inter_search(h264_enc_context* ctx, int32_t lambda, int32_t skip_cost) {
  h264_enc_mb_work& w = ctx->work;
  // Stopping at the partitions' bound instead (four times this one) left slowly moving fine
  // detail at the vector the search started from: 0.5 dB Y-PSNR on synthetic motion at call
  // rates.
  const int32_t enough = h264_enc_search_enough_per_qp * ctx->qp;
  if (skip_cost < enough) return kNothing;
  const mv_word_xy predictor = w.predictor;
  const block_place macroblock = place_block(ctx, 0, 0);
  candidate_measure measure{h264_enc_whole_quad_kernel(&ctx->sad, macroblock.source, macroblock.source_stride),
                            ctx->sad.whole_quads8x8, macroblock, w.candidates + w.candidate_count};
  // The list's entries measured by the search's kernel: all but a stand-in for a P_Skip vector
  // that was not measured.
  const h264_enc_candidate* known = w.candidates;
  if (w.candidate_count < 1) {  // the P_Skip vector lay outside the bounds
    w.candidates[0].mv = w.skip_vector;
    for (int16_t& sad : w.candidates[0].sad) sad = kSadCap;
    w.candidate_count = 1;
    measure.end = w.candidates + 1;
    known = measure.end;
  }
  mv_word_xy best = w.skip_vector;
  int32_t best_cost = std::min<int32_t>(w.skip_sad, 4 * kSadCap) +
                      h264_enc_mv_cost(lambda, best.x() - predictor.x(), best.y() - predictor.y());
  mv_word_xy centre = whole(predictor, w.skip_vector.word == 0);
  // The centre's entry while the centre is a measured candidate (the P_Skip vector measured
  // there, a neighbour's vector or an earlier move's), and the entry of the centre the last
  // move left: the cross around the new centre holds that one again, opposite the move (unless
  // clamping moved it), and measures it with the other three but leaves it out of the list.
  // Other repeats are measured again and listed twice, which changes none of the list's
  // minima: finding them costs more than they would save.
  constexpr taken_candidate kUnmeasured{INT32_MIN, INT32_MIN, 0};
  taken_candidate centre_entry = kUnmeasured, left_behind = kUnmeasured;
  if (known == w.candidates && w.candidates[0].mv.word == centre.word) centre_entry = {centre.x(), centre.y(), 0};
  const int s = w.spread;
  int step = s < 6 ? 1 : s <= 64 ? 2 : 4;
  // The list's length as if no vector repeated: the search's budget.
  int visits = w.candidate_count;
  const h264_enc_mv_bounds bounds = ctx->bounds;
  taken_candidate entries[4];
  if (s >= 11 && s != h264_enc_spread_none) {
    entries[0] = measure.take_once(known, 0, 0);
    for (int i = 0; i < 3; ++i) {
      const mv_word_xy v = whole(w.neighbour_mv[i], true);
      entries[1 + i] = measure.take_once(known, std::clamp(v.x(), bounds.min_x, bounds.max_x),
                                         std::clamp(v.y(), bounds.min_y, bounds.max_y));
    }
    visits += 4;
    int32_t cost = 0;
    const int i = cheapest(entries, 4, predictor, lambda, &cost);
    if (cost < best_cost) {
      best_cost = cost;
      best = centre = mv_word_xy::make(entries[i].x, entries[i].y);
      centre_entry = entries[i];
    }
  }
  // The entries from here on are the cross's, whose smallest 8x8 SADs take_four keeps.
  const h264_enc_candidate* const cross_begin = measure.end;
  while (best_cost >= enough && visits <= h264_enc_candidates_max - 1) {
    const int d = step * kQuarter;
    // Each entry moves one component of the centre; the other is the centre's, clamped.
    const int x = std::clamp(centre.x(), bounds.min_x, bounds.max_x);
    const int y = std::clamp(centre.y(), bounds.min_y, bounds.max_y);
    const int xs[4] = {std::clamp(centre.x() + d, bounds.min_x, bounds.max_x),
                       std::clamp(centre.x() - d, bounds.min_x, bounds.max_x), x, x};
    const int ys[4] = {y, y, std::clamp(centre.y() + d, bounds.min_y, bounds.max_y),
                       std::clamp(centre.y() - d, bounds.min_y, bounds.max_y)};
    h264_sad_quad sads[4];
    measure.take_four(xs, ys, left_behind, sads);
    visits += 4;
    const h264_enc_cross_choice choice = cheapest_around(xs, ys, sads, predictor, lambda);
    if (choice.cost + 1 < best_cost) {
      best_cost = choice.cost + 1;
      best = centre = mv_word_xy::make(xs[choice.entry], ys[choice.entry]);
      left_behind = centre_entry;
      centre_entry = {xs[choice.entry], ys[choice.entry], 0};
    } else if (step == 1) {
      break;
    } else {
      step /= 2;
    }
  }
  const int32_t listed = int32_t(measure.end - w.candidates);
  w.candidate_count = listed;
  w.search_vector = best;
  w.search_cost = best_cost;
  w.partition = h264_enc_kind_p16x16;
  if (!(ctx->features & h264_feature_partitions) ||
      best_cost < std::min(ctx->cost_average, h264_enc_partitions_enough_per_qp * ctx->qp))
    return best_cost;
  // The partitions can gain at most what the cheapest 8x8 SADs of the list would give: the
  // cross's as it measured them, then one pass over the entries before it for the four blocks
  // together.
  __m128i smallest = _mm_min_epi16(measure.smallest_of_four, _mm_unpackhi_epi64(measure.smallest_of_four,
                                                                               measure.smallest_of_four));
  for (const h264_enc_candidate* c = w.candidates; c != cross_begin; ++c)
    smallest = _mm_min_epi16(smallest, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c->sad)));
  int32_t bound = 12 * lambda;
  int16_t lanes[4];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(lanes), smallest);
  for (int16_t lane : lanes) bound += lane;
  if (bound >= best_cost) return best_cost;
  // The cheapest candidate of every partition of the three partitionings, all from one pass
  // over the list (one vector cost per candidate: the predictor is the macroblock's for all).
  // Four costs a vector: the two partitionings' halves, then the four 8x8 blocks.
  __m128i pairs = _mm_set1_epi32(kEmpty), blocks = pairs;
  for (int i = 0; i < w.candidate_count; ++i) {
    const h264_enc_candidate& c = w.candidates[i];
    const __m128i mv = _mm_set1_epi32(h264_enc_mv_cost(lambda, c.mv.x() - predictor.x(), c.mv.y() - predictor.y()));
    const __m128i sads = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.sad));  // s0 s1 s2 s3
    // s0 s1 s2 s3 s0 s2 s1 s3, added in pairs: s0 + s1, s2 + s3, s0 + s2, s1 + s3.
    const __m128i halves = _mm_madd_epi16(_mm_unpacklo_epi64(sads, _mm_shufflelo_epi16(sads, 0xd8)),
                                          _mm_set1_epi16(1));
    pairs = smaller_lanes(pairs, _mm_add_epi32(halves, mv));
    blocks = smaller_lanes(blocks, _mm_add_epi32(_mm_unpacklo_epi16(sads, _mm_setzero_si128()), mv));
  }
  int32_t part[8];  // 16x8 upper, lower; 8x16 left, right; the four 8x8 blocks
  _mm_storeu_si128(reinterpret_cast<__m128i*>(part), pairs);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(part + 4), blocks);
  const int32_t by_kind[2] = {part[0] + part[1], part[2] + part[3]};
  for (int kind : {h264_enc_kind_p16x8, h264_enc_kind_p8x16}) {
    const int32_t cost = by_kind[kind - h264_enc_kind_p16x8];
    if (cost < best_cost) {
      best_cost = cost;
      w.partition = kind;
    }
  }
  if (w.partition != h264_enc_kind_p16x16) {
    const int32_t cost = part[4] + part[5] + part[6] + part[7] + 4 * lambda - 4;
    if (cost < best_cost) {
      best_cost = cost;
      w.partition = h264_enc_kind_p8x8;
    }
  }
  return best_cost;
}

mv_word_xy h264_enc_partition_predictor(const h264_enc_context* ctx, int x8, int y8, int width,
                                        int height) {
  const int width8 = width / 8, height8 = height / 8;
  const h264_enc_mv_neighbour a = block_neighbour(ctx, x8 - 1, y8);
  const h264_enc_mv_neighbour b = block_neighbour(ctx, x8, y8 - 1);
  // C lies above right of the partition's top-right block: for the lower partitions that is
  // block 1 (decided) or the macroblock to the right (never available), which leaves D.
  const h264_enc_mv_neighbour c = block_neighbour(ctx, x8 + width8, y8 - 1);
  const h264_enc_mv_neighbour d = block_neighbour(ctx, x8 - 1, y8 - 1);
  const h264_enc_mv_neighbour& c_or_d = c.available ? c : d;
  if (width8 == 2 && height8 == 1) {
    const h264_enc_mv_neighbour& n = y8 == 0 ? b : a;
    if (n.available && n.inter) return n.mv;
  } else if (width8 == 1 && height8 == 2) {
    const h264_enc_mv_neighbour& n = x8 == 0 ? a : c_or_d;
    if (n.available && n.inter) return n.mv;
  }
  return h264_enc_predict_mv(a, b, c, d).predictor;
}

namespace {

// The positions the refinement has measured, quarter samples modulo 16 across and 8 down (a
// position that many quarter samples away from a visited one counts as visited too).
struct visited_positions {
  uint16_t rows[8] = {};

  // Whether (x, y) was marked.
  bool seen(int x, int y) const { return (rows[y & 7] >> (x & 15) & 1) != 0; }
  // Marks (x, y); true when it was marked before.
  bool mark(int x, int y) {
    uint16_t& row = rows[y & 7];
    const uint16_t bit = uint16_t(1u << (x & 15));
    const bool seen = (row & bit) != 0;
    row = uint16_t(row | bit);
    return seen;
  }
};

// The refinement's four neighbours in the order they are tried: left, right, above, below.
constexpr int kDirections[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// Where the refinement stands between passes.
struct refine_state {
  int x, y;      // the best position so far
  int32_t best;  // its cost
  int step;      // of the next pass's four neighbours
  int pass, passes;
  visited_positions visited;
};

// The refinement's passes at most.
int refine_passes(const h264_enc_context* ctx) {
  return (ctx->features & h264_feature_qpel_passes) ? kPasses : 1;
}

// Whether all four neighbours `step` away from the whole-sample position (x, y) lie inside
// the bounds (they are fractional, so they keep the fractional margin).
bool cross_inside(const h264_enc_mv_bounds& b, int x, int y, int step) {
  return ((x | y) & 3) == 0 && x - step >= b.min_x + kFracMargin && x + step <= b.max_x - kFracMargin &&
         y - step >= b.min_y + kFracMargin && y + step <= b.max_y - kFracMargin;
}

// Whether all four neighbours one quarter sample from (x, y) lie inside the bounds.
bool around_inside(const h264_enc_mv_bounds& b, int x, int y) {
  return inside(b, x - 1, y) && inside(b, x + 1, y) && inside(b, x, y - 1) && inside(b, x, y + 1);
}

// How many of the four neighbours one quarter sample from (x, y) were not visited.
int unvisited_around(const visited_positions& visited, int x, int y) {
  return !visited.seen(x - 1, y) + !visited.seen(x + 1, y) + !visited.seen(x, y - 1) + !visited.seen(x, y + 1);
}

// The refinement from `state` on: `won` is the direction of the neighbour the pass before
// moved to (-1: none), whose line the walk follows first.
[[gnu::noinline]] int32_t refine_onward(const h264_enc_context* ctx, const block_place& at, int width, int height,
                                        mv_word_xy predictor, int32_t lambda, refine_state& state, int won) {
  const h264_enc_mv_bounds& b = ctx->bounds;
  int x = state.x, y = state.y, step = state.step, pass = state.pass;
  const int passes = state.passes;
  int32_t best = state.best;
  visited_positions& visited = state.visited;
  for (;;) {
    if (won >= 0) {
      // After a neighbour won, the next position in its direction alone.
      const int ux = kDirections[won][0], uy = kDirections[won][1];
      while (pass < passes) {
        ++pass;
        const int cx = x + ux, cy = y + uy;
        if (!inside(b, cx, cy) || visited.mark(cx, cy)) break;
        const int32_t cost = subpel_sad(ctx, at, width, height, mv_word_xy::make(cx, cy)) +
                             h264_enc_mv_cost(lambda, cx - predictor.x(), cy - predictor.y());
        if (cost >= best) break;
        best = cost;
        x = cx;
        y = cy;
      }
    }
    if (pass >= passes) break;
    ++pass;
    // Around a whole-sample position all four neighbours come from one walk over the rows,
    // which reads what the four single SADs would read: only when all four lie inside. So do
    // those of a fractional position when two or more of them are new (the kernel measures
    // all four; fewer are cheaper one by one).
    int around[4];
    bool together = cross_inside(b, x, y, step);
    if (together)
      cross_sads(ctx, at, width, height, x, y, step, around);
    else if (width == 16 && height == 16 && step == 1 && around_inside(b, x, y) &&
             unvisited_around(visited, x, y) >= 2) {
      h264_enc_subpel_sad_around(&ctx->sad, at.reference, at.reference_stride, x, y, at.source, at.source_stride,
                                 around);
      together = true;
    }
    won = -1;
    int bx = x, by = y;
    // The vector cost of a neighbour: its moving component's part plus the other's, which the
    // two neighbours along an axis share.
    const int32_t still_x = h264_enc_mv_cost(lambda, x - predictor.x(), 0) - 2 * lambda;
    const int32_t still_y = h264_enc_mv_cost(lambda, 0, y - predictor.y());
    auto consider = [&](int d, int cx, int cy, int32_t vector_cost) {
      if (!(together || inside(b, cx, cy)) || visited.mark(cx, cy)) return;  // together: all four inside
      const int32_t sad =
          together ? around[d] : subpel_sad(ctx, at, width, height, mv_word_xy::make(cx, cy));
      if (sad + vector_cost < best) {
        best = sad + vector_cost;
        won = d;
        bx = cx;
        by = cy;
      }
    };
    consider(0, x - step, y, h264_enc_mv_cost(lambda, x - step - predictor.x(), 0) + still_y - 2 * lambda);
    consider(1, x + step, y, h264_enc_mv_cost(lambda, x + step - predictor.x(), 0) + still_y - 2 * lambda);
    consider(2, x, y - step, h264_enc_mv_cost(lambda, 0, y - step - predictor.y()) + still_x);
    consider(3, x, y + step, h264_enc_mv_cost(lambda, 0, y + step - predictor.y()) + still_x);
    const int used_step = step;
    step = 1;
    if (won < 0 && used_step == 1) break;
    x = bx;
    y = by;
  }
  state.x = x;
  state.y = y;
  return best;
}

// The refinement on after a first pass around the whole-sample (x, y) at `step` that moved in
// direction `won` (-1: none) to cost `best`: its four neighbours count as visited.
[[gnu::noinline]] int32_t refine_after_cross(const h264_enc_context* ctx, const block_place& at, int width,
                                             int height, mv_word_xy predictor, int32_t lambda, mv_word_xy* vector,
                                             int step, int won, int32_t best) {
  const int x = vector->x(), y = vector->y();
  refine_state state{x, y, best, 1, 1, refine_passes(ctx), {}};
  state.visited.mark(x, y);
  state.visited.mark(x - step, y);
  state.visited.mark(x + step, y);
  state.visited.mark(x, y - step);
  state.visited.mark(x, y + step);
  if (won >= 0) {
    state.x = x + kDirections[won][0] * step;
    state.y = y + kDirections[won][1] * step;
  }
  best = refine_onward(ctx, at, width, height, predictor, lambda, state, won);
  *vector = mv_word_xy::make(state.x, state.y);
  return best;
}

// The refinement from a start whose four neighbours are not measured together (a fractional
// start, or one near the bounds).
[[gnu::noinline]] int32_t refine_from_start(const h264_enc_context* ctx, const block_place& at, int width,
                                            int height, mv_word_xy predictor, int32_t lambda, mv_word_xy* vector,
                                            int step, int32_t start) {
  const int x = vector->x(), y = vector->y();
  refine_state state{x, y, start, step, 0, refine_passes(ctx), {}};
  state.visited.mark(x, y);
  const int32_t best = refine_onward(ctx, at, width, height, predictor, lambda, state, -1);
  *vector = mv_word_xy::make(state.x, state.y);
  return best;
}

// h264_enc_qpel_refine's body, inline so that the 16x16 refinement takes it with its block's
// size and place as constants.
[[gnu::always_inline]] inline int32_t qpel_refine(const h264_enc_context* ctx, int px, int py, int width, int height,
                                                  mv_word_xy predictor, mv_word_xy* vector, int32_t start,
                                                  int32_t lambda) {
  if (!(ctx->features & h264_feature_qpel)) return start;
  const int x = vector->x(), y = vector->y();
  const int dx0 = x - predictor.x(), dy0 = y - predictor.y();
  const int step = dx0 * dx0 + dy0 * dy0 > 4 ? 2 : 1;
  const block_place at = place_block(ctx, px, py);
  // Each pass tries the four neighbours at `step` (then 1), or, after one of them won, the next
  // position in its direction alone; a direction that stops gaining falls back to all four.
  if (!cross_inside(ctx->bounds, x, y, step))
    return refine_from_start(ctx, at, width, height, predictor, lambda, vector, step, start);
  // The first pass, from a whole-sample position with all four neighbours inside: none of them
  // was visited, so they are measured together and compared without marks. Most refinements
  // end here, no neighbour cheaper at step 1.
  int around[4];
  cross_sads(ctx, at, width, height, x, y, step, around);
  // The vector cost of a neighbour: its moving component's part plus the other's, which the two
  // neighbours along an axis share.
  const int32_t still_x = h264_enc_mv_cost(lambda, dx0, 0) - 2 * lambda;
  const int32_t still_y = h264_enc_mv_cost(lambda, 0, dy0) - 2 * lambda;
  const int32_t costs[4] = {around[0] + h264_enc_mv_cost(lambda, dx0 - step, 0) + still_y,
                            around[1] + h264_enc_mv_cost(lambda, dx0 + step, 0) + still_y,
                            around[2] + h264_enc_mv_cost(lambda, 0, dy0 - step) + still_x,
                            around[3] + h264_enc_mv_cost(lambda, 0, dy0 + step) + still_x};
  int32_t best = start;
  int won = -1;
  for (int d = 0; d < 4; ++d)
    if (costs[d] < best) {
      best = costs[d];
      won = d;
    }
  if (won < 0 && step == 1) return start;
  return refine_after_cross(ctx, at, width, height, predictor, lambda, vector, step, won, best);
}

}  // namespace

int32_t h264_enc_qpel_refine(h264_enc_context* ctx, int px, int py, int width, int height,
                             mv_word_xy predictor, mv_word_xy* vector, int32_t start,
                             int32_t lambda) {
  return qpel_refine(ctx, px, py, width, height, predictor, vector, start, lambda);
}

int32_t h264_enc_refine_16x16(h264_enc_context* ctx, int32_t lambda, int* mode) {
  h264_enc_mb_work& w = ctx->work;
  *mode = w.partition = h264_enc_kind_p16x16;
  const mv_word_xy start = w.search_vector;
  mv_word_xy v = start;
  int32_t cost = qpel_refine(ctx, 0, 0, 16, 16, w.predictor, &v, w.search_cost, lambda);
  if (v.word != start.word && fractional(v)) {
    // A fractional result is held against the exact prediction of the standard.
    // Into the work's prediction: should v be coded, its motion compensation is done.
    const int32_t exact = exact_sad(ctx, 0, 0, 16, 16, v, w.prediction) +
                          h264_enc_mv_cost(lambda, v.x() - w.predictor.x(), v.y() - w.predictor.y());
    w.exact_held = true;
    w.exact_vector = v;
    if (w.search_cost < exact) {
      v = start;  // the start vector stays
      cost = w.search_cost;
    } else {
      cost = exact;
    }
  }
  w.search_vector = v;
  w.search_cost = cost;
  for (int k = 0; k < 4; ++k) {
    w.vectors[k] = v;
    w.predictors[k] = w.predictor;
  }
  return cost;
}

int32_t h264_enc_motion_search(h264_enc_context* ctx, int32_t lambda, int* mode) {
  h264_enc_mb_work& w = ctx->work;
  const int kind = w.partition;
  *mode = kind;
  if (kind == h264_enc_kind_p16x16) return h264_enc_refine_16x16(ctx, lambda, mode);
  if (kind < h264_enc_kind_p16x8 || kind > h264_enc_kind_p8x8) return 0;
  const int columns = ctx->width_mbs * 2;
  const int x8 = ctx->mb % ctx->width_mbs * 2, y8 = ctx->mb / ctx->width_mbs * 2;
  int32_t total = 0;
  for (int p = 0; p < kPartitionings[kind].count; ++p) {
    const partition_shape& s = kPartitionings[kind].parts[p];
    const int x = s.x8 * 8, y = s.y8 * 8, width = s.width8 * 8, height = s.height8 * 8;
    const mv_word_xy predictor = h264_enc_partition_predictor(ctx, s.x8, s.y8, width, height);
    mv_word_xy start;
    const int32_t start_cost = h264_enc_best_candidate(predictor, w.candidates, w.candidate_count,
                                                       lambda, s.mask, &start);
    mv_word_xy v = start;
    int32_t cost = h264_enc_qpel_refine(ctx, x, y, width, height, predictor, &v, start_cost, lambda);
    if (kind != h264_enc_kind_p8x8 && v.word != start.word && fractional(v)) {
      alignas(16) uint8_t prediction[16 * 16];
      const int32_t exact = exact_sad(ctx, x, y, width, height, v, prediction) +
                            h264_enc_mv_cost(lambda, v.x() - predictor.x(), v.y() - predictor.y());
      if (start_cost < exact) {
        v = start;
        cost = start_cost;
      } else {
        cost = exact;
      }
    }
    // Stored at once: the next partition's predictor reads it.
    for (int k = 0; k < 4; ++k) {
      if (!(s.mask >> k & 1)) continue;
      w.vectors[k] = v;
      w.predictors[k] = predictor;
      ctx->vectors[(y8 + k / 2) * columns + x8 + k % 2] = h264_enc_pack_vector(v);
    }
    total += cost;
  }
  w.vector = w.vectors[0];
  return kind == h264_enc_kind_p8x8 ? total + 4 * lambda - 4 : total;
}
