// video/h264/h264_enc_mb_internal.h: the macroblock coder's entries that the slice loop calls
// (video/h264/h264_enc_mb.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "video/h264/h264_enc_slice.h"

constexpr int32_t h264_enc_intra4x4_give_up = 0xfffffff;

// QP with its λ and thresholds.
void h264_enc_set_qp(h264_enc_context* ctx, int qp);
// The context's residual quantisers by QPc and QP, from its multipliers.
void h264_enc_find_quants(h264_enc_context* ctx);
// Where a macroblock's prediction lies: the work's buffers, or for a 16x16 partition at a
// vector without a fraction the reference samples themselves, which the residual coding then
// reads in place of a copy.
struct h264_enc_prediction {
  const uint8_t* y;
  ptrdiff_t stride_y;
  const uint8_t* cb;
  const uint8_t* cr;
  ptrdiff_t stride_c;
};
// The work's prediction buffers.
h264_enc_prediction h264_enc_work_prediction(const h264_enc_context* ctx);
// Luma prediction of one partition (luma samples inside the macroblock) at `vector`, into the
// work.
void h264_enc_mc_partition(h264_enc_context* ctx, int x, int y, int width, int height,
                           mv_word_xy vector);
// The prediction of a 16x16 partition at `vector`; `luma_held` when the work already holds its
// luma prediction.
h264_enc_prediction h264_enc_mc_16x16(h264_enc_context* ctx, mv_word_xy vector, bool luma_held);
// Luma and chroma predictions of a partitioned macroblock from the work's four 8x8 vectors.
void h264_enc_mc_partitions(h264_enc_context* ctx);
// Intra_16x16 analysis over the reconstructed neighbours: SAD, mode, prediction in the work.
int h264_enc_intra16_cost(h264_enc_context* ctx, int* mode);
// Chooses intra_chroma_pred_mode; its prediction of both planes is left in the work.
void h264_enc_chroma_intra_mode(h264_enc_context* ctx);
// Analyses and codes the 16 Intra_4x4 blocks into the reconstruction; the cost or
// h264_enc_intra4x4_give_up.
int32_t h264_enc_intra4x4(h264_enc_context* ctx, int32_t lambda, int32_t best_so_far, bool fast);
// Residual coding and reconstruction; each returns its coded_block_pattern part.
int h264_enc_intra16_code(h264_enc_context* ctx, int mode);
int h264_enc_inter_luma_residual(h264_enc_context* ctx, int mode, const h264_enc_prediction& prediction);
int h264_enc_chroma_residual(h264_enc_context* ctx, int mode, const h264_enc_prediction& prediction);
// The reconstruction of a macroblock coded without levels: its prediction.
void h264_enc_reconstruct_as_prediction(h264_enc_context* ctx, const h264_enc_prediction& prediction);
// The test entry: P_L0_16x16 at vector 0 with the levels ctx->level_fill gives; returns the
// coded_block_pattern.
int h264_enc_code_given_levels(h264_enc_context* ctx);
uint32_t* h264_enc_write_intra4x4_modes(h264_enc_context* ctx, uint32_t* write);
// The macroblock layer from mb_type on, behind the entries up to `write`, flushed; false when a
// level could not be coded.
bool h264_enc_write_mb(h264_enc_context* ctx, uint32_t* write, int quantiser_delta);
