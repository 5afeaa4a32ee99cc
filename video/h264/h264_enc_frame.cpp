// The H.264 encoder's frame level and its loop-filter driver (see h264_enc_frame.h).
#include "video/h264/h264_enc_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/base/dbg.h"
#include "media/base/os.h"

namespace {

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

// Two 8x8 vectors as the picture's vector array packs them differ by a whole sample or more
// in x or y (quarter samples).
[[maybe_unused]] bool vectors_differ(int16_t a, int16_t b) {
  const int dx = int8_t(uint16_t(a) >> 8) - int8_t(uint16_t(b) >> 8);
  const int dy = int8_t(a & 0xff) - int8_t(b & 0xff);
  return std::abs(dx) >= 4 || std::abs(dy) >= 4;
}

// The 4x4 blocks along each edge of a macroblock whose 8x8 vectors across it differ
// (vectors_differ), a nibble per edge, bit k for block k along it: nibble 0 its left edge, 1
// its internal vertical edge 2, 2 its top edge, 3 its internal horizontal edge 2 (the other
// internal edges have one vector on both sides). `v` is its top-left 8x8 block's vector in the
// picture's array, whose rows are `columns` apart; `left` and `top` are the vectors beside it
// (v - 1 and v - columns), or `v` itself where that edge is not filtered.
uint32_t moved_edges(const int16_t* v, ptrdiff_t columns, const int16_t* left, const int16_t* top) {
  // Bit 2k for the kth pair of vectors below, each edge's first half first: the left edge, the
  // internal vertical edge, the top edge, the internal horizontal edge.
  uint32_t far = 0;
#if defined(__SSE2__)
  // All eight pairs at once, a vector per 16-bit lane and a component per byte; a saturating
  // difference keeps its sign and whether it reaches 4.
  auto pair = [](const int16_t* at) {
    int32_t word;
    std::memcpy(&word, at, 4);
    return _mm_cvtsi32_si128(word);
  };
  const __m128i first = pair(v), second = pair(v + columns);
  const __m128i own_columns = _mm_unpacklo_epi16(first, second);  // v0 vc v1 vc+1
  const __m128i left_column = _mm_unpacklo_epi16(pair(left), pair(left + columns));
  const __m128i a = _mm_unpacklo_epi64(_mm_unpacklo_epi32(left_column, own_columns),
                                       _mm_unpacklo_epi32(pair(top), first));
  const __m128i b = _mm_unpacklo_epi64(own_columns, _mm_unpacklo_epi32(first, second));
  const __m128i difference = _mm_subs_epi8(a, b);
  const __m128i beyond = _mm_or_si128(_mm_cmpgt_epi8(difference, _mm_set1_epi8(3)),
                                      _mm_cmpgt_epi8(_mm_set1_epi8(-3), difference));
  const uint32_t components = uint32_t(_mm_movemask_epi8(beyond));
  far = (components | components >> 1) & 0x5555;
#else
  const int16_t a[8] = {left[0], left[columns], v[0], v[columns], top[0], top[1], v[0], v[1]};
  const int16_t b[8] = {v[0], v[columns], v[1], v[columns + 1], v[0], v[1], v[columns], v[columns + 1]};
  for (int k = 0; k < 8; ++k) far |= uint32_t{vectors_differ(a[k], b[k])} << (2 * k);
#endif
  // Bit 2k to the two blocks of its half.
  return far * 3;
}

bool intra(const h264_enc_mb_record& record) {
  return (record.flags & h264_enc_mb_intra) != 0;
}

// Bit k of a nibble to bit 0 of byte k.
constexpr uint32_t byte_per_bit(uint32_t nibble) {
  return (nibble * 0x00204081u) & 0x01010101u;
}

// bS 2 where either side's 4x4 block has levels (`coded_pairs`), else 1 where the two 8x8
// vectors across the edge differ (`moved`), else 0; bit k of either is block k along the edge,
// and byte k of the word its bS.
constexpr uint32_t inter_edge_word(uint32_t coded_pairs, uint32_t moved) {
  return byte_per_bit(coded_pairs) * 2 | byte_per_bit(moved & ~coded_pairs);
}

// inter_edge_word by coded_pairs * 16 + moved: a load where the words take a dozen operations.
struct inter_edge_table {
  uint32_t words[256];
};
constexpr inter_edge_table make_inter_edge_table() {
  inter_edge_table table{};
  for (uint32_t i = 0; i < 256; ++i) table.words[i] = inter_edge_word(i >> 4, i & 15);
  return table;
}
constexpr inter_edge_table kInterEdge = make_inter_edge_table();

uint32_t inter_edge(uint32_t coded_pairs, uint32_t moved) {
  return kInterEdge.words[coded_pairs << 4 | moved];
}

// The four blocks of column `index` (a vertical edge's side) or row `index` (a horizontal
// edge's) of a coded word (bit 4y + x for block (x, y)): bit k is block k along the edge.
uint32_t coded_column(uint32_t coded, int index) {
  // Bits 0, 4, 8 and 12 times 1 + 2^3 + 2^6 + 2^9 land on bits 9-12, each product on a bit
  // of its own (no carries).
  return ((coded >> index) & 0x1111) * 0x249 >> 9 & 15;
}
uint32_t coded_row(uint32_t coded, int index) {
  return coded >> (4 * index) & 15;
}

// The bS words of the macroblock's internal edges 1-3, vertical and horizontal; `moved` as
// moved_edges gives it.
struct internal_edges {
  uint32_t vertical[4], horizontal[4];
};
internal_edges internal_strengths(const h264_enc_mb_record& record, uint32_t moved) {
  internal_edges edges{};
  if (intra(record)) {
    for (int i = 1; i < 4; ++i) edges.vertical[i] = edges.horizontal[i] = 0x03030303;
    return edges;
  }
  // Edge i lies between columns (rows) i - 1 and i: the pair is coded when either is.
  const uint32_t coded = record.coded;
  const uint32_t across_columns = coded | coded << 1, across_rows = coded | coded << 4;
  for (int i = 1; i < 4; ++i) {
    edges.vertical[i] = inter_edge(coded_column(across_columns, i), i == 2 ? moved >> 4 & 15 : 0);
    edges.horizontal[i] = inter_edge(coded_row(across_rows, i), i == 2 ? moved >> 12 & 15 : 0);
  }
  return edges;
}

// bS of the left edge between macroblocks p and q right of it, or of the top edge between p
// and q below it; `moved` as moved_edges gives it for q.
// (The two sides' coded blocks are merged before they are gathered into a nibble.)
uint32_t left_strength(const h264_enc_mb_record& p, const h264_enc_mb_record& q, uint32_t moved) {
  if ((p.flags | q.flags) & h264_enc_mb_intra) return 0x04040404;
  return inter_edge(coded_column(uint32_t{q.coded} | uint32_t{p.coded} >> 3, 0), moved & 15);
}
uint32_t top_strength(const h264_enc_mb_record& p, const h264_enc_mb_record& q, uint32_t moved) {
  if ((p.flags | q.flags) & h264_enc_mb_intra) return 0x04040404;
  return inter_edge((uint32_t{q.coded} | uint32_t{p.coded} >> 12) & 15, moved >> 8 & 15);
}

// A mixed edge would be filtered with the normal filter throughout: the drivers never make one.
// No bS is above 4, so a byte is 4 where its bit 2 is set.
void check_edge(uint32_t bs) {
  if ((bs & 0x04040404) != 0 && bs != 0x04040404) os_exitf("h264 enc deblock: bS 4 mixed on an edge (%u)\n", bs);
}

// Where a macroblock's samples and its top-left 8x8 block's vector lie.
struct mb_place {
  int mb;
  uint8_t *y, *u, *v;
  const int16_t* vectors;
};

// Whether a skipped macroblock has nothing to filter by a test cheaper than its strengths: its
// neighbours across the edges filtered are inter macroblocks without levels along them and with
// its own vector there (a skipped macroblock has one vector and no levels, and no internal edge
// is filtered). False leaves the answer to the strengths.
bool skipped_and_still(const h264_enc_context* ctx, bool has_left, bool has_top, const mb_place& at) {
  const h264_enc_mb_record* records = ctx->records;
  const ptrdiff_t columns = 2 * ctx->width_mbs;
  const int16_t v = at.vectors[0];
  if (has_left) {
    const h264_enc_mb_record& p = records[at.mb - 1];
    // Its right column of 4x4 blocks, and its right column of 8x8 vectors.
    if ((p.flags & h264_enc_mb_intra) || (p.coded & 0x8888) || at.vectors[-1] != v || at.vectors[columns - 1] != v)
      return false;
  }
  if (has_top) {
    const h264_enc_mb_record& p = records[at.mb - ctx->width_mbs];
    // Its bottom row of 4x4 blocks, and its bottom row of 8x8 vectors.
    if ((p.flags & h264_enc_mb_intra) || (p.coded & 0xf000) || at.vectors[-columns] != v ||
        at.vectors[1 - columns] != v)
      return false;
  }
  return true;
}

// `has_left` and `has_top`: whether the left and top edges are filtered (a neighbour there, in
// the same slice unless the filter crosses slices).
void h264_enc_deblock_mb(h264_enc_context* ctx, bool has_left, bool has_top, const mb_place& at) {
  const int w = ctx->width_mbs;
  const int mb = at.mb;
  const h264_enc_picture& pic = ctx->current;
  const h264_enc_mb_record& record = ctx->records[mb];
  if ((record.flags & h264_enc_mb_skipped) && skipped_and_still(ctx, has_left, has_top, at)) return;
  const int qp = record.qp;
  const bool internal = qp >= kInternalEdgeQp && !(record.flags & h264_enc_mb_skipped);
  const ptrdiff_t columns = 2 * w;
  const uint32_t moved = moved_edges(at.vectors, columns, has_left ? at.vectors - 1 : at.vectors,
                                     has_top ? at.vectors - columns : at.vectors);
  const uint32_t left = has_left ? left_strength(ctx->records[mb - 1], record, moved) : 0;
  const uint32_t top = has_top ? top_strength(ctx->records[mb - w], record, moved) : 0;
  // Most skipped macroblocks end here.
  if ((left | top) == 0 && !internal) return;
  const int qpc = ctx->table.chroma_qp[qp];
  int left_qp = 0, left_qpc = 0, top_qp = 0, top_qpc = 0;
  if (left != 0) {
    left_qp = (qp + ctx->records[mb - 1].qp + 1) / 2;
    left_qpc = (qpc + ctx->table.chroma_qp[ctx->records[mb - 1].qp] + 1) / 2;
  }
  if (top != 0) {
    top_qp = (qp + ctx->records[mb - w].qp + 1) / 2;
    top_qpc = (qpc + ctx->table.chroma_qp[ctx->records[mb - w].qp] + 1) / 2;
  }
  const internal_edges inner = internal ? internal_strengths(record, moved) : internal_edges{};
  // Each edge is filtered as it comes, in the filter's order: the luma edges, then the
  // chroma ones (the planes do not share a sample); the internal edges only where they may be
  // filtered at all.
  const h264_deblock_edge_table& edges = ctx->deblock.edges;
  auto luma = [&](uint8_t* q0, uint32_t bs, int edge_qp, h264_edge edge) {
    if (bs == 0) return;
    check_edge(bs);
    edges.luma[int(edge)](q0, pic.stride_y, bs, edge_qp, edge_qp);
  };
  auto chroma = [&](ptrdiff_t offset, uint32_t bs, int edge_qp, h264_edge edge) {
    if (bs == 0) return;
    edges.chroma[int(edge)](at.u + offset, at.v + offset, pic.stride_c, bs, edge_qp, edge_qp);
  };
  luma(at.y, left, left_qp, h264_edge::vertical);
  if (internal)
    for (int i = 1; i < 4; ++i) luma(at.y + 4 * i, inner.vertical[i], qp, h264_edge::vertical);
  luma(at.y, top, top_qp, h264_edge::horizontal);
  if (internal)
    for (int i = 1; i < 4; ++i) luma(at.y + 4 * i * pic.stride_y, inner.horizontal[i], qp, h264_edge::horizontal);
  chroma(0, left, left_qpc, h264_edge::vertical);
  if (internal) chroma(4, inner.vertical[2], qpc, h264_edge::vertical);
  chroma(0, top, top_qpc, h264_edge::horizontal);
  if (internal) chroma(4 * pic.stride_c, inner.horizontal[2], qpc, h264_edge::horizontal);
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
  rc->quantiser16 = q * 16;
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
  const int w = ctx->width_mbs;
  const ptrdiff_t columns = 2 * w;
  const int16_t* vectors = ctx->vectors + mb / w * 2 * columns + mb % w * 2;
  const internal_edges edges =
      internal_strengths(ctx->records[mb], moved_edges(vectors, columns, vectors, vectors));
  return horizontal ? edges.horizontal[index] : edges.vertical[index];
}

void h264_enc_deblock_rows(h264_enc_context* ctx, int32_t end_row) {
  const int w = ctx->width_mbs;
  const h264_enc_picture& pic = ctx->current;
  const bool across = !(ctx->features & h264_feature_deblock_idc2);
  const uint16_t* slice_ids = ctx->slice_ids;
  for (; ctx->deblocked_rows < end_row; ++ctx->deblocked_rows) {
    const int row = ctx->deblocked_rows;
    mb_place at{row * w, pic.y + row * 16 * pic.stride_y, pic.u + row * 8 * pic.stride_c,
                pic.v + row * 8 * pic.stride_c, ctx->vectors + 2 * row * 2 * w};
    for (int column = 0; column < w; ++column, ++at.mb, at.y += 16, at.u += 8, at.v += 8, at.vectors += 2) {
      const int mb = at.mb;
      const bool has_left = column > 0 && (across || slice_ids[mb - 1] == slice_ids[mb]);
      const bool has_top = row > 0 && (across || slice_ids[mb - w] == slice_ids[mb]);
      h264_enc_deblock_mb(ctx, has_left, has_top, at);
    }
  }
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

  const int32_t qp = h264_enc_qp_map(&ctx->rc, h264_enc_rc_choice(&ctx->rc), features);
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
  ctx->deblock_in_loop = ctx->deblocking;
  ctx->deblocked_rows = 0;

  const bool picture = h264_enc_take_picture(ctx, int32_t(f->frame_counter));
  if (picture) {
    trace("h264 enc 3  ");
    int32_t next = 0;
    uint16_t slice = 0;
    while (next < ctx->mb_count) {
      ctx->first_mb = next;
      ctx->slice_index = slice;
      const int32_t n = h264_enc_encode_slice(ctx);
      next = n > 0 ? ctx->first_mb + n : ctx->mb;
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
    if (ctx->deblocking) h264_enc_deblock_rows(ctx, ctx->height_mbs);
    ctx->deblock_in_loop = false;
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
