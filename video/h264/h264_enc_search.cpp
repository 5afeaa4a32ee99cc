// The encoder's motion search for the 16x16 partition: a whole-sample cross search from the
// predicted vector (and the neighbours' vectors when they spread), keeping the four 8x8 SADs
// of every candidate, then a quarter-sample line search over bilinear SADs whose fractional
// result is checked against the standard's 6-tap prediction.
#include <algorithm>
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
constexpr uint32_t kQpelFeature = 0x08;
constexpr uint32_t kQpelPassesFeature = 0x04;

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

// The cheapest of `count` entries (16x16), the earlier on ties.
int cheapest(const h264_enc_candidate* entries, int count, mv_word_xy predictor, int32_t lambda,
             int32_t* cost) {
  int best = 0;
  *cost = kNothing;
  for (int i = 0; i < count; ++i) {
    const int32_t c = candidate_cost(entries[i], predictor, lambda, 0xf);
    if (c < *cost) {
      *cost = c;
      best = i;
    }
  }
  return best;
}

int32_t subpel_sad_16x16(const h264_enc_context* ctx, mv_word_xy v) {
  const ptrdiff_t stride = ctx->reference.stride_y;
  const uint8_t* ref = ctx->reference.y + mb_y(ctx) * stride + mb_x(ctx);
  const uint8_t* src = ctx->source.y + mb_y(ctx) * ctx->source.stride_y + mb_x(ctx);
  return h264_enc_subpel_sad(&ctx->sad, ref, stride, v.x(), v.y(), src, ctx->source.stride_y, 16,
                             16);
}

bool inside(const h264_enc_mv_bounds& b, int x, int y) {
  const int mx = (x & 3) ? kFracMargin : 0, my = (y & 3) ? kFracMargin : 0;
  return x >= b.min_x + mx && x <= b.max_x - mx && y >= b.min_y + my && y <= b.max_y - my;
}

}  // namespace

void h264_enc_eval_candidates(h264_enc_context* ctx, h264_enc_candidate* entries, int count) {
  const h264_enc_mv_bounds& b = ctx->bounds;
  const ptrdiff_t stride = ctx->reference.stride_y;
  const uint8_t* ref = ctx->reference.y + mb_y(ctx) * stride + mb_x(ctx);
  const uint8_t* src = ctx->source.y + mb_y(ctx) * ctx->source.stride_y + mb_x(ctx);
  for (int i = 0; i < count; ++i) {
    h264_enc_candidate& c = entries[i];
    const int x = std::clamp(c.mv.x(), b.min_x, b.max_x);
    const int y = std::clamp(c.mv.y(), b.min_y, b.max_y);
    c.mv = mv_word_xy::make(x, y);
    const uint8_t* at = ref + (y >> 2) * stride + (x >> 2);
    for (int k = 0; k < 4; ++k) {
      const int ox = (k & 1) * 8, oy = (k >> 1) * 8;
      const int sad =
          h264_enc_subpel_sad(&ctx->sad, at + oy * stride + ox, stride, 0, 0,
                              src + oy * ctx->source.stride_y + ox, ctx->source.stride_y, 8, 8);
      c.sad[k] = int16_t(std::min(sad, kSadCap));
    }
  }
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

int32_t h264_enc_inter_search(h264_enc_context* ctx, int32_t lambda, int32_t skip_cost) {
  h264_enc_mb_work& w = ctx->work;
  const int32_t enough = 32 * ctx->qp;
  if (skip_cost < enough) return kNothing;
  const mv_word_xy predictor = w.predictor;
  if (w.candidate_count < 1) {  // the P_Skip vector lay outside the bounds
    w.candidates[0].mv = w.skip_vector;
    for (int16_t& sad : w.candidates[0].sad) sad = kSadCap;
    w.candidate_count = 1;
  }
  mv_word_xy best = w.skip_vector;
  int32_t best_cost = std::min<int32_t>(w.skip_sad, 4 * kSadCap) +
                      h264_enc_mv_cost(lambda, best.x() - predictor.x(), best.y() - predictor.y());
  mv_word_xy centre = whole(predictor, w.skip_vector.word == 0);
  const int s = w.spread;
  int step = s < 6 ? 1 : s <= 64 ? 2 : 4;
  if (s >= 11 && s != h264_enc_spread_none) {
    h264_enc_candidate* entries = w.candidates + w.candidate_count;
    entries[0].mv = mv_word_xy{0};
    for (int i = 0; i < 3; ++i) entries[1 + i].mv = whole(w.neighbour_mv[i], true);
    h264_enc_eval_candidates(ctx, entries, 4);
    w.candidate_count += 4;
    int32_t cost = 0;
    const int i = cheapest(entries, 4, predictor, lambda, &cost);
    if (cost < best_cost) {
      best_cost = cost;
      best = centre = entries[i].mv;
    }
  }
  while (best_cost >= enough && w.candidate_count <= h264_enc_candidates_max - 1) {
    const int d = step * kQuarter;
    h264_enc_candidate* entries = w.candidates + w.candidate_count;
    entries[0].mv = mv_word_xy::make(centre.x() + d, centre.y());
    entries[1].mv = mv_word_xy::make(centre.x() - d, centre.y());
    entries[2].mv = mv_word_xy::make(centre.x(), centre.y() + d);
    entries[3].mv = mv_word_xy::make(centre.x(), centre.y() - d);
    h264_enc_eval_candidates(ctx, entries, 4);
    w.candidate_count += 4;
    int32_t cost = 0;
    const int i = cheapest(entries, 4, predictor, lambda, &cost);
    if (cost + 1 < best_cost) {
      best_cost = cost + 1;
      best = centre = entries[i].mv;
    } else if (step == 1) {
      break;
    } else {
      step /= 2;
    }
  }
  w.search_vector = best;
  w.search_cost = best_cost;
  return best_cost;
}

// The quarter-sample line search of the 16x16 partition from `vector` at `start` cost.
int32_t h264_enc_qpel_refine(h264_enc_context* ctx, mv_word_xy predictor, mv_word_xy* vector,
                             int32_t start, int32_t lambda) {
  if (!(ctx->features & kQpelFeature)) return start;
  const h264_enc_mv_bounds& b = ctx->bounds;
  uint16_t visited[8] = {};
  auto mark = [&](int x, int y) {
    uint16_t& row = visited[y & 7];
    const uint16_t bit = uint16_t(1u << (x & 15));
    const bool seen = (row & bit) != 0;
    row = uint16_t(row | bit);
    return seen;
  };
  int x = vector->x(), y = vector->y();
  const int dx0 = x - predictor.x(), dy0 = y - predictor.y();
  int step = dx0 * dx0 + dy0 * dy0 > 4 ? 2 : 1;
  (void)mark(x, y);
  int32_t best = start;
  unsigned enabled = 0xf;
  const int passes = (ctx->features & kQpelPassesFeature) ? kPasses : 1;
  for (int pass = 0; pass < passes; ++pass) {
    static constexpr int kDir[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    int won = -1;
    int bx = x, by = y;
    for (int d = 0; d < 4; ++d) {
      if (!(enabled >> d & 1)) continue;
      const int cx = x + kDir[d][0] * step, cy = y + kDir[d][1] * step;
      if (!inside(b, cx, cy) || mark(cx, cy)) continue;
      const int32_t cost = subpel_sad_16x16(ctx, mv_word_xy::make(cx, cy)) +
                           h264_enc_mv_cost(lambda, cx - predictor.x(), cy - predictor.y());
      if (cost < best) {
        best = cost;
        won = d;
        bx = cx;
        by = cy;
      }
    }
    const bool all = enabled == 0xf;
    const int used_step = step;
    step = 1;
    if (won >= 0) {
      x = bx;
      y = by;
      enabled = 1u << won;
    } else {
      if (all && used_step == 1) break;
      enabled = 0xf;
    }
  }
  *vector = mv_word_xy::make(x, y);
  return best;
}

int32_t h264_enc_motion_search(h264_enc_context* ctx, int32_t lambda) {
  h264_enc_mb_work& w = ctx->work;
  const mv_word_xy start = w.search_vector;
  mv_word_xy v = start;
  const int32_t cost = h264_enc_qpel_refine(ctx, w.predictor, &v, w.search_cost, lambda);
  if (v.word == start.word || ((v.x() | v.y()) & 3) == 0) {
    w.search_vector = v;
    w.search_cost = cost;
    return cost;
  }
  // A fractional result is held against the exact prediction of the standard. The work's
  // prediction holds the Intra_16x16 analysis's, which the mode decision may still code.
  alignas(16) uint8_t kept[sizeof w.prediction];
  std::memcpy(kept, w.prediction, sizeof kept);
  h264_enc_mc_partition(ctx, 0, 0, 16, 16, v);
  const uint8_t* src = ctx->source.y + mb_y(ctx) * ctx->source.stride_y + mb_x(ctx);
  int sad = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c)
      sad += std::abs(src[r * ctx->source.stride_y + c] - w.prediction[r * 16 + c]);
  std::memcpy(w.prediction, kept, sizeof kept);
  const int32_t exact =
      sad + h264_enc_mv_cost(lambda, v.x() - w.predictor.x(), v.y() - w.predictor.y());
  if (w.search_cost < exact) return w.search_cost;  // the start vector stays
  w.search_vector = v;
  w.search_cost = exact;
  return exact;
}
