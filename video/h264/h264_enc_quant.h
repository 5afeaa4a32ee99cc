// video/h264/h264_enc_quant.h: the encoder's quantiser arithmetic around the transform
// kernels: the rounding offset (a third of a step for intra, a sixth for inter), and the DC
// blocks (the Intra_16x16 luma DC after its Hadamard transform and the 2x2 chroma DC) whose
// levels are held to 2048 in magnitude, the most that CAVLC's level escape carries in every
// position (a flat 255 chroma residual at QPc 1 would otherwise need 2967).
// Threads: any; no state.
#pragma once
#include <cstdint>

#include "media/base/h264_enc_tables.h"

constexpr int h264_enc_dc_level_max = 2048;

// qbits = 15 + q / 6 of quantiser q (QP or QPc).
constexpr int h264_enc_qbits(int q) {
  return 15 + q / 6;
}
// f = 2^qbits / 3 (intra) or / 6 (inter).
constexpr uint32_t h264_enc_quant_offset(int q, bool intra) {
  return (uint32_t{1} << h264_enc_qbits(q)) / (intra ? 3u : 6u);
}

// The 2x2 transform of the four chroma DC values (raster order), in place.
void h264_enc_chroma_dc_transform(int16_t* dc);

// Quantises `count` transformed DC values in place: level = sign(x) x
// min(2048, (|x| x multiplier(q mod 6, 0) + 2f) >> (qbits + 1)). Returns how many are not 0.
int h264_enc_quant_dc(const h264_enc_table* table, int16_t* values, int count, int q, bool intra);
