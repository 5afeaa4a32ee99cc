// The H.264 encoder's slice loop, mode decision and test frame driver (see h264_enc_slice.h).
#include "video/h264/h264_enc_slice.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "video/vutil/surface.h"
#include "video/h264/h264_enc_frame.h"
#include "video/h264/h264_enc_mb_internal.h"
#include "video/h264/h264_enc_param_sets.h"
#include "video/h264/h264_enc_slice_header.h"

namespace {

constexpr int kRunLength = 11;
// The rate control's gain on a picture's overspend, half the H.263 encoder's: through the
// linear map QP = 2.5q one quantiser step is 2.5 QP, a 33% larger step at q 10 where the H.263
// step 2q grows by 10%, so the H.263 gain moved the H.264 step three times as far and a burst
// of bits in one run of macroblocks threw the QP of the next runs up by 5 to 7.
constexpr int32_t kQuantiserGain = rc_tunables::quantiser_gain / 2;
constexpr int32_t kCostNone = 0x0fffffff;
constexpr int32_t kStartAverage = 500;
constexpr int32_t kStartEstimate = 100;
constexpr int32_t kPacketHeader = 12;    // RTP header in front of a NAL unit
constexpr int32_t kPacketSlack = 48;     // packet maximum = slice limit + 48
constexpr int32_t kLargeLimitGap = 256;  // large-slice mode: limit below the buffer size
constexpr int kRequantiseStep = 6;
constexpr int kQpMax = 51;
constexpr int kDeltaMin = -26, kDeltaMax = 25;

// One byte of the scan: an escape goes in front of a byte below 4 after two zeros, and ends
// the run of zeros.
void scan_byte(h264_enc_escape_scan& scan, uint8_t byte) {
  const bool escape = scan.zeros >= 2;
  scan.count += escape;
  scan.zeros = byte == 0 ? (escape ? 0 : scan.zeros) + 1 : 0;
}

#if defined(__SSE2__)
// Bit k set where at[k] is below 4, over 16 bytes.
uint32_t small_bytes_16(const uint8_t* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(3)), v)));
}

// The scan over bytes `first` to 15 of 16 whose bytes below 4 are the set bits of `small` (bit
// k for byte k): only those bytes are looked at; a byte above 3 before one of them, or at the
// end, ends the run of zeros.
__attribute__((noinline)) void scan_small_bytes(h264_enc_escape_scan& scan, const uint8_t* at, uint32_t small,
                                                int first) {
  int next = first;  // the byte after the last one looked at
  for (; small != 0; small &= small - 1) {
    const int k = __builtin_ctz(small);
    if (k != next) scan.zeros = 0;
    scan_byte(scan, at[k]);
    next = k + 1;
  }
  if (next != 16) scan.zeros = 0;
}
#endif

// The emulation-prevention count carried on from `scan` over the RBSP bytes up to `length`
// (buffer[1..length]); only the bytes behind the last checkpoint are read. Nearly every byte is
// above 3, which needs no escape and only ends a run of zeros: 16 bytes are tested at once,
// and only those below 4 looked at one by one.
inline __attribute__((always_inline)) h264_enc_escape_scan escapes_to(h264_enc_escape_scan scan,
                                                                     const uint8_t* buffer, int32_t length) {
  const uint8_t* byte = buffer + 1 + scan.length;
  const uint8_t* const end = buffer + 1 + length;
  if (byte >= end) return scan;
  scan.length = length;
#if defined(__SSE2__)
  for (; end - byte >= 16; byte += 16) {
    const uint32_t small = small_bytes_16(byte);
    if (small == 0)
      scan.zeros = 0;
    else
      scan_small_bytes(scan, byte, small, 0);
  }
  const int left = int(end - byte);
  if (left == 0) return scan;
  if (end - buffer >= 16) {
    // The last 16 bytes of the buffer so far, of which the first 16 - left are behind us.
    const uint8_t* last = end - 16;
    const int first = 16 - left;
    const uint32_t small = small_bytes_16(last) >> first << first;
    if (small == 0)
      scan.zeros = 0;
    else
      scan_small_bytes(scan, last, small, first);
    return scan;
  }
#endif
  for (; byte < end; ++byte) {
    if (*byte > 3) [[likely]] {
      scan.zeros = 0;
      continue;
    }
    scan_byte(scan, *byte);
  }
  return scan;
}

int ue_bits(uint32_t value) {
  const int bits = 64 - __builtin_clzll(uint64_t{value} + 1);  // of value + 1
  return 2 * bits - 1;
}

// RBSP bytes of the slice when it closes now: what is written, the pending bits, a trailing
// mb_skip_run of `skip_run` and the stop bit.
int32_t closing_bytes(const h264_enc_bits* bits, int32_t skip_run) {
  const int tail = 8 - bits->at.free_bits + (skip_run > 0 ? ue_bits(uint32_t(skip_run)) : 0) + 1;
  return bits->at.length + (tail + 7) / 8;
}

// The packet of the slice when it closes now: RTP header, NAL header byte, the RBSP with its
// emulation-prevention bytes (`written`: the count over the bytes written); each byte still to
// be written is counted as one that may need an escape in front of it.
int32_t closing_packet(const h264_enc_context* ctx, int32_t skip_run, const h264_enc_escape_scan& written) {
  const h264_enc_bits* bits = &ctx->output.bits;
  const int32_t closing = closing_bytes(bits, skip_run);
  return kPacketHeader + 1 + closing + written.count + (closing - bits->at.length);
}

// The planes of a multi-picture buffer picture inside its border.
void set_picture(h264_enc_picture* picture, const surface* s) {
  constexpr int b = h264_enc_picture_border;
  picture->stride_y = s->stride;
  picture->stride_c = s->chroma_stride;
  picture->y = s->y + b * picture->stride_y + b;
  picture->u = s->u + b / 2 * picture->stride_c + b / 2;
  picture->v = s->v + b / 2 * picture->stride_c + b / 2;
}

uint32_t round32(size_t bytes) { return uint32_t((bytes + 31) & ~size_t{31}); }

void extend_plane(uint8_t* plane, ptrdiff_t stride, int width, int height, int border) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = plane + y * stride;
    std::memset(row - border, row[0], size_t(border));
    std::memset(row + width, row[width - 1], size_t(border));
  }
  for (int y = 1; y <= border; ++y) {
    std::memcpy(plane - y * stride - border, plane - border, size_t(width + 2 * border));
    std::memcpy(plane + (height - 1 + y) * stride - border, plane + (height - 1) * stride - border,
                size_t(width + 2 * border));
  }
}

}  // namespace

int32_t h264_enc_progress(const h264_enc_context* ctx, int32_t mb) {
  const int32_t linear =
      int32_t(std::min<int64_t>(int64_t{ctx->rc.macroblocks_coded} * 32768 / std::max(ctx->mb_count, 1), 32767));
  const int32_t total = ctx->profile_total;
  if (total <= 0 || !h264_enc_profiled(ctx)) return linear;
  const int row = mb / ctx->width_mbs, column = mb % ctx->width_mbs;
  const int64_t at = ctx->profile[row][column / kRunLength];
  return int32_t(std::clamp<int64_t>(at * 32768 / total, 0, 32767));
}

namespace {

bool p_slice(const h264_enc_context* ctx) {
  return !ctx->idr;
}

// The 16x16 prediction at the work's vector; its luma is not formed again where the
// refinement's check left it in the work.
h264_enc_prediction predict_16x16(h264_enc_context* ctx) {
  const h264_enc_mb_work& w = ctx->work;
  return h264_enc_mc_16x16(ctx, w.vector, w.exact_held && w.exact_vector.word == w.vector.word);
}

// Mode decision and coding of the current macroblock, at (row, column), into the work record
// and the reconstruction. Returns the cost of the chosen mode.
int32_t decide_and_code(h264_enc_context* ctx, int row, int column) {
  h264_enc_mb_work& w = ctx->work;
  const int qp = ctx->qp;
  const int lambda = ctx->lambda;
  const bool inter_allowed = p_slice(ctx) && ctx->has_reference && !ctx->forced_intra;
  std::memset(w.intra4x4_modes, -1, sizeof w.intra4x4_modes);
  w.vector = w.predictor = w.skip_vector = mv_word_xy{0};
  w.partition = h264_enc_kind_p16x16;
  w.cbp = 0;
  w.exact_held = false;

  if (ctx->level_fill && inter_allowed) {
    int32_t max8_unused = 0;
    (void)h264_enc_analyse_mb(ctx, lambda, &max8_unused);  // the vector predictor
    w.kind = h264_enc_kind_p16x16;
    w.cbp = h264_enc_code_given_levels(ctx);
    w.luma_dc_total = 0;
    return 0;
  }
  enum { skip_candidate, inter16, intra16, intra4x4 } best_kind = intra16;
  int32_t best = kCostNone;
  int32_t max8 = 0x7fff;
  int32_t skip_cost = kCostNone;
  bool early_skip = false;
  if (inter_allowed) {
    skip_cost = h264_enc_analyse_mb(ctx, lambda, &max8);
    if (ctx->features & h264_feature_skip_coded) {
      early_skip = true;
    } else {
      if (max8 < 8 * qp && !ctx->skip_streak) {
        const ptrdiff_t stride = ctx->reference.stride_c;
        const int x = column * 8, y = row * 8;
        for (int plane = 0; plane < 2; ++plane) {
          const uint8_t* ref = (plane ? ctx->reference.v : ctx->reference.u) + y * stride + x;
          const uint8_t* src =
              (plane ? ctx->source.v : ctx->source.u) + y * ctx->source.stride_c + x;
          const int sad =
              h264_enc_subpel_sad(&ctx->sad, ref, stride, w.skip_vector.x() / 2,
                                  w.skip_vector.y() / 2, src, ctx->source.stride_c, 8, 8);
          max8 = std::max(max8, std::min(sad, 32727));
        }
      }
      if (max8 < (ctx->skip_streak ? 120 : 80)) early_skip = true;
    }
    best = skip_cost;
    best_kind = skip_candidate;
  }
  if (early_skip) ++ctx->counters.early_skips;

  if (!early_skip) {
    int mode = 0;
    const int32_t intra_cost = h264_enc_intra16_cost(ctx, &mode) + 50;
    w.intra16_mode = mode;
    if (ctx->forced_intra || intra_cost < best ||
        (ctx->motion_seen && w.skip_vector.word == 0 && intra_cost < 4 * max8 - 8 * lambda)) {
      best = intra_cost;
      best_kind = intra16;
    }
    const bool decided = ctx->forced_intra || (inter_allowed && max8 < 8 * qp);
    if (!decided) {
      const bool extra = (ctx->features & h264_feature_extra_inter) && inter_allowed;
      if (extra) {
        const int32_t searched = h264_enc_inter_search(ctx, lambda, skip_cost);
        if (searched < best) {
          best = searched;
          best_kind = inter16;
        }
      }
      const int32_t average = ctx->cost_average;
      if ((ctx->features & h264_feature_intra4x4) &&
          best > (p_slice(ctx) ? 2 * average : average)) {
        const int32_t cost = h264_enc_intra4x4(ctx, lambda, best, best < average);
        if (cost < best) {
          best = cost;
          best_kind = intra4x4;
        }
      }
      int mode = h264_enc_kind_p16x16;
      if (extra && best_kind == inter16) {
        best = h264_enc_motion_search(ctx, lambda, &mode);
      } else if (extra && best_kind == skip_candidate &&
                 skip_cost > std::min(3 * average / 4, 32 * ctx->threshold)) {
        // The best 16x16 vector so far, refined; the P_Skip vector stays unless it wins.
        const int32_t refined = h264_enc_refine_16x16(ctx, lambda, &mode);
        if (refined < best) {
          best = refined;
          best_kind = inter16;
        }
      }
    }
  }

  if (best_kind == inter16) {
    // Partitions that all took one vector predict as one 16x16 partition, which codes it once.
    if (w.partition != h264_enc_kind_p16x16 && w.vectors[1].word == w.vectors[0].word &&
        w.vectors[2].word == w.vectors[0].word && w.vectors[3].word == w.vectors[0].word) {
      w.partition = h264_enc_kind_p16x16;
      w.search_vector = w.vectors[0];
    }
    // A searched vector equal to the P_Skip vector is coded as the P_Skip candidate.
    if (w.partition == h264_enc_kind_p16x16 && w.search_vector.word == w.skip_vector.word)
      best_kind = skip_candidate;
  }
  switch (best_kind) {
    case intra4x4:
      // Coded during the analysis; the modes stay in the work record.
      w.kind = h264_enc_kind_intra4x4;
      h264_enc_chroma_intra_mode(ctx);
      w.cbp |= h264_enc_chroma_residual(ctx, w.kind, h264_enc_work_prediction(ctx)) << 4;
      break;
    case intra16:
      std::memset(w.intra4x4_modes, -1, sizeof w.intra4x4_modes);
      // The analysis only measured the modes: the coder forms the chosen prediction.
      w.kind = h264_enc_kind_intra16;
      w.cbp = h264_enc_intra16_code(ctx, w.intra16_mode);
      h264_enc_chroma_intra_mode(ctx);
      w.cbp |= h264_enc_chroma_residual(ctx, w.kind, h264_enc_work_prediction(ctx)) << 4;
      break;
    case inter16: {
      std::memset(w.intra4x4_modes, -1, sizeof w.intra4x4_modes);
      w.kind = w.partition;
      h264_enc_prediction prediction = h264_enc_work_prediction(ctx);
      if (w.kind == h264_enc_kind_p16x16) {
        w.vector = w.search_vector;
        for (int k = 0; k < 4; ++k) {
          w.vectors[k] = w.vector;
          w.predictors[k] = w.predictor;
        }
        prediction = predict_16x16(ctx);
      } else {
        w.vector = w.vectors[0];
        h264_enc_mc_partitions(ctx);
      }
      w.cbp = h264_enc_inter_luma_residual(ctx, w.kind, prediction);
      w.cbp |= h264_enc_chroma_residual(ctx, w.kind, prediction) << 4;
      break;
    }
    case skip_candidate: {
      std::memset(w.intra4x4_modes, -1, sizeof w.intra4x4_modes);
      w.vector = w.skip_vector;
      const h264_enc_prediction prediction = predict_16x16(ctx);
      int bound = std::max(6 * qp, 24);
      if (ctx->motion_seen && w.skip_vector.word == 0) bound /= 2;
      const bool skip = (ctx->features & h264_feature_skip_coded) || max8 < bound;
      if (!skip) {
        w.cbp = h264_enc_inter_luma_residual(ctx, h264_enc_kind_p16x16, prediction);
        w.cbp |= h264_enc_chroma_residual(ctx, h264_enc_kind_p16x16, prediction) << 4;
      }
      if (!skip && w.cbp == 0) {
        // Coded nothing: the residual coding has already left the prediction as the
        // reconstruction and the totals zero.
        w.kind = h264_enc_kind_skip;
      } else if (skip) {
        w.kind = h264_enc_kind_skip;
        w.cbp = 0;
        h264_enc_reconstruct_as_prediction(ctx, prediction);
        std::memset(w.total, 0, sizeof w.total);
        std::memset(w.chroma_total, 0, sizeof w.chroma_total);
      } else {
        w.kind = h264_enc_kind_p16x16;
      }
      break;
    }
  }
  if (w.kind != h264_enc_kind_intra16) w.luma_dc_total = 0;
  return best;
}

// Bit b set where bytes[b] is not 0, over 16 bytes; without a branch per byte (whether a block
// has levels is data, which a branch would mispredict).
uint32_t nonzero_bytes_16(const uint8_t* bytes) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  return ~uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & 0xffff;
#else
  uint32_t bits = 0;
  for (int b = 0; b < 16; ++b) bits |= uint32_t{bytes[b] != 0} << b;
  return bits;
#endif
}

// The level totals the macroblock's neighbours read: `below` those along its bottom edge (luma
// blocks 12-15, then Cb and Cr blocks 2 and 3), `right` those along its right edge (luma blocks
// 3, 7, 11 and 15, then Cb and Cr blocks 1 and 3).
void edge_totals(const h264_enc_mb_work& w, uint8_t below[8], uint8_t right[8]) {
#if defined(__SSE2__)
  const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.total));
  const __m128i chroma = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w.chroma_total));
  // Each 32-bit luma row's last byte and each 16-bit chroma pair's second, as 16-bit lanes.
  const __m128i right_words =
      _mm_unpacklo_epi64(_mm_packs_epi32(_mm_srli_epi32(luma, 24), luma), _mm_srli_epi16(chroma, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(right), _mm_packus_epi16(right_words, right_words));
  // The last luma row, and the second 16-bit pair of each chroma plane.
  const __m128i below_bytes =
      _mm_unpacklo_epi32(_mm_srli_si128(luma, 12), _mm_shufflelo_epi16(chroma, _MM_SHUFFLE(3, 1, 3, 1)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(below), below_bytes);
#else
  for (int k = 0; k < 4; ++k) {
    below[k] = w.total[12 + k];
    right[k] = w.total[k * 4 + 3];
  }
  for (int plane = 0; plane < 2; ++plane)
    for (int k = 0; k < 2; ++k) {
      below[4 + plane * 2 + k] = w.chroma_total[plane][2 + k];
      right[4 + plane * 2 + k] = w.chroma_total[plane][k * 2 + 1];
    }
#endif
}

// Stores the coded macroblock's state for its neighbours and the frame level; (row, column) is
// its place, which the slice loop has at hand.
void store_macroblock(h264_enc_context* ctx, int row, int column) {
  const h264_enc_mb_work& w = ctx->work;
  const int mb = ctx->mb;
  const bool intra = w.kind == h264_enc_kind_intra16 || w.kind == h264_enc_kind_intra4x4;
  edge_totals(w, ctx->above_totals[column], ctx->left_totals);
  std::memcpy(h264_enc_modes_at(ctx, row, column), w.intra4x4_modes, 16);
  uint16_t coded = uint16_t(nonzero_bytes_16(w.total));
  if (w.kind == h264_enc_kind_intra16 && w.luma_dc_total) coded = 0xffff;
  ctx->records[mb].coded = coded;
  ctx->records[mb].flags = uint8_t((intra ? h264_enc_mb_intra : 0) |
                                   (w.kind == h264_enc_kind_skip ? h264_enc_mb_skipped : 0) |
                                   w.kind << h264_enc_mb_kind_shift);
  const bool partitioned = w.kind >= h264_enc_kind_p16x8 && w.kind <= h264_enc_kind_p8x8;
  const int columns = ctx->width_mbs * 2;
  int16_t* vectors = ctx->vectors + 2 * row * columns + 2 * column;
  for (int k = 0; k < 4; ++k) {
    const mv_word_xy v = intra ? mv_word_xy{0} : partitioned ? w.vectors[k] : w.vector;
    vectors[k / 2 * columns + k % 2] = h264_enc_pack_vector(v);
  }
}

// store_macroblock for a skipped macroblock: no levels, no Intra_4x4 modes, one vector.
void store_skipped_macroblock(h264_enc_context* ctx, int row, int column) {
  std::memset(ctx->above_totals[column], 0, sizeof ctx->above_totals[column]);
  std::memset(ctx->left_totals, 0, sizeof ctx->left_totals);
  std::memset(h264_enc_modes_at(ctx, row, column), -1, 16);
  ctx->records[ctx->mb].coded = 0;
  ctx->records[ctx->mb].flags = uint8_t(h264_enc_mb_skipped | h264_enc_kind_skip << h264_enc_mb_kind_shift);
  const int columns = ctx->width_mbs * 2;
  int16_t* vectors = ctx->vectors + 2 * row * columns + 2 * column;
  const uint32_t pair = uint32_t(uint16_t(h264_enc_pack_vector(ctx->work.vector))) * 0x10001u;
  std::memcpy(vectors, &pair, sizeof pair);
  std::memcpy(vectors + columns, &pair, sizeof pair);
}

}  // namespace

h264_enc_memory_sizes h264_enc_memory_needed(int32_t width, int32_t height) {
  const int32_t columns = width / 16, mbs = width * height / 256;
  size_t pictures = 0;
  mpb_memreq(width + 32, height + 32, 1, &pictures, nullptr);
  const int32_t list_capacity =
      width * height > 101376 ? h264_enc_packet_list_large : h264_enc_packet_list_small;
  return {uint32_t(mbs) * 4 * uint32_t(sizeof(int16_t)),
          uint32_t(columns) * 2 * 16,
          uint32_t(columns) * 8,
          uint32_t(mbs) * uint32_t(sizeof(h264_enc_mb_record)),
          uint32_t(mbs) * uint32_t(sizeof(uint16_t)),
          uint32_t(h264_enc_bit_storage_bytes(h264_enc_large_bit_buffer_bytes)),
          uint32_t(h264_enc_packet_list_bytes(list_capacity)),
          uint32_t(pictures)};
}

void h264_enc_context_init(h264_enc_context* ctx, int32_t width, int32_t height,
                           uint32_t cpu_flags) {
  const h264_enc_memory_sizes n = h264_enc_memory_needed(width, height);
  const uint32_t parts[] = {round32(n.vectors),   round32(n.modes),      round32(n.totals),
                            round32(n.records),   round32(n.slice_ids),  round32(n.large_bits),
                            round32(n.packet_list), round32(n.pictures)};
  size_t total = 0;
  for (uint32_t part : parts) total += part;
  if (ctx->own.pictures) mpb_reset(ctx->own.pictures);
  ctx->own.pictures = nullptr;
  ctx->own.bytes.reset(new uint8_t[total]());
  void* at[8];
  uint8_t* next = ctx->own.bytes.get();
  for (int k = 0; k < 8; ++k) {
    at[k] = next;
    next += parts[k];
  }
  h264_enc_context_init_in(ctx, width, height, cpu_flags,
                           {at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7]});
  ctx->own.pictures = ctx->pictures;
}

void h264_enc_context_init_in(h264_enc_context* ctx, int32_t width, int32_t height,
                              uint32_t cpu_flags, const h264_enc_memory& memory) {
  h264_enc_copy_tables(&ctx->table);
  h264_enc_find_quants(ctx);
  h264_intra_pred_init(&ctx->intra, h264_side::encoder, cpu_flags);
  h264_transform_init(&ctx->transform, cpu_flags);
  h264_mc_init(&ctx->mc, cpu_flags);
  h264_sad_init(&ctx->sad, cpu_flags);
  ctx->frame = {};
  ctx->frame.max_area = width * height;
  ctx->frame.max_width = width;
  ctx->frame.frame_rate = 30;
  ctx->frame.slice_bytes = 1352;
  // Pictures of (W + 32) x (H + 32) by the buffer's own account; the encoder takes its pictures
  // with a wider border (h264_enc_picture_border), which its search reach needs.
  ctx->pictures = mpb_create(width + 32, height + 32, 1, 255, memory.pictures, nullptr, "h264enc");
  ctx->current_surface = nullptr;
  ctx->reference_surface = nullptr;
  const h264_enc_memory_sizes n = h264_enc_memory_needed(width, height);
  ctx->records = static_cast<h264_enc_mb_record*>(memory.records);
  std::memset(memory.records, 0, n.records);
  ctx->above_totals = static_cast<uint8_t(*)[8]>(memory.totals);
  std::memset(memory.totals, 0, n.totals);
  std::memset(ctx->left_totals, 0, sizeof ctx->left_totals);
  ctx->modes = static_cast<int8_t(*)[16]>(memory.modes);
  std::memset(memory.modes, 0, n.modes);
  ctx->vectors = static_cast<int16_t*>(memory.vectors);
  std::memset(memory.vectors, 0, n.vectors);
  ctx->slice_ids = static_cast<uint16_t*>(memory.slice_ids);
  std::memset(memory.slice_ids, 0, n.slice_ids);
  ctx->slice_index = 0;
  ctx->deblock_in_loop = false;
  ctx->deblocked_rows = 0;
  ctx->large_storage = static_cast<uint8_t*>(memory.large_bits);
  h264_deblock_instance_init(&ctx->deblock, h264_side::encoder, cpu_flags);
  ctx->deblocking = false;
  ctx->idr_alternate = false;
  ctx->band = 0;
  h264_enc_context_resize(ctx, width, height);
  ctx->idr = true;
  ctx->frame_num = 0;
  ctx->features = 0;
  ctx->slice_limit = 1352;
  ctx->bit_capacity = h264_enc_bit_buffer_bytes;
  ctx->packet_max = 1400;
  ctx->row_counter = -1;
  h264_enc_rc_init(&ctx->rc, 0);
  ctx->rc.enabled = 0;
  ctx->rc.quantiser = 20;
  ctx->cost_average = kStartAverage;
  std::memset(ctx->run_bits, 0, sizeof ctx->run_bits);
  std::memset(ctx->profile, 0, sizeof ctx->profile);
  ctx->profile_total = 0;
  ctx->motion_seen = false;
  ctx->picture_flags = 0;
  ctx->bit_rate = 384000;
  ctx->picture_interval = 1;
  ctx->packed_interval = 0;
  // Pictures above 101376 samples get the larger packet list.
  const int32_t list_capacity =
      width * height > 101376 ? h264_enc_packet_list_large : h264_enc_packet_list_small;
  h264_enc_output_init(&ctx->output, static_cast<uint8_t*>(memory.packet_list), list_capacity);
  ctx->counters = {};
  ctx->level_fill = nullptr;
  ctx->level_user = nullptr;
}

void h264_enc_context_resize(h264_enc_context* ctx, int32_t width, int32_t height) {
  ctx->width = width;
  ctx->height = height;
  ctx->width_mbs = width / 16;
  ctx->height_mbs = height / 16;
  ctx->mb_count = ctx->width_mbs * ctx->height_mbs;
  h264_enc_release_pictures(ctx);
}

void h264_enc_release_pictures(h264_enc_context* ctx) {
  mpb_reset(ctx->pictures);
  ctx->current_surface = nullptr;
  ctx->reference_surface = nullptr;
  ctx->current = {};
  ctx->reference = {};
  ctx->has_reference = false;
}

void h264_enc_drop_reference(h264_enc_context* ctx) {
  mpb_release_picture(ctx->pictures, ctx->reference_surface);
  ctx->reference_surface = nullptr;
  ctx->reference = {};
  ctx->has_reference = false;
}

bool h264_enc_take_picture(h264_enc_context* ctx, int32_t id) {
  constexpr int b = h264_enc_picture_border;
  if (ctx->current_surface) mpb_release_picture(ctx->pictures, ctx->current_surface);
  // The slot of the picture before the reference is reused in place (same size): never the
  // reference itself, which the new picture predicts from.
  ctx->current_surface = mpb_new_picture_keep(ctx->pictures, ctx->width + 2 * b,
                                              ctx->height + 2 * b, id, ctx->reference_surface);
  if (!ctx->current_surface) return false;
  set_picture(&ctx->current, ctx->current_surface);
  return true;
}

void h264_enc_frame_buffers(h264_enc_context* ctx, uint32_t features, int32_t slice_limit) {
  h264_enc_bits* bits = &ctx->output.bits;
  if (features & h264_feature_large_slices) {
    h264_enc_bits_attach(bits, ctx->large_storage, h264_enc_large_bit_buffer_bytes);
    ctx->slice_limit = h264_enc_large_bit_buffer_bytes - kLargeLimitGap;
    ctx->packet_max = h264_enc_large_bit_buffer_bytes * 2;
  } else if (ctx->bit_capacity < h264_enc_bit_buffer_bytes) {
    h264_enc_bits_attach(bits, ctx->large_storage, ctx->bit_capacity);
    ctx->slice_limit = slice_limit;
    ctx->packet_max = slice_limit + kPacketSlack;
  } else {
    h264_enc_bits_attach(bits, nullptr, 0);
    ctx->slice_limit = slice_limit;
    ctx->packet_max = slice_limit + kPacketSlack;
  }
}

void h264_enc_advance_row_counter(h264_enc_context* ctx, uint32_t features) {
  if (features & h264_feature_row_counter) {
    ctx->row_counter = ctx->row_counter + 1 >= ctx->height / 4 ? 0 : ctx->row_counter + 1;
  } else {
    ctx->row_counter = -1;
  }
}

int32_t h264_enc_emit(h264_enc_context* ctx, uint8_t header, int32_t length,
                      h264_enc_nal_sink* sink, void* user) {
  h264_enc_bits* bits = &ctx->output.bits;
  bits->buffer[0] = header;
  const int32_t n = h264_enc_emulation_prevention(bits->buffer, length);
  sink(user, bits->buffer, n + 1);
  return n + 1;
}

int32_t h264_enc_emit_packet(h264_enc_context* ctx, uint8_t header, int32_t length, bool last) {
  ctx->output.bits.buffer[0] = header;
  return h264_enc_emit_nal(&ctx->output, length, last);
}

void h264_enc_emit_parameter_sets(h264_enc_context* ctx, uint32_t features,
                                  h264_enc_nal_sink* sink, void* user) {
  const h264_enc_sequence sequence{ctx->width,
                                   ctx->height,
                                   ctx->band,
                                   ctx->picture_flags,
                                   ctx->bit_rate,
                                   ctx->picture_interval,
                                   ctx->packed_interval,
                                   features};
  if (!sink) {
    (void)h264_enc_write_parameter_sets(&ctx->output, &sequence);
    return;
  }
  h264_enc_emit(ctx, 0x27, h264_enc_write_sps(&ctx->output, &sequence), sink, user);
  h264_enc_emit(ctx, 0x28, h264_enc_write_pps(&ctx->output, &sequence), sink, user);
}

void h264_enc_rotate_reference(h264_enc_context* ctx) {
  constexpr int b = h264_enc_picture_border;
  extend_plane(ctx->current.y, ctx->current.stride_y, ctx->width, ctx->height, b);
  extend_plane(ctx->current.u, ctx->current.stride_c, ctx->width / 2, ctx->height / 2, b / 2);
  extend_plane(ctx->current.v, ctx->current.stride_c, ctx->width / 2, ctx->height / 2, b / 2);
  // The old reference stays in its slot until the next picture takes it over.
  ctx->reference_surface = ctx->current_surface;
  ctx->reference = ctx->current;
  ctx->current_surface = nullptr;
  ctx->has_reference = true;
}

namespace {

uint32_t word_at(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The sum of one word of each 64-byte line of `Rows` (a multiple of 8) rows of `width` samples
// (a multiple of 8: the word lies inside the row). Eight rows at a time, along them together:
// a load each (the row's start and the line's offset make its address), and the loop's own
// instructions once for the eight.
template <int Rows>
uint32_t read_lines(const uint8_t* plane, ptrdiff_t stride, int width) {
  static_assert(Rows % 8 == 0);
  uint32_t sum = 0;
  for (int y = 0; y < Rows; y += 8, plane += 8 * stride) {
    const uint8_t* r[8];
    for (int k = 0; k < 8; ++k) r[k] = plane + k * stride;
    for (int x = 0; x < width; x += 64)
      sum += word_at(r[0] + x) + word_at(r[1] + x) + word_at(r[2] + x) + word_at(r[3] + x) + word_at(r[4] + x) +
             word_at(r[5] + x) + word_at(r[6] + x) + word_at(r[7] + x);
  }
  return sum;
}

// The lines of one macroblock row of three planes from macroblock column `column` on.
uint32_t read_macroblock_row(const uint8_t* y, ptrdiff_t stride_y, const uint8_t* u, const uint8_t* v,
                             ptrdiff_t stride_c, int row, int column, int width) {
  return read_lines<16>(y + row * 16 * stride_y + 16 * column, stride_y, width) +
         read_lines<8>(u + row * 8 * stride_c + 8 * column, stride_c, width / 2) +
         read_lines<8>(v + row * 8 * stride_c + 8 * column, stride_c, width / 2);
}

// Reads the source and reference pictures' macroblock row from (row, column) on before its macroblocks
// are coded. A new picture comes from memory and the reference has mostly left the cache: the
// analysis meets their lines a few at a time (16 luma rows when a macroblock crosses into a
// new line, the chroma rows in the residual), and each of those misses stalls it; read here as
// whole rows, the misses overlap. Software prefetches of the same lines changed nothing on the
// benchmark machine; these loads gained 5 to 15%.
void read_ahead_row(const h264_enc_context* ctx, int row, int column) {
  const int width = ctx->width - 16 * column;
  const h264_enc_source& s = ctx->source;
  uint32_t sum = read_macroblock_row(s.y, s.stride_y, s.u, s.v, s.stride_c, row, column, width);
  if (ctx->has_reference) {
    const h264_enc_picture& r = ctx->reference;
    sum += read_macroblock_row(r.y, r.stride_y, r.u, r.v, r.stride_c, row, column, width);
  }
  // The reconstruction's row too: its lines are written first, and a write to a line not in
  // the cache waits for it all the same.
  const h264_enc_picture& c = ctx->current;
  sum += read_macroblock_row(c.y, c.stride_y, c.u, c.v, c.stride_c, row, column, width);
  asm volatile("" : : "r"(sum));  // the sum is the loads' only use: keeps them
}

}  // namespace

int32_t h264_enc_encode_slice(h264_enc_context* ctx) {
  h264_enc_bits* bits = &ctx->output.bits;
  h264_enc_bits_reset(bits);
  bits->buffer[0] = ctx->idr ? 0x25 : 0x21;
  h264_enc_set_qp(ctx, h264_enc_qp_map(&ctx->rc, h264_enc_rc_choice(&ctx->rc), ctx->features));
  ctx->size_estimate = kStartEstimate;
  ctx->skip_run = 0;
  ctx->skip_streak = false;
  const int slice_qp = ctx->qp;
  const h264_enc_slice_params params{ctx->first_mb,   ctx->width,    ctx->band,
                                     ctx->idr,        ctx->features, ctx->frame_num,
                                     slice_qp,        ctx->deblocking, ctx->idr_alternate};
  h264_enc_flush_code_buffer(bits, h264_enc_write_slice_header(h264_enc_code_start(bits), &params));
  ctx->checkpoint = h264_enc_bits_save(bits);
  ctx->escaped = escapes_to({0, 0, 0}, bits->buffer, bits->at.length);
  ctx->mb = ctx->first_mb;
  int32_t coded = 0;
  bool end = false;
  // The macroblock's place, carried along instead of divided out each time.
  int row = ctx->mb / ctx->width_mbs, column = ctx->mb - row * ctx->width_mbs;
  while (!end) {
    const int mb = ctx->mb;
    const int run_position = ctx->run_position;
    ctx->records[mb] = {uint8_t(ctx->qp), 0, 0};
    ctx->neighbours =
        h264_enc_neighbour_word(ctx->records, mb, column, ctx->first_mb, ctx->width_mbs);
    ctx->bounds = h264_enc_vector_bounds(run_position, column == ctx->width_mbs - 1);
    const int c = ctx->row_counter;
    ctx->forced_intra = (ctx->features & h264_feature_large_slices) && c >= 0 &&
                        row == c / 4 && (column * 16 / 512) % 4 == c % 4;
    int delta = 0;
    if (run_position == 0 && h264_enc_profiled(ctx))
      ctx->run_bits[row][column / kRunLength] = h264_enc_bits_used(bits);
    if (run_position == 0) {
      const int since = mb - ctx->last_update;
      if (since > 0 && !(ctx->features & h264_feature_skip_coded)) {
        ctx->rc.macroblocks_coded += since;
        ctx->rc.quantiser_sum += h264_enc_scale_2_5_sixteenths(ctx->qp) * since;
        rc_choose_qp_at(&ctx->rc, h264_enc_bits_used(bits), h264_enc_progress(ctx, mb), kQuantiserGain);
        delta = std::clamp(h264_enc_qp_map(&ctx->rc, h264_enc_rc_choice(&ctx->rc), ctx->features) - ctx->qp,
                           kDeltaMin, kDeltaMax);
        h264_enc_set_qp(ctx, ctx->qp + delta);
        ctx->last_update = mb;
      }
    }
    // The row above is still the prediction's top neighbour, unfiltered; the one above it
    // is final and its lines are still in the cache.
    if (column == 0 && ctx->deblock_in_loop) h264_enc_deblock_rows(ctx, row - 1);
    if (column == 0 || mb == ctx->first_mb) read_ahead_row(ctx, row, column);
    const bool first = mb == ctx->first_mb;
    const int32_t average_before = ctx->cost_average;
    const bool motion_before = ctx->motion_seen;
    bool rolled_back = false;
    for (;;) {
      const int32_t cost = decide_and_code(ctx, row, column);
      const h264_enc_mb_work& w = ctx->work;
      // (255 a + c + 128) >> 8 without the 64-bit product: 255 a + c + 128 is 256 a + (c - a
      // + 128), and both lie in 0..2^28, so the difference fits.
      ctx->cost_average = average_before + ((cost - average_before + 128) >> 8);
      if (w.kind == h264_enc_kind_intra16 || w.kind == h264_enc_kind_intra4x4)
        ctx->motion_seen = false;
      else
        ctx->motion_seen = motion_before || w.vector.word != 0;
      if (w.kind == h264_enc_kind_skip) {
        if (delta != 0) h264_enc_set_qp(ctx, ctx->qp - delta);  // the change waits for a coded macroblock
        delta = 0;
        store_skipped_macroblock(ctx, row, column);
        ctx->records[mb].qp = uint8_t(ctx->qp);
        ++ctx->skip_run;
        ctx->size_estimate = h264_enc_next_estimate(ctx->size_estimate, 0);
        // A skipped macroblock writes nothing: the count kept at the checkpoint is the count
        // of every byte written.
        if (!first && (closing_bytes(bits, ctx->skip_run) > ctx->slice_limit ||
                       closing_packet(ctx, ctx->skip_run, ctx->escaped) > ctx->packet_max)) {
          // Its share of the trailing mb_skip_run would not fit: the next slice starts here.
          --ctx->skip_run;
          ++ctx->counters.rollbacks;
          rolled_back = true;
        }
        break;
      }
      const int32_t before = bits->at.length;
      uint32_t* write = h264_enc_code_start(bits);
      if (p_slice(ctx)) *write++ = h264_enc_code_ue(uint32_t(ctx->skip_run));
      const bool written = h264_enc_write_mb(ctx, write, delta);
      if (w.cbp == 0 && w.kind != h264_enc_kind_intra16 && delta != 0) {
        h264_enc_set_qp(ctx, ctx->qp - delta);
        delta = 0;
      }
      store_macroblock(ctx, row, column);
      ctx->records[mb].qp = uint8_t(ctx->qp);
      const int32_t length = bits->at.length;
      // The bytes of this macroblock scanned once: the checkpoint below keeps the count.
      const h264_enc_escape_scan escaped = escapes_to(ctx->escaped, bits->buffer, bits->at.length);
      const int32_t packet = closing_packet(ctx, 0, escaped);
      const bool over = !written || bits->overflow || closing_bytes(bits, 0) > ctx->slice_limit ||
                        packet > ctx->packet_max;
      if (over && !first) {
        h264_enc_bits_restore(bits, ctx->checkpoint);
        ++ctx->counters.rollbacks;
        rolled_back = true;
        break;
      }
      const bool too_big = !written || bits->overflow || packet > ctx->packet_max;
      if (over && too_big && ctx->qp < kQpMax && delta < kDeltaMax) {
        // A lone first macroblock whose packet would pass the sink's maximum: coded again
        // with a larger quantiser.
        h264_enc_bits_restore(bits, ctx->checkpoint);
        const int step = std::min({kRequantiseStep, kQpMax - ctx->qp, kDeltaMax - delta});
        delta += step;
        h264_enc_set_qp(ctx, ctx->qp + step);
        ++ctx->counters.requantised;
        continue;
      }
      if (over) ++ctx->counters.lone_oversized;
      ctx->checkpoint = h264_enc_bits_save(bits);
      ctx->escaped = escaped;
      ctx->skip_run = 0;
      if (over || h264_enc_slice_full(length, ctx->slice_limit, ctx->size_estimate)) end = true;
      ctx->size_estimate = h264_enc_next_estimate(ctx->size_estimate, length - before);
      break;
    }
    if (rolled_back) break;
    ctx->slice_ids[mb] = ctx->slice_index;
    // The skip-streak flag alternates over consecutive skipped macroblocks.
    ctx->skip_streak = ctx->work.kind == h264_enc_kind_skip && !ctx->skip_streak;
    ++coded;
    ctx->mb = mb + 1;
    ctx->run_position = run_position + 1 == kRunLength ? 0 : run_position + 1;
    if (column == ctx->width_mbs - 1) {
      ctx->run_position = 0;
      if (ctx->features & h264_feature_large_slices) end = true;
      column = 0;
      ++row;
    } else {
      ++column;
    }
    if (ctx->mb >= ctx->mb_count) end = true;
  }
  if (p_slice(ctx) && ctx->skip_run > 0) {
    uint32_t* write = h264_enc_code_start(bits);
    *write++ = h264_enc_code_ue(uint32_t(ctx->skip_run));
    h264_enc_flush_code_buffer(bits, write);
  }
  h264_enc_trailing_bits(bits);
  return coded;
}

int32_t h264_enc_code_frame(h264_enc_context* ctx, const h264_enc_source& source, bool idr,
                            uint32_t features, int32_t slice_limit, h264_enc_nal_sink* sink,
                            void* user) {
  ctx->source = source;
  ctx->features = features;
  ctx->idr = idr || !ctx->has_reference;
  h264_enc_bits* bits = &ctx->output.bits;
  h264_enc_frame_buffers(ctx, features, slice_limit);
  h264_enc_advance_row_counter(ctx, features);
  auto emit = [&](uint8_t header, int32_t length) {
    return h264_enc_emit(ctx, header, length, sink, user);
  };
  if (ctx->idr) {
    ctx->frame_num = 0;
    h264_enc_drop_reference(ctx);
    h264_enc_emit_parameter_sets(ctx, features, sink, user);
  }
  if (!h264_enc_take_picture(ctx, int32_t(ctx->frame_num))) return 0;
  bits->finished_slice_bits = 0;
  if (ctx->rc.enabled) rc_frame_target(&ctx->rc, 0, 0, ctx->mb_count, 0, ctx->idr ? 1 : 0);
  ctx->run_position = 0;
  ctx->last_update = 0;
  int32_t slices = 0;
  int32_t next = 0;
  ctx->deblock_in_loop = false;  // this driver codes without the loop filter
  while (next < ctx->mb_count) {
    ctx->first_mb = next;
    ctx->slice_index = uint16_t(slices);
    const int32_t n = h264_enc_encode_slice(ctx);
    next = ctx->first_mb + n;
    if (n == 0) next = ctx->mb;  // cannot happen: a first macroblock is always kept
    bits->finished_slice_bits += 8 * emit(ctx->idr ? 0x25 : 0x21, bits->at.length);
    ++slices;
  }
  if (ctx->rc.enabled) rc_frame_done(&ctx->rc, bits->finished_slice_bits, 0);
  h264_enc_rotate_reference(ctx);
  ++ctx->frame_num;
  return slices;
}
