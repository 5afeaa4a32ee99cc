// The H.264 encoder's frame level and its loop-filter driver (see h264_enc_frame.h).
#include "video/h264/h264_enc_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/engine/dbg.h"
#include "media/engine/os.h"

namespace {

constexpr int kStripColumns = 11;
constexpr int kDeblockCountdown = 5;
constexpr int kInternalEdgeQp = 16;  // below it the filter changes no sample inside a macroblock
constexpr int kDeblockQp = 11;
constexpr uint16_t kThrottleFrames = 8;
constexpr uint32_t kFramesPerSecond30 = 30;
constexpr int kIntraFloorRoom = 3;

// Feature flags by load: below 65, 95, 100, else.
struct load_step {
  int below;
  uint32_t features;
};
constexpr load_step kLoadSteps[] = {{65, 0x3f}, {95, 0x3c}, {100, 0x38}, {256, 0x28}};

// The rate control's intra start quantisers are an H.263 choice (step 2q); through the
// linear map of h264_enc_qp_map (QP = 2.5q) the coarse ones land on QP 48 and above, far
// coarser than the step they stand for. By rate-control quantiser: the quantiser whose QP
// has the same step, round(6 log2(3.2 q)) x 16 / 40.
constexpr int16_t kIntraStartSameStep[32] = {0,  4,  6,  8,  8,  9,  10, 10, 11, 11, 12,
                                             12, 12, 12, 13, 13, 13, 14, 14, 14, 14, 14,
                                             14, 14, 15, 15, 15, 15, 15, 15, 16, 16};

// The 8x8 vector of block (x8, y8) of the picture (quarter samples).
void block_vector(const h264_enc_context* ctx, int x8, int y8, int* x, int* y) {
  const int16_t packed = ctx->vectors[y8 * ctx->width_mbs * 2 + x8];
  *x = int8_t(uint16_t(packed) >> 8);
  *y = int8_t(packed & 0xff);
}

bool vectors_differ(const h264_enc_context* ctx, int px, int py, int qx, int qy) {
  int ax, ay, bx, by;
  block_vector(ctx, px, py, &ax, &ay);
  block_vector(ctx, qx, qy, &bx, &by);
  return std::abs(ax - bx) >= 4 || std::abs(ay - by) >= 4;
}

bool intra(const h264_enc_context* ctx, int mb) {
  return (ctx->records[mb].flags & h264_enc_mb_intra) != 0;
}

// bS 2 where either side's 4x4 block has levels, else 1 where the two 8x8 vectors across the
// edge half differ (`moved`, by half of the edge), else 0; one byte per 4x4 block along the edge.
uint32_t inter_edge_word(uint32_t coded_pairs, const bool moved[2]) {
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) word |= uint32_t(coded_pairs >> k & 1 ? 2 : moved[k / 2] ? 1 : 0) << (8 * k);
  return word;
}

// The four blocks of a macroblock's column (vertical edge) or row (horizontal edge) `index`:
// bit k is block k along the edge.
uint32_t coded_along(const h264_enc_context* ctx, int mb, int index, bool horizontal) {
  const uint32_t coded = ctx->records[mb].coded;
  if (horizontal) return coded >> (4 * index) & 15;
  const uint32_t column = coded >> index;
  return (column & 1) | (column >> 3 & 2) | (column >> 6 & 4) | (column >> 9 & 8);
}

// bS of the left (vertical) or top (horizontal) edge between macroblock p and q.
uint32_t boundary_strength(const h264_enc_context* ctx, int p, int q, bool horizontal) {
  if (intra(ctx, p) || intra(ctx, q)) return 0x04040404;
  const int w = ctx->width_mbs;
  const int qx8 = q % w * 2, qy8 = q / w * 2;
  bool moved[2];
  for (int half = 0; half < 2; ++half)
    moved[half] = horizontal ? vectors_differ(ctx, qx8 + half, qy8 - 1, qx8 + half, qy8)
                             : vectors_differ(ctx, qx8 - 1, qy8 + half, qx8, qy8 + half);
  return inter_edge_word(coded_along(ctx, q, 0, horizontal) | coded_along(ctx, p, 3, horizontal), moved);
}

// A mixed edge would be filtered with the normal filter throughout: the drivers never make one.
void check_edge(uint32_t bs) {
  const bool any4 = ((bs & 0xff) == 4) || ((bs >> 8 & 0xff) == 4) || ((bs >> 16 & 0xff) == 4) ||
                    ((bs >> 24) == 4);
  if (any4 && bs != 0x04040404) os_exitf("h264 enc deblock: bS 4 mixed on an edge (%u)\n", bs);
}

enum mb_part : unsigned { part_left = 1, part_rest = 2 };

void h264_enc_deblock_mb(h264_enc_context* ctx, int mb, unsigned parts) {
  h264_deblock* d = &ctx->deblock;
  const int w = ctx->width_mbs;
  const int column = mb % w, row = mb / w;
  const h264_enc_picture& pic = ctx->current;
  uint8_t* y = pic.y + row * 16 * pic.stride_y + column * 16;
  uint8_t* u = pic.u + row * 8 * pic.stride_c + column * 8;
  uint8_t* v = pic.v + row * 8 * pic.stride_c + column * 8;
  const int qp = ctx->records[mb].qp;
  const int qpc = ctx->table.chroma_qp[qp];
  const bool across = !(ctx->features & h264_feature_deblock_idc2);
  auto neighbour = [&](int other) { return across || ctx->slice_ids[other] == ctx->slice_ids[mb]; };
  uint32_t left = 0, top = 0, inner_v[4] = {}, inner_h[4] = {};
  int left_qp = 0, left_qpc = 0, top_qp = 0, top_qpc = 0;
  const bool has_left = (parts & part_left) && column > 0 && neighbour(mb - 1);
  const bool has_top = (parts & part_rest) && row > 0 && neighbour(mb - w);
  const bool inner = (parts & part_rest) && qp >= kInternalEdgeQp &&
                     !(ctx->records[mb].flags & h264_enc_mb_skipped);
  if (has_left) {
    left = boundary_strength(ctx, mb - 1, mb, false);
    left_qp = (qp + ctx->records[mb - 1].qp + 1) / 2;
    left_qpc = (qpc + ctx->table.chroma_qp[ctx->records[mb - 1].qp] + 1) / 2;
  }
  if (has_top) {
    top = boundary_strength(ctx, mb - w, mb, true);
    top_qp = (qp + ctx->records[mb - w].qp + 1) / 2;
    top_qpc = (qpc + ctx->table.chroma_qp[ctx->records[mb - w].qp] + 1) / 2;
  }
  if (inner)
    for (int i = 1; i < 4; ++i) {
      inner_v[i] = h264_enc_edge_strength(ctx, mb, i, false);
      inner_h[i] = h264_enc_edge_strength(ctx, mb, i, true);
    }
  auto luma = [&](uint8_t* at, uint32_t bs, int edge_qp, h264_edge edge) {
    if (bs == 0) return;
    check_edge(bs);
    h264_deblock_queue_luma(d, at, bs, edge_qp, edge);
  };
  auto chroma = [&](ptrdiff_t offset, uint32_t bs, int edge_qp, h264_edge edge) {
    if (bs == 0) return;
    h264_deblock_queue_chroma(d, u + offset, v + offset, bs, edge_qp, edge);
  };
  luma(y, left, left_qp, h264_edge::vertical);
  for (int i = 1; i < 4; ++i) luma(y + 4 * i, inner_v[i], qp, h264_edge::vertical);
  luma(y, top, top_qp, h264_edge::horizontal);
  for (int i = 1; i < 4; ++i) luma(y + 4 * i * pic.stride_y, inner_h[i], qp, h264_edge::horizontal);
  chroma(0, left, left_qpc, h264_edge::vertical);
  chroma(4, inner_v[2], qpc, h264_edge::vertical);
  chroma(0, top, top_qpc, h264_edge::horizontal);
  chroma(4 * pic.stride_c, inner_h[2], qpc, h264_edge::horizontal);
  h264_deblock_flush(d);
}

// An IDR picture under the rate control. The intra start quantisers are an H.263 table (step 2q
// by bits per macroblock) and an H.264 intra picture takes about half the bits of an H.263 one
// at the same step (the conference clip's first picture took 63 bits a macroblock at QP 28,
// where the table's entry for 111 bits stands for step 48, QP 37), so the table is read at twice
// the bits per macroblock, and its quantiser is taken at the same step on the H.264 scale. The
// floor lies kIntraFloorRoom steps below the start, so that a picture that spends less than its
// allowance comes down. The quantiser choices inside the picture scale the mean quantiser of the
// last picture, a P picture's or the configured start, which says nothing about an intra one:
// they scale this picture's start instead. Its target is the intra budget (the intra multiplier
// times the frame target), as far as the credit holds it with half a frame to spare, so that the
// next frame is not dropped to pay for it.
void idr_budget(rc_state* rc) {
  const int32_t multiplier = std::max(1, rc_tuning.intra_budget_base.load() - rc->refresh_level / 10);
  const int64_t bits_per_mb =
      2 * int64_t{rc->picture_budget} * multiplier / std::max(rc->picture_macroblocks, 1);
  const int32_t table = rc_intra_start_quantiser(int32_t(std::min<int64_t>(bits_per_mb, INT32_MAX)));
  const int16_t q = kIntraStartSameStep[std::clamp<int>(table, 1, 31)];
  rc->quantiser = q;
  rc->intra_quantiser_floor = int16_t(std::max(1, q - kIntraFloorRoom));
  rc->mean_quantiser16 = q * 16;
  const int64_t target = rc->picture_target;
  const int64_t room = int64_t{rc->credit} - rc->frame_target / 2;
  rc->picture_target = int32_t(std::max(target, std::min(target * multiplier, room)));
}

void trace(const char* label) {
  dbg_trace(label);
}

}  // namespace

uint32_t h264_enc_edge_strength(const h264_enc_context* ctx, int32_t mb, int32_t index,
                                bool horizontal) {
  if (intra(ctx, mb)) return 0x03030303;
  const int w = ctx->width_mbs;
  const int x8 = mb % w * 2, y8 = mb / w * 2;
  // Only the middle edge lies between 8x8 blocks: the others have one vector on both sides.
  bool moved[2] = {false, false};
  if (index == 2)
    for (int half = 0; half < 2; ++half)
      moved[half] = horizontal ? vectors_differ(ctx, x8 + half, y8, x8 + half, y8 + 1)
                               : vectors_differ(ctx, x8, y8 + half, x8 + 1, y8 + half);
  return inter_edge_word(coded_along(ctx, mb, index, horizontal) | coded_along(ctx, mb, index - 1, horizontal),
                         moved);
}

namespace {

// One strip of up to 11 macroblock columns from `first`, row by row, each row with the left
// edge of the next strip's first column.
void h264_enc_deblock_strip(h264_enc_context* ctx, int first) {
  const int w = ctx->width_mbs, h = ctx->height_mbs;
  h264_deblock_set_strides(&ctx->deblock, ctx->current.stride_y, ctx->current.stride_c);
  const int last = std::min(first + kStripColumns, w);
  for (int row = 0; row < h; ++row) {
    for (int column = first; column < last; ++column)
      h264_enc_deblock_mb(ctx, row * w + column, column == first ? part_rest : part_left | part_rest);
    if (last < w) h264_enc_deblock_mb(ctx, row * w + last, part_left);
  }
}

}  // namespace

void h264_enc_deblock_frame(h264_enc_context* ctx) {
  for (int first = 0; first < ctx->width_mbs; first += kStripColumns)
    h264_enc_deblock_strip(ctx, first);
}

uint32_t h264_enc_frame_features(h264_enc_frame_level* frame, uint16_t split) {
  uint32_t features = 0x3f;
  if (frame->mode_word == h264_enc_compatible_mode) {
    features = h264_enc_compatible_features;
  } else {
    const int load = std::max(frame->load, frame->held_load);
    frame->held_load = uint8_t(load > 0 ? load - 1 : 0);
    for (const load_step& step : kLoadSteps)
      if (load < step.below) {
        features = step.features;
        break;
      }
  }
  if (split != 0) features |= h264_feature_deblock_idc2;
  return features;
}

int32_t h264_encode_frame(h264_enc_context* ctx, const h264_enc_frame_input* input) {
  h264_enc_frame_level* f = &ctx->frame;
  if (!input) return h264_enc_no_input;
  f->still_count = 0;
  const int32_t w = input->width, h = input->height;
  if (w <= 0 || h <= 0 || w % 16 || h % 16) return h264_enc_no_input;
  if (w * h > f->max_area || w > f->max_width) return h264_enc_too_large;
  const bool size_changed = w != f->last_width || h != f->last_height;
  uint32_t features = h264_enc_frame_features(f, input->split);
  if (f->features_override) features = f->features_override;
  trace("h264 enc 1  ");

  // Timestamp: 90 kHz steps of the creation frame rate.
  if (f->frame_rate == int32_t(kFramesPerSecond30)) {
    ctx->output.rtp.timestamp += (features & h264_feature_compatible) ? 3000 : 3003;
  } else if (features & h264_feature_compatible) {
    ctx->output.rtp.timestamp += 1500;
  } else {
    ctx->output.rtp.timestamp += (f->alternation++ & 1) ? 1502 : 1501;
  }

  const bool skip = rc_skip_decision(&ctx->rc, f->options) != 0;
  if (skip) features |= h264_feature_skip_coded;
  if (skip &&
      !((features & h264_feature_skip_codes) && !(f->options & h264_enc_option_drop_forced_skip))) {
    ++f->frame_counter;
    return h264_enc_done;
  }
  trace("h264 enc 2  ");
  f->last_width = w;
  f->last_height = h;
  ++f->since_idr_throttle;
  if (size_changed) {
    h264_enc_context_resize(ctx, w, h);
    ctx->profile_total = 0;
  }

  const bool key = (f->options & h264_enc_option_keyframe) &&
                   (input->split == 0 || f->since_idr_throttle > kThrottleFrames);
  const bool idr = !f->coded_any || size_changed || !ctx->has_reference || f->damaged ||
                   ctx->output.frame_damaged || key;
  ctx->source = input->source;
  ctx->band = input->split;
  ctx->idr = idr;
  if (idr) {
    f->since_idr = 0;
    f->since_idr_throttle = 0;
    f->damaged = false;
    ctx->output.frame_damaged = false;
    features &= ~h264_feature_skip_coded;
    ctx->idr_alternate = f->last_idr && !f->last_alternate;
  }
  ctx->features = features;
  ctx->frame_num = f->since_idr;
  h264_enc_output_frame_start(&ctx->output, features);
  ctx->output.frame.idr = idr;
  h264_enc_frame_buffers(ctx, features, f->slice_bytes);
  if (idr && !(features & h264_feature_compatible) && input->split < 256)
    h264_enc_emit_parameter_sets(ctx, features, nullptr, nullptr);
  h264_enc_bits* bits = &ctx->output.bits;
  bits->finished_slice_bits = 0;
  if (!(features & h264_feature_skip_coded) && ctx->rc.enabled)
    rc_frame_target(&ctx->rc, 0, 0, ctx->mb_count, 0, idr ? 1 : 0);
  if (idr && !(features & h264_feature_skip_coded) && ctx->rc.enabled) idr_budget(&ctx->rc);
  h264_enc_advance_row_counter(ctx, features);

  const int32_t qp = h264_enc_qp_map(&ctx->rc, ctx->rc.quantiser, features);
  if (idr || (f->options & h264_enc_option_restart_deblock))
    f->deblock_countdown = kDeblockCountdown;
  else if (f->deblock_countdown > 0)
    --f->deblock_countdown;
  ctx->deblocking =
      (f->deblock_countdown > 0 || qp >= kDeblockQp || (features & h264_feature_deblock_idc2)) &&
      (features & h264_feature_deblock);
  ctx->output.frame.qp = qp;
  ctx->output.frame.rc_quantiser = ctx->rc.quantiser;
  ctx->run_position = 0;
  ctx->last_update = 0;
  if (idr) h264_enc_drop_reference(ctx);

  const bool picture = h264_enc_take_picture(ctx, int32_t(f->frame_counter));
  if (picture) {
    trace("h264 enc 3  ");
    int32_t next = 0;
    uint16_t slice = 0;
    while (next < ctx->mb_count) {
      ctx->first_mb = next;
      const int32_t n = h264_enc_encode_slice(ctx);
      next = n > 0 ? ctx->first_mb + n : ctx->mb;
      for (int32_t mb = ctx->first_mb; mb < next; ++mb) ctx->slice_ids[mb] = slice;
      // The packetiser of the compatible mode checks that each slice ends a row.
      ctx->output.frame.slice_end_x = next % ctx->width_mbs * 16;
      ctx->output.frame.rc_macroblocks = ctx->rc.macroblocks_coded;
      const int32_t length = bits->at.length;
      // A refused unit still counts for the rate control: its bits were spent on the frame.
      const int32_t sent =
          h264_enc_emit_packet(ctx, idr ? 0x25 : 0x21, length, next >= ctx->mb_count);
      bits->finished_slice_bits += sent > 0 ? sent : 8 * (length + 1);
      ++slice;
    }
    trace("h264 enc 4  ");
    if (h264_enc_profiled(ctx) && !(features & h264_feature_skip_coded)) {
      std::memcpy(ctx->profile, ctx->run_bits, sizeof ctx->profile);
      ctx->profile_total = bits->finished_slice_bits;
    }
    if (ctx->deblocking) h264_enc_deblock_frame(ctx);
    trace("h264 enc 5  ");
    for (int32_t mb = 0; mb < ctx->mb_count; ++mb)
      if ((ctx->records[mb].flags & h264_enc_mb_skipped) &&
          ctx->vectors[mb / ctx->width_mbs * 2 * ctx->width_mbs * 2 + mb % ctx->width_mbs * 2] == 0)
        ++f->still_count;
    h264_enc_rotate_reference(ctx);
    trace("h264 enc 6  ");
  }
  trace("h264 enc 7  ");
  if (!(features & h264_feature_skip_coded) && ctx->rc.enabled) {
    rc_frame_done(&ctx->rc, bits->finished_slice_bits, f->still_count);
    // The next picture's bias reads the last picture's size against the frame target as an
    // overshoot; an IDR picture's excess is its granted intra budget, repaid through the
    // credit, so it counts as on target (else the next P picture paid for it twice, 3 to 4
    // steps coarser).
    if (idr) ctx->rc.last_picture_size = ctx->rc.frame_target;
  }
  if (picture) {
    // A frame without a picture codes nothing: its frame_num stays free for the next one.
    ++f->since_idr;
    f->coded_any = true;
    f->last_alternate = idr && ctx->idr_alternate;
    f->last_idr = idr;
  }
  ++f->frame_counter;
  return h264_enc_done;
}
