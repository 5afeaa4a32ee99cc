// video/h264/h264_enc_cavlc.h: the encoder's CAVLC residual writer (ITU-T H.264 clause 9.2).
// A 4x4 block (16 or 15 coefficients) or a chroma DC block (4) is given as its run-level list
// and coded into the code buffer over the context's copy of the encoder table: coeff_token by
// nC, the trailing-ones signs in one entry, the other levels with the suffixLength rules and
// level_prefix held at 15 or below, total_zeros and run_before.
// Threads: the video engine thread of the encoder instance; no state of its own.
#pragma once
#include <cstdint>

#include "media/base/h264_enc_tables.h"
#include "video/h264/h264_enc_bits.h"

// nC of the chroma DC blocks (its own coeff_token table).
constexpr int h264_enc_nc_chroma_dc = -1;
// A neighbouring block outside the picture or the slice.
constexpr int h264_enc_nc_unavailable = -1;

// A run-level word: the zeros before the level in scan order (high half) and the level (low
// half, signed).
constexpr int32_t h264_enc_run_level(int run, int level) {
  return int32_t(uint32_t(run) << 16 | (uint32_t(level) & 0xffff));
}
inline int h264_enc_run_of(int32_t word) {
  return int(uint32_t(word) >> 16);
}
inline int h264_enc_level_of(int32_t word) {
  return int(int16_t(uint32_t(word) & 0xffff));
}

// The run-level list of `count` levels in scan order; returns the number of words (TotalCoeff).
// With h264_enc_write_residual_block, the reference path of h264_enc_write_levels.
int h264_enc_run_levels(const int16_t* scan, int count, int32_t* words);

// nC of a luma or chroma AC block from the total_coeff of its left and upper neighbours
// (h264_enc_nc_unavailable when outside the picture or the slice): their rounded mean when both
// are there, else the one there, else 0. Counted rather than chosen, since availability changes
// from block to block along the macroblock's edges: a missing count adds 0, and the rounding
// and the halving apply only when both are there.
inline int h264_enc_nc(int left, int up) {
  const int both = int(left >= 0) & int(up >= 0);
  return ((left & ~(left >> 31)) + (up & ~(up >> 31)) + both) >> both;
}

// The highest nC of a luma or chroma AC block (the mean of two full blocks).
constexpr int h264_enc_nc_max = 16;
// coeff_token of a luma or chroma AC block without levels (TotalCoeff 0) by its nC, 0 up to
// h264_enc_nc_max; callers that know a block is empty write it so without the block writer.
inline constexpr uint32_t h264_enc_no_coefficients_tokens[h264_enc_nc_max + 1] = {
    h264_enc_code(1, 1),  h264_enc_code(1, 1),  h264_enc_code(3, 2),  h264_enc_code(3, 2),
    h264_enc_code(15, 4), h264_enc_code(15, 4), h264_enc_code(15, 4), h264_enc_code(15, 4),
    h264_enc_code(3, 6),  h264_enc_code(3, 6),  h264_enc_code(3, 6),  h264_enc_code(3, 6),
    h264_enc_code(3, 6),  h264_enc_code(3, 6),  h264_enc_code(3, 6),  h264_enc_code(3, 6),
    h264_enc_code(3, 6)};
// coeff_token of a chroma DC block without levels.
constexpr uint32_t h264_enc_no_coefficients_chroma_dc_token = h264_enc_code(1, 2);

// The largest |level| that any position of any block can always carry: at suffixLength 0 the
// 12-bit escape of level_prefix 15 ends at level code 4125; callers limit levels to it (the
// Intra_16x16 and chroma DC levels are limited to 2048).
constexpr int h264_enc_level_always_codable = 2048;

// Codes one block: `words` holds `total` run-level words (at most `max_coeff`: 16, 15 or 4),
// `nc` the block's nC (h264_enc_nc_chroma_dc for the chroma DC blocks). Writes at most
// 2 x total + 2 entries from `write` and returns the position behind them, or null when a
// level's code does not fit level_prefix 15 and its 12-bit suffix (nothing usable was
// written; callers that limit their levels never see it).
[[nodiscard]] uint32_t* h264_enc_write_residual_block(const h264_enc_table* table, uint32_t* write,
                                                      const int32_t* words, int total,
                                                      int max_coeff, int nc);

// Codes one block straight from its `count` levels in scan order (16, 15 or 4; the block's
// maxNumCoeff), with the same entries as h264_enc_run_levels and
// h264_enc_write_residual_block. A 15-level block (Intra_16x16 and chroma AC) is given from
// position 1 of its 16-entry block: the DC slot in front is read and ignored. Its codes are
// those of the encoder's constant table (h264_enc_default_table), which every context's table
// copies, unpacked once.
[[nodiscard]] uint32_t* h264_enc_write_levels(uint32_t* write, const int16_t* scan, int count,
                                              int nc);
