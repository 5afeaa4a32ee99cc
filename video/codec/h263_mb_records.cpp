// video/codec/h263_mb_records.cpp: the encoder's macroblock records (see h263_mb_records.h).
#include "video/codec/h263_mb_records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/cpu.h"
#include "video/codec/picture_window.h"

namespace {

// The six block places of a macroblock in block order Y0 Y1 Y2 Y3 Cb Cr.
struct block_places {
  // These are addresses into the caller's buffers, not copies, so writing through them changes the
  // picture or record itself.
  uint8_t* at[6];
  // Bytes from one row of a block to the next; the four luma blocks share one value and the two
  // chroma blocks another.
  ptrdiff_t stride[6];
};
// Luma block i sits in block row i >> 1 and block column i & 1, so Y3 starts 8 rows down and 8
// samples in, at luma + 8 * luma_stride + 8.
block_places places_of(const plane_pointers* p) {
  block_places b{};
  for (int i = 0; i < 4; ++i) {
    b.at[i] = p->luma + (i >> 1) * 8 * p->luma_stride + (i & 1) * 8;
    b.stride[i] = p->luma_stride;
  }
  b.at[4] = p->cb;
  b.at[5] = p->cr;
  b.stride[4] = b.stride[5] = p->chroma_stride;
  return b;
}
// A record's luma is packed at stride 16, so eight rows take 128 bytes: Y2 starts at 128 and Y3 at
// 136.
block_places places_of(mb_pred_record* r) {
  return {{r->luma, r->luma + 8, r->luma + 128, r->luma + 136, r->cb, r->cr}, {16, 16, 16, 16, 8, 8}};
}

// Adds up 64 absolute byte differences, so the result lies in 0..16320.
int block_sad(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride) {
  int sum = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) sum += std::abs(a[y * a_stride + x] - b[y * b_stride + x]);
  return sum;
}

}  // namespace

// A macroblock with no stored blocks gives a count of 0; the guard keeps the kernel from being
// called for it.
void h263_fdct_blocks(const h263_core_table* table, int16_t* blocks, int count) {
  if (count > 0) table->fdct(blocks, count);
}
void h263_idct_blocks(const h263_core_table* table, int16_t* blocks, int count) {
  if (count > 0) table->idct(blocks, count);
}
// The last argument has no effect on the result.
void h263_idct_mb(const h263_core_table* table, int16_t* blocks, int count, int) {
  h263_idct_blocks(table, blocks, count);
}

// Stores the position and vector along with the samples, so the record describes what its planes
// hold. Any earlier mode, pending included, is replaced by ready.
void h263_form_prediction(const h263_mc_table* active, const h263_reference* reference, mb_pred_record* record,
                          int x, int y, h263_mv mv) {
  record->x = x;
  record->y = y;
  record->mv = mv;
  h263_predict_mb(active, reference, x, y, mv.x, mv.y, record->luma, record->cb, record->cr);
  record->mode = h263_pred_ready;
}

// The planes keep their old samples until h263_reconstruct_mb_if_needed runs, so they must not be
// read while the record is pending.
void h263_predict_mb_filtered(mb_pred_record* record, int x, int y, h263_mv mv, bool filtered) {
  record->x = x;
  record->y = y;
  record->mv = mv;
  record->mode = filtered ? h263_pred_pending_filtered : h263_pred_pending;
}

void h263_reconstruct_mb_if_needed(const h263_mc_table* active, const h263_reference* reference,
                                   mb_pred_record* record) {
  if (!record || (record->mode != h263_pred_pending && record->mode != h263_pred_pending_filtered)) return;
  // Read before the call below, which sets the mode to ready and would lose the request for the
  // filter.
  const bool filtered = record->mode == h263_pred_pending_filtered;
  h263_form_prediction(active, reference, record, record->x, record->y, record->mv);
  if (filtered) pred_loop_filter_mb(record);
}

// The samples stay in place; the new mode makes h263_reconstruct_mb_if_needed pass the record
// over.
void mb_pred_mark_done(mb_pred_record* record) { record->mode = h263_pred_written; }

// Halves round up, so 3 and 4 give 4. Both inputs must already be formed, as pending ones are not
// completed here. The position and vector of `out` are left as they were.
void h263_average_predictions(const mb_pred_record* a, const mb_pred_record* b, mb_pred_record* out) {
  auto average = [](const uint8_t* p, const uint8_t* q, uint8_t* o, int n) {
    for (int i = 0; i < n; ++i) o[i] = static_cast<uint8_t>((p[i] + q[i] + 1) >> 1);
  };
  average(a->luma, b->luma, out->luma, 256);
  average(a->cb, b->cb, out->cb, 64);
  average(a->cr, b->cr, out->cr, 64);
  out->mode = h263_pred_ready;
}

// Goes row by row because the two pictures may have different strides.
void h263_copy_mb(const plane_pointers* destination, const plane_pointers* source) {
  for (int y = 0; y < 16; ++y)
    std::memcpy(destination->luma + y * destination->luma_stride, source->luma + y * source->luma_stride, 16);
  for (int y = 0; y < 8; ++y) {
    std::memcpy(destination->cb + y * destination->chroma_stride, source->cb + y * source->chroma_stride, 8);
    std::memcpy(destination->cr + y * destination->chroma_stride, source->cr + y * source->chroma_stride, 8);
  }
}

void h263_dec_reconstruct_inter_mb(const h263_mc_table* active, const h263_reference* reference,
                                   mb_pred_record* record, const mb_coef_record* coefficients,
                                   const plane_pointers* destination) {
  h263_reconstruct_mb_if_needed(active, reference, record);
  const block_places to = places_of(destination);
  const block_places from = places_of(record);
  const int16_t* next = coefficients->blocks;
  for (int b = 0; b < 6; ++b) {
    // `next` moves on only for coded blocks, because they are stored without gaps. With pattern
    // 0x21, Y0 takes the first stored block and Cr the second. The record's count is not
    // consulted, so the pattern has to agree with the blocks.
    if (coefficients->pattern & (0x20 >> b)) {
      h263_add_residual_block(from.at[b], from.stride[b], next, to.at[b], to.stride[b]);
      next += h263_block_values;
    } else {
      for (int y = 0; y < 8; ++y) std::memcpy(to.at[b] + y * to.stride[b], from.at[b] + y * from.stride[b], 8);
    }
  }
  record->mode = h263_pred_written;
}

// Samples are widened as they are, 0..255 with no offset taken off. All six blocks are stored, so
// block b sits at slot b until quantisation compacts them.
void h263_enc_load_intra_mb(const plane_pointers* source, mb_coef_record* record) {
  const block_places places = places_of(source);
  for (int b = 0; b < 6; ++b) {
    int16_t* out = record->blocks + b * h263_block_values;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) out[y * 8 + x] = places.at[b][y * places.stride[b] + x];
  }
  record->pattern = 0x3f;
  record->count = 6;
  record->dc_count = 0;
}

// A SAD equal to the threshold counts as coded, and a threshold of 0 or less codes every block.
// Differences span -255..255, which needs the 16-bit output.
bool h263_block_residual(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                         ptrdiff_t prediction_stride, int threshold, int16_t* out) {
  if (block_sad(source, source_stride, prediction, prediction_stride) < threshold) return false;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      out[y * 8 + x] = static_cast<int16_t>(source[y * source_stride + x] - prediction[y * prediction_stride + x]);
  return true;
}

void h263_enc_inter_mb_residual(const plane_pointers* source, const mb_pred_record* prediction, int mb_sad,
                                int threshold, mb_coef_record* record) {
  const block_places from = places_of(source);
  // The cast is there because places_of takes a writable record; the prediction is only read.
  const block_places pred = places_of(const_cast<mb_pred_record*>(prediction));
  record->pattern = 0;
  record->count = 0;
  record->dc_count = 0;
  for (int b = 0; b < 6; ++b) {
    // Shifting ahead of both `continue` statements gives skipped blocks their zero bit too, and
    // after six turns Y0's bit has reached 0x20. Coding just Y1 and Cb gives 010010, or 0x12.
    record->pattern <<= 1;
    // With a threshold of 100, a motion SAD of 200 skips all four luma blocks and 201 lets each be
    // tested. Chroma is tested either way.
    if (b < 4 && mb_sad <= 2 * threshold) continue;
    // The output slot follows the count, so a rejected block leaves its slot to the next coded one
    // and the stored blocks stay compact.
    if (!h263_block_residual(from.at[b], from.stride[b], pred.at[b], pred.stride[b], threshold,
                             record->blocks + record->count * h263_block_values))
      continue;
    record->pattern |= 1;
    ++record->count;
  }
}

void h263_enc_quantise_inter_mb(const h263_core_table* table, mb_coef_record* record, int qp, int limit) {
  record->dc_count = 0;
  if (record->count == 0) {
    record->pattern = 0;
    return;
  }
  // The offset is -4 for QP 9; the intra form passes 0 instead.
  const uint32_t kept = table->quantise(record->blocks, qp, limit, -(qp >> 1), record->count);
  // The quantiser's pattern covers the stored blocks in order; map it back onto the six.
  uint8_t pattern = 0;
  // The first stored block owns the highest of the `count` result bits. With pattern 0x12 and two
  // blocks, a result of 1 means that Y1 (bit 1) dropped out and Cb (bit 0) stayed, so the pattern
  // becomes 0x02.
  int stored = record->count;
  for (int b = 0; b < 6; ++b) {
    const uint8_t bit = static_cast<uint8_t>(0x20 >> b);
    if (!(record->pattern & bit)) continue;
    --stored;
    if (kept & (1u << stored)) pattern |= bit;
  }
  record->pattern = pattern;
  // Later steps walk the blocks from the start of the array by this pattern and count, so the kept
  // blocks must lie side by side there once the kernel has run.
  record->count = static_cast<uint8_t>(__builtin_popcount(pattern));
}

void h263_enc_quantise_intra_mb(const h263_core_table* table, mb_coef_record* record, int qp, int limit) {
  int dc[6];
  // The DC values are set aside and zeroed first, so that the kernel's answer depends on the AC
  // levels alone. Otherwise a flat block would count as coded because of its DC.
  for (int b = 0; b < 6; ++b) {
    int16_t* block = record->blocks + b * h263_block_values;
    dc[b] = block[0];
    block[0] = 0;
  }
  const uint32_t kept = table->quantise(record->blocks, qp, limit, 0, 6);
  record->pattern = 0;
  record->count = 0;
  record->dc_count = 0;
  for (int b = 0; b < 6; ++b) {
    const int level = h263_intradc_level(dc[b]);
    // With all six blocks passed in, result bit 5 is Y0, so the bits line up with the pattern and
    // need no mapping.
    if (kept & (0x20u >> b)) {
      record->blocks[record->count * h263_block_values] = static_cast<int16_t>(level);
      record->pattern |= static_cast<uint8_t>(0x20 >> b);
      ++record->count;
    } else {
      // Every block ends up either stored or listed. If only Y0 and Y2 keep AC levels, the pattern
      // is 0x28, the count 2, and the list holds Y1, Y3, Cb and Cr.
      record->dc_list[record->dc_count++] = static_cast<uint16_t>(level);
    }
  }
}

// Treats the first coefficient like the others, which suits inter blocks; intra records go through
// h263_dequantise_blocks_intra.
void h263_dequantise_blocks(mb_coef_record* record, int qp) {
  h263_dequantise_levels(record->blocks, qp, record->count);
}

// Works on signed values, not sign-magnitude levels. With a threshold of 3, -2 becomes 0 and 3
// stays. A DC protected by `keep_dc` is still counted when it is not zero.
int h263_zero_small_coefficients(int16_t* blocks, int count, int threshold, bool keep_dc) {
  int left = 0;
  for (int i = 0; i < count * h263_block_values; ++i) {
    const bool dc = (i % h263_block_values) == 0;
    if (!(dc && keep_dc) && std::abs(blocks[i]) < threshold) blocks[i] = 0;
    if (blocks[i] != 0) ++left;
  }
  return left;
}

void h263_dequantise_block_clipped(int16_t* block, int qp) {
  h263_dequantise_levels(block, qp, 1);
  for (int i = 0; i < h263_block_values; ++i)
    block[i] = static_cast<int16_t>(std::clamp<int>(block[i], h263_idct_input_min, h263_idct_input_max));
}

void h263_dequantise_intra_block_clipped(int16_t* block, int qp, uint8_t intradc) {
  h263_dequantise_block_clipped(block, qp);
  // Set after the block has been dequantised, because the INTRADC does not scale with QP. Level
  // 100 gives 800; 255 stands for 128 and gives 1024.
  block[0] = static_cast<int16_t>(8 * (intradc == 255 ? 128 : intradc));
}

void h263_dequantise_blocks_intra(mb_coef_record* record, int qp) {
  uint8_t intradc[6];
  for (int n = 0; n < record->count; ++n) {
    const int level = record->blocks[n * h263_block_values];
    // The record holds the plain level, so 128 is turned into 255, the form that
    // h263_dequantise_intra_block_clipped also takes. Blocks in the DC list are not touched;
    // h263_write_intra_mb fills them straight from their levels.
    intradc[n] = static_cast<uint8_t>(level == 128 ? 255 : level);
  }
  h263_dequantise_intra_blocks(record->blocks, intradc, qp, record->count);
}

// Copies whatever the planes hold, so a pending record must be formed first.
void h263_write_prediction_mb(const plane_pointers* destination, mb_pred_record* prediction) {
  const block_places to = places_of(destination);
  const block_places from = places_of(prediction);
  for (int b = 0; b < 6; ++b)
    for (int y = 0; y < 8; ++y) std::memcpy(to.at[b] + y * to.stride[b], from.at[b] + y * from.stride[b], 8);
  prediction->mode = h263_pred_written;
}

// The destination serves as both prediction and output, so h263_write_prediction_mb or an equal
// copy has to come first. Uncoded blocks are left as they are and do not advance `next`.
void h263_add_residual_mb(const plane_pointers* destination, const mb_coef_record* record) {
  const block_places to = places_of(destination);
  const int16_t* next = record->blocks;
  for (int b = 0; b < 6; ++b) {
    if (!(record->pattern & (0x20 >> b))) continue;
    h263_add_residual_block(to.at[b], to.stride[b], next, to.at[b], to.stride[b]);
    next += h263_block_values;
  }
}

void h263_write_intra_mb(const plane_pointers* destination, const mb_coef_record* record) {
  const block_places to = places_of(destination);
  const int16_t* next = record->blocks;
  int uncoded = 0;
  for (int b = 0; b < 6; ++b) {
    if (record->pattern & (0x20 >> b)) {
      h263_store_block(to.at[b], to.stride[b], next);
      next += h263_block_values;
    } else {
      // A block with DC alone is flat, and its sample equals the level: level 100 means
      // coefficient 800, which the transform divides by 8. If the list runs out, mid-grey 128 is
      // used.
      const uint16_t dc = uncoded < record->dc_count ? record->dc_list[uncoded] : 128;
      ++uncoded;
      for (int y = 0; y < 8; ++y) std::memset(to.at[b] + y * to.stride[b], dc == 255 ? 128 : dc, 8);
    }
  }
}

namespace {
// The median prediction of the macroblock at `index` from its neighbours in the maps.
h263_mv map_prediction(const uint16_t* flag_map, const uint8_t* group_map, const uint16_t* mv_map, int index,
                       int stride, int group_count) {
  // Other bits in the flag map do not bear on prediction and are masked off.
  constexpr uint32_t kept = h263_mv_flag_outside | h263_mv_flag_right_border | h263_mv_flag_intra |
                            h263_mv_flag_not_coded;
  auto candidate = [&](int at) {
    uint32_t flags = flag_map[at] & kept;
    const bool border = flags & (h263_mv_flag_outside | h263_mv_flag_right_border);
    // Border cells are already ruled out, so their group entry is not compared. The map holds
    // bytes, hence the cast of the count to 8 bits.
    if (!border && group_map[at] != static_cast<uint8_t>(group_count)) flags |= h263_mv_flag_other_group;
    return h263_mv_candidate{h263_unpack_mv(mv_map[at]), flags};
  };
  // Left, above and above-right. The grid's border cells make these three indices valid for
  // macroblocks on the picture's edge.
  return h263_mv_predict(candidate(index - 1), candidate(index - stride), candidate(index - stride + 1));
}
}  // namespace

// Returns the difference, not the predictor. The macroblock's own vector must already be in
// mv_map[index].
h263_mv h263_enc_predict_mv(const uint16_t* flag_map, const uint8_t* group_map, const uint16_t* mv_map, int index,
                            int stride, int group_count) {
  return h263_mvd_of(h263_unpack_mv(mv_map[index]),
                     map_prediction(flag_map, group_map, mv_map, index, stride, group_count));
}

// Storing the result makes it a neighbour for later macroblocks, so they have to be decoded in
// raster order.
h263_mv h263_dec_predict_mv(h263_mv mvd, const uint16_t* flag_map, const uint8_t* group_map, uint16_t* mv_map,
                            int index, int stride, int group_count) {
  const h263_mv mv =
      h263_mv_add_prediction(mvd, map_prediction(flag_map, group_map, mv_map, index, stride, group_count));
  mv_map[index] = h263_pack_mv(mv);
  return mv;
}

void pred_loop_filter_block(uint8_t* block, ptrdiff_t stride) {
  // Horizontally then vertically: [1 2 1] inside, 4 x the sample at the ends; weight 16.
  int rows[8][8];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = block + y * stride;
      rows[y][x] = x == 0 || x == 7 ? 4 * p[x] : p[x - 1] + 2 * p[x] + p[x + 1];
    }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const int v = y == 0 || y == 7 ? 4 * rows[y][x] : rows[y - 1][x] + 2 * rows[y][x] + rows[y + 1][x];
      // The weights add up to 16, so a flat block of 100 gives (1600 + 8) >> 4 = 100 and stays
      // unchanged.
      block[y * stride + x] = static_cast<uint8_t>(std::clamp((v + 8) >> 4, 0, 255));
    }
}

void pred_loop_filter_blocks(uint8_t* blocks) {
  for (int b = 0; b < 6; ++b) pred_loop_filter_block(blocks + 64 * b, 8);
}

// Each 8x8 block is filtered by itself, so no sample is mixed across a block edge.
void pred_loop_filter_mb(mb_pred_record* record) {
  for (int b = 0; b < 4; ++b) pred_loop_filter_block(record->luma + (b >> 1) * 128 + (b & 1) * 8, 16);
  pred_loop_filter_block(record->cb, 8);
  pred_loop_filter_block(record->cr, 8);
}

h263_mv h263_mvd_of(h263_mv mv, h263_mv prediction) { return h263_mvd_from_prediction(mv, prediction); }

namespace {
// The candidates of the four luma blocks (Annex F.2): for each block its left, above and
// above-right neighbour, as (macroblock offset in the grid, block inside it); offset 0 is the
// current macroblock, whose blocks come from `own`.
struct block_neighbour {
  int dx, dy;  // macroblock offset
  int block;
};
// Indexed by block, then by left, above, above-right. The block number matters only at offset (0,
// 0), because the maps keep one vector per macroblock. Inside the macroblock each entry names a
// lower-numbered block, which lets the decoder fill `own` as it goes.
constexpr block_neighbour mv4_candidates[4][3] = {
    {{-1, 0, 1}, {0, -1, 2}, {1, -1, 2}},
    {{0, 0, 0}, {0, -1, 3}, {1, -1, 2}},
    {{-1, 0, 3}, {0, 0, 0}, {0, 0, 1}},
    {{0, 0, 2}, {0, 0, 1}, {0, 0, 0}},  // above-right lies ahead: the above-left block stands in
};

h263_mv mv4_prediction(const uint16_t* flag_map, const uint8_t* group_map, const uint16_t* mv_map,
                       const h263_mv own[4], int index, int stride, int group_count, int block) {
  constexpr uint32_t kept = h263_mv_flag_outside | h263_mv_flag_right_border | h263_mv_flag_intra |
                            h263_mv_flag_not_coded;
  h263_mv_candidate c[3];
  for (int k = 0; k < 3; ++k) {
    const block_neighbour& n = mv4_candidates[block][k];
    if (n.dx == 0 && n.dy == 0) {
      // Own blocks carry no flags, so they count as available.
      c[k] = {own[n.block], 0};
      continue;
    }
    const int at = index + n.dx + n.dy * stride;
    uint32_t flags = flag_map[at] & kept;
    if (!(flags & (h263_mv_flag_outside | h263_mv_flag_right_border)) && group_map[at] != static_cast<uint8_t>(group_count))
      flags |= h263_mv_flag_other_group;
    c[k] = {h263_unpack_mv(mv_map[at]), flags};
  }
  return h263_mv_predict(c[0], c[1], c[2]);
}
}  // namespace

void h263_enc_predict_mv4(const uint16_t* flag_map, const uint8_t* group_map, const uint16_t* mv_map,
                          const h263_mv block_mv[4], int index, int stride, int group_count, h263_mv mvd[4]) {
  // All four vectors are known here, so the differences do not depend on the order of the loop.
  for (int b = 0; b < 4; ++b)
    mvd[b] = h263_mvd_of(block_mv[b], mv4_prediction(flag_map, group_map, mv_map, block_mv, index, stride,
                                                     group_count, b));
}

// The vector map is only read here, so unlike h263_dec_predict_mv this leaves storing a vector for
// later neighbours to the caller.
void h263_dec_predict_mv4(const h263_mv mvd[4], const uint16_t* flag_map, const uint8_t* group_map,
                          const uint16_t* mv_map, int index, int stride, int group_count, h263_mv block_mv[4]) {
  // Each block's prediction can use the blocks decoded before it, so they are decoded in order.
  for (int b = 0; b < 4; ++b)
    block_mv[b] = h263_mv_add_prediction(
        mvd[b], mv4_prediction(flag_map, group_map, mv_map, block_mv, index, stride, group_count, b));
}
