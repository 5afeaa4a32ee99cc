// video/h264/h264_transform_internal.h: the hook through which h264_transform_init reaches the
// SIMD bodies, and arithmetic the reference and SIMD bodies share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "video/h264/h264_transform.h"

// Replaces slots of tables holding the reference bodies by the bodies of every x86 level that
// `cpu_flags` holds, in rising order.
void h264_transform_init_x86(h264_transform_common* table, uint32_t cpu_flags);
void h264_transform_init_x86(h264_enc_transform_table* table, uint32_t cpu_flags);
// The AVX2 level of the encoder's kernels (h264_transform_avx2.cpp); h264_transform_init_x86
// calls it when the flag word holds AVX2.
void h264_transform_init_avx2(h264_enc_transform_table* table);

// Moves a block's levels to the current output slot and advances it; shared by the forward
// quantiser's bodies so that the slot rule is written once. Returns the new slot.
inline int16_t* h264_transform_store_slot(int16_t* slot, const int16_t* levels, bool nonzero, h264_pack pack) {
  if (slot != levels)
    for (int i = 0; i < h264_block_values; ++i) slot[i] = levels[i];
  return nonzero || pack == h264_pack::no ? slot + h264_block_values : slot;
}

// Top-left sample of 4x4 block `index` of an area `n` samples wide, blocks in raster order.
template <typename T>
T* h264_block_origin(T* base, ptrdiff_t stride, int n, int index) {
  const int per_row = n / 4;
  return base + (index / per_row) * 4 * stride + (index % per_row) * 4;
}

// The residual walks over 4x4 blocks, shared by the bodies; `BlockDiff` writes one block's 16
// differences and returns its SAD. An instance has the kernel's own signature.
using h264_block_diff_fn = int(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                               ptrdiff_t prediction_stride, int16_t* out);
template <h264_block_diff_fn* BlockDiff>
void h264_residual_diff_4x4_walk(const uint8_t* prediction, ptrdiff_t prediction_stride, const uint8_t* source,
                                 ptrdiff_t source_stride, int16_t* out) {
  BlockDiff(source, source_stride, prediction, prediction_stride, out);
}

template <h264_block_diff_fn* BlockDiff>
int h264_residual_diff_8x8_walk(const uint8_t* source, ptrdiff_t source_stride,
                                const uint8_t* prediction, ptrdiff_t prediction_stride, int16_t* out) {
  int sad = 0;
  for (int b = 0; b < 4; ++b)
    sad += BlockDiff(h264_block_origin(source, source_stride, 8, b), source_stride,
                      h264_block_origin(prediction, prediction_stride, 8, b), prediction_stride,
                      out + b * h264_block_values);
  return sad;
}

template <h264_block_diff_fn* BlockDiff>
int h264_residual_diff_16x16_walk(const uint8_t* source, ptrdiff_t source_stride,
                                  const uint8_t* prediction, ptrdiff_t prediction_stride, int16_t* out, int threshold,
                                  uint32_t* bits) {
  int kept = 0;
  uint32_t kept_bits = 0;
  for (int b = 0; b < 16; ++b) {
    const int sad = BlockDiff(h264_block_origin(source, source_stride, 16, b), source_stride,
                               h264_block_origin(prediction, prediction_stride, 16, b), prediction_stride,
                               out + kept * h264_block_values);
    const bool keep = sad > threshold;
    kept += keep;
    kept_bits = kept_bits * 2 + keep;
  }
  *bits = kept_bits;
  return kept;
}

// The reconstruction as the separate kernels give it: the blocks' coefficients gathered, then
// one dequantisation, one inverse transform and one addition over the area.
template <int N, h264_dequant_fn* Dequant, h264_block_transform_fn* Itrans, h264_add_residual_fn* AddResidual>
void h264_reconstruct_walk(const int16_t (*levels)[16], uint32_t coded, const int16_t* dc, const int16_t* scale,
                           int shift, const uint8_t* prediction, ptrdiff_t prediction_stride, uint8_t* destination,
                           ptrdiff_t destination_stride) {
  constexpr int blocks = (N / 4) * (N / 4);
  alignas(16) int16_t coefficients[blocks][h264_block_values];
  for (int b = 0; b < blocks; ++b)
    if (coded >> b & 1)
      std::memcpy(coefficients[b], levels[b], sizeof coefficients[b]);
    else
      std::memset(coefficients[b], 0, sizeof coefficients[b]);
  Dequant(coefficients[0], coefficients[0], scale, shift, blocks);
  if (dc)
    for (int b = 0; b < blocks; ++b) coefficients[b][0] = dc[b];
  Itrans(coefficients[0], blocks);
  AddResidual(prediction, prediction_stride, coefficients[0], destination, destination_stride);
}

// Raster position of each position of the 4x4 zig-zag scan (frame macroblocks).
constexpr uint8_t h264_zigzag_4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// A plane's four chroma DCs (raster order of the 2x2) through the 2x2 transform and the DC
// quantiser of `quant`.
inline void h264_chroma_dc_quant(const int16_t* dc, const h264_chroma_quant& quant, int16_t* levels) {
  const int a = dc[0] + dc[1], b = dc[0] - dc[1], c = dc[2] + dc[3], d = dc[2] - dc[3];
  const int16_t transformed[4] = {static_cast<int16_t>(a + c), static_cast<int16_t>(b + d),
                                  static_cast<int16_t>(a - c), static_cast<int16_t>(b - d)};
  for (int i = 0; i < 4; ++i) {
    const int x = transformed[i];
    uint64_t level = ((x < 0 ? uint64_t(-x) : uint64_t(x)) * quant.dc_mf + quant.dc_offset) >> quant.dc_shift;
    if (level > uint64_t(quant.dc_max)) level = uint64_t(quant.dc_max);
    levels[i] = static_cast<int16_t>(x < 0 ? -static_cast<int>(level) : static_cast<int>(level));
  }
}

// Clears a plane's outputs of h264_chroma_residual_quant, whole arrays at a time (element by
// element, the outputs' possible aliasing kept the compiler to over a hundred 16-bit stores).
inline void h264_chroma_levels_clear(const h264_chroma_levels& out, int plane) {
  std::memset(out.dc[plane], 0, sizeof out.dc[plane]);
  std::memset(out.totals[plane], 0, sizeof out.totals[plane]);
  h264_zero_levels<sizeof out.scan[plane]>(out.scan[plane]);
  h264_zero_levels<sizeof out.raster[plane]>(out.raster[plane]);
}
