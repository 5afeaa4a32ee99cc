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
  uint8_t* at[6];
  ptrdiff_t stride[6];
};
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
block_places places_of(mb_pred_record* r) {
  return {{r->luma, r->luma + 8, r->luma + 128, r->luma + 136, r->cb, r->cr}, {16, 16, 16, 16, 8, 8}};
}

int block_sad(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride) {
  int sum = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) sum += std::abs(a[y * a_stride + x] - b[y * b_stride + x]);
  return sum;
}

}  // namespace

void h263_mc_kernel_table_init(h263_mc_kernel_table* table, uint32_t cpu_flags) {
  h263_core_table plain{}, simd{};
  h263_core_init(&plain, 0);
  h263_core_init(&simd, cpu_flags);
  // Each kernel takes the rounding type as an argument, so a group per rounding type holds the
  // same bodies; the groups stay apart so that a kernel specialised by rounding type can slot in.
  for (int g = 0; g < 4; ++g) {
    const h263_core_table& source = g < 2 ? plain : simd;
    for (int k = 0; k < 4; ++k) {
      table->groups[g][k] = source.mc16[k];
      table->groups[g][4 + k] = source.mc8[k];
    }
  }
}

void h263_set_rounding_type(h263_mc_table* active, const h263_mc_kernel_table* groups, int rounding_type, bool simd) {
  active->rounding_type = rounding_type & 1;
  const int group = (simd ? 2 : 0) + (active->rounding_type == 0 ? 1 : 0);
  std::copy(groups->groups[group], groups->groups[group] + 8, active->kernels);
}

void h263_fdct_blocks(const h263_core_table* table, int16_t* blocks, int count) {
  if (count > 0) table->fdct(blocks, count);
}
void h263_idct_blocks(const h263_core_table* table, int16_t* blocks, int count) {
  if (count > 0) table->idct(blocks, count);
}
void h263_idct_mb(const h263_core_table* table, int16_t* blocks, int count, int) {
  h263_idct_blocks(table, blocks, count);
}

void h263_form_prediction(const h263_core_table* table, const h263_reference* reference, mb_pred_record* record,
                          int x, int y, h263_mv mv, int rounding_type) {
  record->x = x;
  record->y = y;
  record->mv = mv;
  h263_predict_mb(table, reference, x, y, mv.x, mv.y, rounding_type, record->luma, record->cb, record->cr);
  record->mode = h263_pred_ready;
}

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
  const block_places pred = places_of(const_cast<mb_pred_record*>(prediction));
  record->pattern = 0;
  record->count = 0;
  record->dc_count = 0;
  for (int b = 0; b < 6; ++b) {
    record->pattern <<= 1;
    if (b < 4 && mb_sad <= 2 * threshold) continue;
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
  const uint32_t kept = table->quantise(record->blocks, qp, limit, -(qp >> 1), record->count);
  // The quantiser's pattern covers the stored blocks in order; map it back onto the six.
  uint8_t pattern = 0;
  int stored = record->count;
  for (int b = 0; b < 6; ++b) {
    const uint8_t bit = static_cast<uint8_t>(0x20 >> b);
    if (!(record->pattern & bit)) continue;
    --stored;
    if (kept & (1u << stored)) pattern |= bit;
  }
  record->pattern = pattern;
  record->count = static_cast<uint8_t>(__builtin_popcount(pattern));
}

void h263_enc_quantise_intra_mb(const h263_core_table* table, mb_coef_record* record, int qp, int limit) {
  int dc[6];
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
    if (kept & (0x20u >> b)) {
      record->blocks[record->count * h263_block_values] = static_cast<int16_t>(level);
      record->pattern |= static_cast<uint8_t>(0x20 >> b);
      ++record->count;
    } else {
      record->dc_list[record->dc_count++] = static_cast<uint16_t>(level);
    }
  }
}

void h263_dequantise_blocks(mb_coef_record* record, int qp) {
  h263_dequantise_levels(record->blocks, qp, record->count);
}

void h263_dequantise_blocks_intra(mb_coef_record* record, int qp) {
  uint8_t intradc[6];
  for (int n = 0; n < record->count; ++n) {
    const int level = record->blocks[n * h263_block_values];
    intradc[n] = static_cast<uint8_t>(level == 128 ? 255 : level);
  }
  h263_dequantise_intra_blocks(record->blocks, intradc, qp, record->count);
}

void h263_write_prediction_mb(const plane_pointers* destination, mb_pred_record* prediction) {
  const block_places to = places_of(destination);
  const block_places from = places_of(prediction);
  for (int b = 0; b < 6; ++b)
    for (int y = 0; y < 8; ++y) std::memcpy(to.at[b] + y * to.stride[b], from.at[b] + y * from.stride[b], 8);
  prediction->mode = h263_pred_written;
}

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
  constexpr uint32_t kept = h263_mv_flag_outside | h263_mv_flag_right_border | h263_mv_flag_intra |
                            h263_mv_flag_not_coded;
  auto candidate = [&](int at) {
    uint32_t flags = flag_map[at] & kept;
    const bool border = flags & (h263_mv_flag_outside | h263_mv_flag_right_border);
    if (!border && group_map[at] != static_cast<uint8_t>(group_count)) flags |= h263_mv_flag_other_group;
    return h263_mv_candidate{h263_unpack_mv(mv_map[at]), flags};
  };
  return h263_mv_predict(candidate(index - 1), candidate(index - stride), candidate(index - stride + 1));
}
}  // namespace

h263_mv h263_enc_predict_mv(const uint16_t* flag_map, const uint8_t* group_map, const uint16_t* mv_map, int index,
                            int stride, int group_count) {
  return h263_mvd_of(h263_unpack_mv(mv_map[index]),
                     map_prediction(flag_map, group_map, mv_map, index, stride, group_count));
}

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
      block[y * stride + x] = static_cast<uint8_t>(std::clamp((v + 8) >> 4, 0, 255));
    }
}

void pred_loop_filter_blocks(uint8_t* blocks) {
  for (int b = 0; b < 6; ++b) pred_loop_filter_block(blocks + 64 * b, 8);
}

void pred_loop_filter_mb(mb_pred_record* record) {
  for (int b = 0; b < 4; ++b) pred_loop_filter_block(record->luma + (b >> 1) * 128 + (b & 1) * 8, 16);
  pred_loop_filter_block(record->cb, 8);
  pred_loop_filter_block(record->cr, 8);
}

h263_mv h263_mvd_of(h263_mv mv, h263_mv prediction) { return h263_mvd_from_prediction(mv, prediction); }
