// video/codec/h263_mb_records.h: the encoder's side of the H.263 macroblock core: one
// macroblock's prediction and coefficient records, loading and residual forming with the
// coded-block test, quantisation of a whole macroblock, reconstruction into the new picture,
// the vector-difference prediction over the encoder's maps, and the motion-compensation kernel
// groups by rounding type.
// Threads: records and kernel groups belong to one encoder instance on its thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video/codec/h263_core.h"

struct plane_pointers;

// One macroblock's prediction: 16x16 luma and two 8x8 chroma at strides 16 and 8.
constexpr uint32_t h263_pred_empty = 0;    // nothing fetched (intra macroblock)
constexpr uint32_t h263_pred_ready = 1;    // formed, not yet written
constexpr uint32_t h263_pred_pending = 2;  // position and vector taken, prediction not yet formed
constexpr uint32_t h263_pred_written = 4;  // written into the new picture
constexpr uint32_t h263_pred_pending_filtered = 5;  // as pending, then the loop filter
struct mb_pred_record {
  uint32_t mode;
  int32_t x;  // position in the padded picture
  int32_t y;
  h263_mv mv;
  alignas(16) uint8_t luma[256];
  alignas(16) uint8_t cb[64];
  alignas(16) uint8_t cr[64];
};

// One macroblock's coefficients. Pattern bits: 0x20 Y0, 0x10 Y1, 0x08 Y2, 0x04 Y3, 0x02 Cb,
// 0x01 Cr; only the coded blocks are stored, compacted in pattern order.
struct mb_coef_record {
  uint16_t dc_list[6];  // INTRADC levels of intra blocks without AC levels, in block order
  uint8_t dc_count;
  uint8_t count;  // coded blocks stored
  uint8_t pattern;
  alignas(16) int16_t blocks[6 * h263_block_values];
};

// Transforms of n consecutive blocks through the instance's kernel table.
void h263_fdct_blocks(const h263_core_table* table, int16_t* blocks, int count);
void h263_idct_blocks(const h263_core_table* table, int16_t* blocks, int count);
void h263_idct_mb(const h263_core_table* table, int16_t* blocks, int count, int ignored);

// Forms the prediction of the macroblock at padded position (x, y) for the half-pel vector.
void h263_form_prediction(const h263_mc_table* active, const h263_reference* reference, mb_pred_record* record,
                          int x, int y, h263_mv mv);

// Deferred prediction: takes the position and vector of the macroblock at padded (x, y) and
// leaves the record pending (mode 2), or pending with the loop filter (mode 5) when `filtered`.
void h263_predict_mb_filtered(mb_pred_record* record, int x, int y, h263_mv mv, bool filtered);
// Forms a pending record's prediction (and filters it in mode 5); the record becomes ready.
// A null record, or one already formed or written, is left alone: a record taken for a
// macroblock that was then not predicted is finished here so that its ring slot can be reused.
void h263_reconstruct_mb_if_needed(const h263_mc_table* active, const h263_reference* reference,
                                   mb_pred_record* record);
// The record's prediction has been used up (written, or replaced by the caller).
void mb_pred_mark_done(mb_pred_record* record);
// out = (a + b + 1) >> 1 for every sample of two formed predictions; out is ready.
void h263_average_predictions(const mb_pred_record* a, const mb_pred_record* b, mb_pred_record* out);
// Copies one macroblock (16x16 luma, two 8x8 chroma) between pictures.
void h263_copy_mb(const plane_pointers* destination, const plane_pointers* source);
// The decoder's inter reconstruction: forms the prediction if pending, then writes prediction +
// residual (limited to 0..255) for each coded block of `coefficients` and the prediction alone
// for the others; the record becomes written.
void h263_dec_reconstruct_inter_mb(const h263_mc_table* active, const h263_reference* reference,
                                   mb_pred_record* record, const mb_coef_record* coefficients,
                                   const plane_pointers* destination);

// The six source blocks as 16-bit samples: pattern 63, count 6.
void h263_enc_load_intra_mb(const plane_pointers* source, mb_coef_record* record);
// One block's residual (source - prediction, 64 values at `out`) when its SAD against the
// prediction is at least `threshold`; false, nothing written, otherwise.
bool h263_block_residual(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                         ptrdiff_t prediction_stride, int threshold, int16_t* out);
// Residual blocks against the prediction. A block is coded when its SAD against the
// prediction is at least `threshold`; the four luma blocks are tested only when the
// macroblock's motion SAD exceeds 2 x threshold, else they are all uncoded.
void h263_enc_inter_mb_residual(const plane_pointers* source, const mb_pred_record* prediction, int mb_sad,
                                int threshold, mb_coef_record* record);
// Quantises the stored blocks (inter: dead zone QP / 2); a block keeps its pattern bit only
// when it stays coded.
void h263_enc_quantise_inter_mb(const h263_core_table* table, mb_coef_record* record, int qp, int limit);
// Takes every block's DC out as its INTRADC level and quantises the AC levels; a block with AC
// levels keeps its INTRADC as first coefficient and a pattern bit, the others go to the DC list.
void h263_enc_quantise_intra_mb(const h263_core_table* table, mb_coef_record* record, int qp, int limit);
void h263_dequantise_blocks(mb_coef_record* record, int qp);
// Sets every coefficient whose magnitude is below `threshold` to 0 in `count` blocks of plain
// coefficients (the first of each block too unless `keep_dc`); returns the non-zero values left.
int h263_zero_small_coefficients(int16_t* blocks, int count, int threshold, bool keep_dc);
// One block of sign-magnitude levels to coefficients, each limited to -2048..2047 (the range
// the inverse DCT takes); the intra form then sets the first to 8 x the INTRADC level.
void h263_dequantise_block_clipped(int16_t* block, int qp);
void h263_dequantise_intra_block_clipped(int16_t* block, int qp, uint8_t intradc);
void h263_dequantise_blocks_intra(mb_coef_record* record, int qp);

// Writes into the new picture at `destination`, every sample limited to 0..255.
void h263_write_prediction_mb(const plane_pointers* destination, mb_pred_record* prediction);
void h263_add_residual_mb(const plane_pointers* destination, const mb_coef_record* record);
void h263_write_intra_mb(const plane_pointers* destination, const mb_coef_record* record);

// Vector-difference prediction over the bordered grid of the encoder: the macroblock's stored
// vector minus the median of its neighbours, in the 6-bit wrapped form 0..63 per component.
// Flags as h263_mv_flag_*; a neighbour coded under another group count is outside.
h263_mv h263_enc_predict_mv(const uint16_t* flag_map, const uint8_t* group_map, const uint16_t* mv_map, int index,
                            int stride, int group_count);
h263_mv h263_mvd_of(h263_mv mv, h263_mv prediction);
// Four-vector forms (one vector per 8x8 luma block, ITU-T H.263 Annex F.2): the candidates of
// block k are the neighbouring blocks' vectors, taken from the current macroblock's own blocks
// where they lie inside it and from the neighbouring macroblocks' (single) vectors otherwise.
// Nothing in this client codes four vectors (the baseline macroblock layer has none).
void h263_enc_predict_mv4(const uint16_t* flag_map, const uint8_t* group_map, const uint16_t* mv_map,
                          const h263_mv block_mv[4], int index, int stride, int group_count, h263_mv mvd[4]);
void h263_dec_predict_mv4(const h263_mv mvd[4], const uint16_t* flag_map, const uint8_t* group_map,
                          const uint16_t* mv_map, int index, int stride, int group_count, h263_mv block_mv[4]);
// The decoder's form: the vector from a decoded difference (6-bit form), also stored in the
// vector map.
h263_mv h263_dec_predict_mv(h263_mv mvd, const uint16_t* flag_map, const uint8_t* group_map, uint16_t* mv_map,
                            int index, int stride, int group_count);

// The loop filter of ITU-T H.261 on 8x8 prediction blocks: [1 2 1] horizontally then
// vertically, the first and last sample of a line weighted 4, (v + 8) >> 4. No stream this
// client decodes or writes asks for it (it belongs to the split and filtered prediction modes).
void pred_loop_filter_block(uint8_t* block, ptrdiff_t stride);
void pred_loop_filter_blocks(uint8_t* blocks);  // six consecutive blocks of stride 8
void pred_loop_filter_mb(mb_pred_record* record);

// Packed vectors: x half-pels in the high byte, y in the low byte, both signed.
inline uint16_t h263_pack_mv(h263_mv mv) {
  return static_cast<uint16_t>((static_cast<uint8_t>(mv.x) << 8) | static_cast<uint8_t>(mv.y));
}
inline h263_mv h263_unpack_mv(uint16_t packed) {
  return {static_cast<int8_t>(packed >> 8), static_cast<int8_t>(packed & 0xff)};
}
