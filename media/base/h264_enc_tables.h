// media/base/h264_enc_tables.h: the H.264 encoder's constant table, 1664 bytes copied into
// every new encoder context: the CAVLC code tables (ITU-T H.264 clause 9.2), the forward
// quantisation multipliers and dequantisation factors (clause 8.5), the chroma QP mapping,
// the coded_block_pattern mapping, the 4x4 zig-zag scan, and encoder constants whose use the
// encoder defines.
// Threads: read-only; any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// A CAVLC code packed in one byte: code x 16 + length (length 0: no such code).
constexpr uint8_t h264_vlc_byte(int code, int length) {
  return static_cast<uint8_t>(code * 16 + length);
}

// Code tables as {length, code} pairs are indexed [TrailingOnes][TotalCoeff - 1];
// impossible combinations (TrailingOnes > TotalCoeff) are {0, 0}.
struct h264_enc_table {
  uint8_t run_before[7][16];  // [zerosLeft - 1, the last row for > 6][run_before]
  uint8_t reserved_112[16];
  uint8_t total_zeros[15][16];  // [TotalCoeff - 1][total_zeros], 4x4 blocks
  uint8_t reserved_368[16];
  uint8_t coeff_token[3][4][16][2];   // nC ranges 0-1, 2-3, 4-7
  uint8_t coeff_token_nc8[4][16][2];  // nC >= 8: 6-bit fixed-length codes
  uint16_t level_threshold[8];        // for the level suffix length
  uint8_t chroma_dc_total_zeros[16];  // [TotalCoeff - 1][total_zeros] in rows of 4
  uint8_t chroma_dc_coeff_token[4][4][2];
  uint16_t quant[6][16];    // forward multipliers [QP % 6][raster position]
  uint16_t dequant[6][16];  // dequantisation factors, same arrangement
  uint8_t chroma_qp[52];    // QPc for qPI 0..51
  uint8_t reserved_1396[12];
  uint8_t lambda[40];     // by QP
  uint8_t cbp_inter[48];  // coded_block_pattern -> codeNum, inter macroblocks
  uint8_t cbp_intra[48];  // coded_block_pattern -> codeNum, Intra_4x4 macroblocks
  uint8_t block_parameters[24];
  uint8_t zigzag_4x4[16];  // scan position -> raster position
  uint8_t coefficient_cost[16];
  uint8_t position_flags[4][16];
};

constexpr size_t h264_enc_table_bytes = 1664;
static_assert(sizeof(h264_enc_table) == h264_enc_table_bytes);

extern const h264_enc_table h264_enc_default_table;

// Copies the table into an encoder context's table area.
void h264_enc_copy_tables(h264_enc_table* area);
