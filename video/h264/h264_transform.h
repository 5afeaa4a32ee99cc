// video/h264/h264_transform.h: the residual path of H.264 Baseline: the inverse 4x4 core
// transform (ITU-T H.264 8.5.12 in its current numbering) without its final rounding shift,
// the DC fill, the 4x4 Hadamard of the Intra_16x16 DC, the encoder's forward transform and
// quantiser and dequantiser, residual differences, reconstruction and block copies.
// Coefficient blocks are 16 int16_t values in raster order; a run of blocks is contiguous,
// and a larger area is its 4x4 blocks in raster order of the blocks.
// Threads: tables are filled once by their init and are read-only afterwards; the kernels have
// no state, so any thread may call them on its own buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int h264_block_values = 16;

// In-place transforms of `count` consecutive blocks.
using h264_block_transform_fn = void(int16_t* blocks, int count);
// out[i] = low 16 bits of (level[i] * scale[i % 16]), shifted left by `shift` in a 16-bit lane
// (a shift of 16 or more gives 0). In place when out == levels.
using h264_dequant_fn = void(const int16_t* levels, int16_t* out, const int16_t* scale, int shift, int count);

// Whether all-zero blocks keep their output slot in h264_fwd_transform_quant.
enum class h264_pack { no, yes };
// Forward core transform of every block in place, the DCs moved out to dc_out[block] (and
// zeroed) when dc_out is given, then quantisation: level = sign(x) * min(32767, (|x| * mf[i] +
// offset) >> shift) with the product and sum in unsigned 32 bits (a shift of 32 or more gives
// 0). Each block's levels go to the current output slot, which advances after a block with a
// non-zero level, and after an all-zero block too unless pack is yes. Returns the coded-block
// bits, first block most significant (count at most 32).
using h264_fwd_transform_quant_fn = uint32_t(int16_t* blocks, const uint16_t* mf, int16_t* dc_out,
                                             uint32_t offset, int shift, int count, h264_pack pack);
// 16 differences source - prediction (note the argument order: prediction first).
using h264_residual_diff_4x4_fn = void(const uint8_t* prediction, ptrdiff_t prediction_stride,
                                       const uint8_t* source, ptrdiff_t source_stride, int16_t* out);
// Four 4x4 blocks of source - prediction; returns the SAD of the 64 samples.
using h264_residual_diff_8x8_fn = int(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                      ptrdiff_t prediction_stride, int16_t* out);
// The 16 residual blocks of a 16x16 area; the output slot advances only past a block whose SAD
// exceeds `threshold`. Returns the number kept and stores one bit per block (1 = kept, first
// block most significant) in *bits.
using h264_residual_diff_16x16_fn = int(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                        ptrdiff_t prediction_stride, int16_t* out, int threshold,
                                        uint32_t* bits);
// The quantiser of a macroblock's chroma: the AC levels as h264_fwd_transform_quant gives them
// (mf, offset, shift); each plane's four DCs through the 2x2 transform (16-bit results), then
// level = sign(x) * min(dc_max, (|x| * dc_mf + dc_offset) >> dc_shift) in 64 bits; a plane
// whose SAD is below `threshold` is left out (all its outputs 0, but for the raster levels as
// below). `prepared`, when given, holds h264_chroma_quant_prepare of the quantiser, from which a
// body may find a plane without AC levels before quantising it and take its tables as they are.
struct h264_chroma_quant_prepared;
struct h264_chroma_quant {
  const uint16_t* mf;
  uint32_t offset;
  int shift;
  uint32_t dc_mf;
  uint32_t dc_offset;
  int dc_shift;
  int dc_max;
  int threshold;
  const h264_chroma_quant_prepared* prepared = nullptr;
};
// A quantiser's 4x4 tables as the four-block SIMD bodies take them: each table by columns,
// entry [4j + i] its value at row i, column j (a column one 64-bit word, which a body repeats
// for each of its blocks).
struct h264_quant_columns {
  uint16_t mf[16];
  uint16_t zero_below[16];  // h264_zero_level_bounds of (mf, offset, shift)
};
struct h264_chroma_quant_prepared {
  h264_quant_columns ac;
  // Whether the DC quantiser works in 16-bit lanes: dc_mf below 2^16, |x| * dc_mf + dc_offset
  // below 2^32 and its level below 2^15 for every 16-bit x, and a zero x at level 0.
  bool dc_in_16_bits;
  int16_t dc_cap;  // dc_max where it caps such a level, else 32767
};
// Where both planes' levels go ([plane] first, blocks in raster order of the 2x2). The scan-order
// and raster levels of a block without AC levels (total 0) may be left unwritten: the
// reconstruction and the writer read a block's levels only where its total is not 0.
struct h264_chroma_levels {
  int16_t (*dc)[4];          // the quantised 2x2-transformed DCs
  int16_t (*scan)[4][16];    // AC levels in the 4x4 zig-zag scan, position 0 zero
  int16_t (*raster)[4][16];  // the same in raster order
  uint8_t (*totals)[4];      // non-zero AC levels of each block
};
// Both 8x8 chroma planes of a macroblock in one pass: differences source - prediction, each
// plane's SAD, forward transform, DC transform and quantisation, scan and counts. Returns bit
// `plane` set for each plane quantised (SAD at or above the threshold).
using h264_chroma_residual_quant_fn = unsigned(const uint8_t* const* source, ptrdiff_t source_stride,
                                               const uint8_t* const* prediction, ptrdiff_t prediction_stride,
                                               const h264_chroma_quant* quant, const h264_chroma_levels* out);
// The quantiser of a macroblock's inter luma residual: the levels as h264_fwd_transform_quant
// gives them (mf, offset, shift, DCs kept); a block whose SAD is not above `threshold` is left
// out (its outputs 0). `prepared`, when given, holds h264_quant_columns_of of (mf, offset,
// shift), as for the chroma quantiser.
struct h264_luma_quant {
  const uint16_t* mf;
  uint32_t offset;
  int shift;
  int threshold;
  const h264_quant_columns* prepared = nullptr;
};
// Where the 16 blocks' levels go (raster order of the blocks). The scan-order and raster levels
// of a block without levels (total 0) may be left unwritten, as for the chroma levels.
struct h264_luma_levels {
  int16_t (*scan)[16];    // levels in the 4x4 zig-zag scan
  int16_t (*raster)[16];  // the same in raster order
  uint8_t* totals;        // non-zero levels of each block
};
// The 16 residual blocks of a 16x16 area in one pass: differences source - prediction, each
// block's SAD, forward transform, quantisation, scan and counts. Returns bit `block` set for
// each block with a non-zero level.
using h264_luma_residual_quant_fn = uint32_t(const uint8_t* source, ptrdiff_t source_stride,
                                             const uint8_t* prediction, ptrdiff_t prediction_stride,
                                             const h264_luma_quant* quant, const h264_luma_levels* out);
// destination = Clip1(prediction + ((residual + 32) >> 6)), formed in 16-bit lanes.
using h264_add_residual_fn = void(const uint8_t* prediction, ptrdiff_t prediction_stride, const int16_t* residual,
                                  uint8_t* destination, ptrdiff_t destination_stride);
using h264_block_copy_fn = void(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination,
                                ptrdiff_t destination_stride);
// The encoder's reconstruction of an area from its levels (blocks in raster order of the blocks):
// each block's levels dequantised as h264_dequant does (scale, shift) when its bit of `coded` is
// set (bit b for block b), all zero when not (its levels are still read); with `dc` given, each
// block's DC coefficient then replaced by dc[b]; the inverse transform as h264_itrans_4x4 does
// it, and the result added to the prediction as h264_add_residual does.
using h264_reconstruct_fn = void(const int16_t (*levels)[16], uint32_t coded, const int16_t* dc,
                                 const int16_t* scale, int shift, const uint8_t* prediction,
                                 ptrdiff_t prediction_stride, uint8_t* destination, ptrdiff_t destination_stride);

// The quantiser and dequantiser of a block: levels as h264_fwd_transform_quant gives them (mf,
// offset, shift, the DC kept) and their reconstruction as h264_reconstruct does it (scale,
// dequant_shift).
struct h264_block_quant {
  const uint16_t* mf;
  uint32_t offset;
  int shift;
  const int16_t* scale;
  int dequant_shift;
};
// One 4x4 block coded and reconstructed where the next block's prediction needs it at once (the
// encoder's Intra_4x4): differences source - prediction (the prediction's rows 4 bytes apart),
// the levels of `quant` in zig-zag scan into `scan`, and the block reconstructed from them into
// `destination` (the prediction itself when every level is 0). Returns the non-zero levels.
using h264_code_4x4_fn = int(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                             const h264_block_quant* quant, int16_t* scan, uint8_t* destination,
                             ptrdiff_t destination_stride);

// The 16 residual blocks of an Intra_16x16 macroblock in one pass: differences source -
// prediction, forward transform, each block's DC moved out to dc[block] and the AC levels of
// `quant` (mf, offset, shift) with the DC position 0, scan and counts (every block is kept). The
// raster levels of a block without levels may be left unwritten. Returns bit `block` set for
// each block with a non-zero level.
using h264_intra16_quant_fn = uint32_t(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                       ptrdiff_t prediction_stride, const h264_block_quant* quant, int16_t* dc,
                                       const h264_luma_levels* out);

// The kernels both codecs use.
struct h264_transform_common {
  h264_block_transform_fn* itrans_4x4;    // inverse core transform, row results saturated to 16 bits
  h264_block_transform_fn* itrans_dc;     // each block's DC copied into all 16 positions
  h264_block_transform_fn* hadamard_4x4;  // unnormalised 4x4 Hadamard
  h264_add_residual_fn* add_residual_4x4;
  h264_add_residual_fn* add_residual_8x8;
  h264_add_residual_fn* add_residual_16x16;
};

struct h264_enc_transform_table {
  h264_transform_common common;
  h264_dequant_fn* dequant;
  h264_fwd_transform_quant_fn* fwd_transform_quant;
  h264_residual_diff_4x4_fn* residual_diff_4x4;
  h264_residual_diff_8x8_fn* residual_diff_8x8;
  h264_residual_diff_16x16_fn* residual_diff_16x16;
  h264_chroma_residual_quant_fn* chroma_residual_quant;
  h264_luma_residual_quant_fn* luma_residual_quant;
  h264_reconstruct_fn* reconstruct_8x8;    // a chroma plane
  h264_reconstruct_fn* reconstruct_16x16;  // a macroblock's luma
  h264_code_4x4_fn* code_4x4;
  h264_intra16_quant_fn* intra16_quant;
};

struct h264_dec_transform_table {
  h264_transform_common common;
  h264_block_copy_fn* block_copy_4x4;
  h264_block_copy_fn* block_copy_8x8;
  h264_block_copy_fn* block_copy_16x16;
};

// Reference bodies (sizes as template arguments).
void h264_itrans_4x4_ref(int16_t* blocks, int count);
void h264_itrans_dc_ref(int16_t* blocks, int count);
void h264_hadamard_4x4_ref(int16_t* blocks, int count);
void h264_dequant_ref(const int16_t* levels, int16_t* out, const int16_t* scale, int shift, int count);
uint32_t h264_fwd_transform_quant_ref(int16_t* blocks, const uint16_t* mf, int16_t* dc_out, uint32_t offset,
                                      int shift, int count, h264_pack pack);
// Per raster position, the largest coefficient magnitude that quantises to level 0 under
// (|x| * mf + offset) >> shift, saturated at 65535, into `below` (16 values). Returns false (and
// fills nothing) where the rounding offset alone would give a level or the shift is outside
// 1..31.
bool h264_zero_level_bounds(const uint16_t* mf, uint32_t offset, int shift, uint16_t* below);
// Fill `columns` for (mf, offset, shift), or `prepared` for `quant`; return false (and what they
// fill means nothing) where the (AC) quantiser has no zero-level bounds.
bool h264_quant_columns_of(const uint16_t* mf, uint32_t offset, int shift, h264_quant_columns* columns);
bool h264_chroma_quant_prepare(const h264_chroma_quant& quant, h264_chroma_quant_prepared* prepared);
unsigned h264_chroma_residual_quant_ref(const uint8_t* const* source, ptrdiff_t source_stride,
                                        const uint8_t* const* prediction, ptrdiff_t prediction_stride,
                                        const h264_chroma_quant* quant, const h264_chroma_levels* out);
uint32_t h264_luma_residual_quant_ref(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                      ptrdiff_t prediction_stride, const h264_luma_quant* quant,
                                      const h264_luma_levels* out);
int h264_code_4x4_ref(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                      const h264_block_quant* quant, int16_t* scan, uint8_t* destination,
                      ptrdiff_t destination_stride);
uint32_t h264_intra16_quant_ref(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                ptrdiff_t prediction_stride, const h264_block_quant* quant, int16_t* dc,
                                const h264_luma_levels* out);
template <int N>
void h264_add_residual_ref(const uint8_t* prediction, ptrdiff_t prediction_stride, const int16_t* residual,
                           uint8_t* destination, ptrdiff_t destination_stride);
template <int N>
void h264_reconstruct_ref(const int16_t (*levels)[16], uint32_t coded, const int16_t* dc, const int16_t* scale,
                          int shift, const uint8_t* prediction, ptrdiff_t prediction_stride, uint8_t* destination,
                          ptrdiff_t destination_stride);
template <int N>
void h264_block_copy_ref(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination,
                         ptrdiff_t destination_stride);

// Reference bodies in every slot, then SIMD bodies for each level `cpu_flags` holds.
void h264_transform_init(h264_enc_transform_table* table, uint32_t cpu_flags);
void h264_transform_init(h264_dec_transform_table* table, uint32_t cpu_flags);

// The named operations: each runs its table slot, so callers read as the operation they do
// and the CPU level stays a matter of the table. The encoder and decoder tables share the
// first group through their common part.
inline void h264_itrans_4x4(const h264_transform_common* table, int16_t* blocks, int count) {
  table->itrans_4x4(blocks, count);
}
inline void h264_itrans_dc(const h264_transform_common* table, int16_t* blocks, int count) {
  table->itrans_dc(blocks, count);
}
inline void h264_hadamard_4x4(const h264_transform_common* table, int16_t* blocks, int count) {
  table->hadamard_4x4(blocks, count);
}
inline void h264_add_residual_4x4(const h264_transform_common* table, const uint8_t* prediction,
                                  ptrdiff_t prediction_stride, const int16_t* residual, uint8_t* destination,
                                  ptrdiff_t destination_stride) {
  table->add_residual_4x4(prediction, prediction_stride, residual, destination, destination_stride);
}
inline void h264_add_residual_8x8(const h264_transform_common* table, const uint8_t* prediction,
                                  ptrdiff_t prediction_stride, const int16_t* residual, uint8_t* destination,
                                  ptrdiff_t destination_stride) {
  table->add_residual_8x8(prediction, prediction_stride, residual, destination, destination_stride);
}
inline void h264_add_residual_16x16(const h264_transform_common* table, const uint8_t* prediction,
                                    ptrdiff_t prediction_stride, const int16_t* residual, uint8_t* destination,
                                    ptrdiff_t destination_stride) {
  table->add_residual_16x16(prediction, prediction_stride, residual, destination, destination_stride);
}

// Encoder only.
inline void h264_dequant(const h264_enc_transform_table* table, const int16_t* levels, int16_t* out,
                         const int16_t* scale, int shift, int count) {
  table->dequant(levels, out, scale, shift, count);
}
inline uint32_t h264_fwd_transform_quant(const h264_enc_transform_table* table, int16_t* blocks, const uint16_t* mf,
                                         int16_t* dc_out, uint32_t offset, int shift, int count, h264_pack pack) {
  return table->fwd_transform_quant(blocks, mf, dc_out, offset, shift, count, pack);
}
inline void h264_residual_diff_4x4(const h264_enc_transform_table* table, const uint8_t* prediction,
                                   ptrdiff_t prediction_stride, const uint8_t* source, ptrdiff_t source_stride,
                                   int16_t* out) {
  table->residual_diff_4x4(prediction, prediction_stride, source, source_stride, out);
}
inline int h264_residual_diff_8x8(const h264_enc_transform_table* table, const uint8_t* source,
                                  ptrdiff_t source_stride, const uint8_t* prediction, ptrdiff_t prediction_stride,
                                  int16_t* out) {
  return table->residual_diff_8x8(source, source_stride, prediction, prediction_stride, out);
}
inline int h264_residual_diff_16x16(const h264_enc_transform_table* table, const uint8_t* source,
                                    ptrdiff_t source_stride, const uint8_t* prediction, ptrdiff_t prediction_stride,
                                    int16_t* out, int threshold, uint32_t* bits) {
  return table->residual_diff_16x16(source, source_stride, prediction, prediction_stride, out, threshold, bits);
}
inline unsigned h264_chroma_residual_quant(const h264_enc_transform_table* table, const uint8_t* const* source,
                                           ptrdiff_t source_stride, const uint8_t* const* prediction,
                                           ptrdiff_t prediction_stride, const h264_chroma_quant* quant,
                                           const h264_chroma_levels* out) {
  return table->chroma_residual_quant(source, source_stride, prediction, prediction_stride, quant, out);
}
inline uint32_t h264_luma_residual_quant(const h264_enc_transform_table* table, const uint8_t* source,
                                         ptrdiff_t source_stride, const uint8_t* prediction,
                                         ptrdiff_t prediction_stride, const h264_luma_quant* quant,
                                         const h264_luma_levels* out) {
  return table->luma_residual_quant(source, source_stride, prediction, prediction_stride, quant, out);
}
inline void h264_reconstruct_8x8(const h264_enc_transform_table* table, const int16_t (*levels)[16], uint32_t coded,
                                const int16_t* dc, const int16_t* scale, int shift, const uint8_t* prediction,
                                ptrdiff_t prediction_stride, uint8_t* destination, ptrdiff_t destination_stride) {
  table->reconstruct_8x8(levels, coded, dc, scale, shift, prediction, prediction_stride, destination,
                         destination_stride);
}
inline void h264_reconstruct_16x16(const h264_enc_transform_table* table, const int16_t (*levels)[16],
                                   uint32_t coded, const int16_t* dc, const int16_t* scale, int shift,
                                   const uint8_t* prediction, ptrdiff_t prediction_stride, uint8_t* destination,
                                   ptrdiff_t destination_stride) {
  table->reconstruct_16x16(levels, coded, dc, scale, shift, prediction, prediction_stride, destination,
                           destination_stride);
}
inline int h264_code_4x4(const h264_enc_transform_table* table, const uint8_t* source, ptrdiff_t source_stride,
                         const uint8_t* prediction, const h264_block_quant* quant, int16_t* scan,
                         uint8_t* destination, ptrdiff_t destination_stride) {
  return table->code_4x4(source, source_stride, prediction, quant, scan, destination, destination_stride);
}
inline uint32_t h264_intra16_quant(const h264_enc_transform_table* table, const uint8_t* source,
                                   ptrdiff_t source_stride, const uint8_t* prediction, ptrdiff_t prediction_stride,
                                   const h264_block_quant* quant, int16_t* dc, const h264_luma_levels* out) {
  return table->intra16_quant(source, source_stride, prediction, prediction_stride, quant, dc, out);
}

// Zeroes `Bytes` (fixed) of level storage, 128 bytes at a time. A copy of known zeros rather
// than a memset: GCC's generic x86-64 tuning makes a memset of a hundred-odd bytes a rep stos,
// whose start-up costs more than the eight vector stores each copy becomes.
template <size_t Bytes>
inline void h264_zero_levels(void* at) {
  constexpr size_t chunk = Bytes < 128 ? Bytes : 128;
  static_assert(Bytes % chunk == 0);
  alignas(16) static constexpr uint8_t zeros[chunk] = {};
  for (size_t offset = 0; offset < Bytes; offset += chunk)
    std::memcpy(static_cast<uint8_t*>(at) + offset, zeros, chunk);
}

// Decoder only.
inline void h264_block_copy_4x4(const h264_dec_transform_table* table, const uint8_t* source, ptrdiff_t source_stride,
                                uint8_t* destination, ptrdiff_t destination_stride) {
  table->block_copy_4x4(source, source_stride, destination, destination_stride);
}
inline void h264_block_copy_8x8(const h264_dec_transform_table* table, const uint8_t* source, ptrdiff_t source_stride,
                                uint8_t* destination, ptrdiff_t destination_stride) {
  table->block_copy_8x8(source, source_stride, destination, destination_stride);
}
inline void h264_block_copy_16x16(const h264_dec_transform_table* table, const uint8_t* source,
                                  ptrdiff_t source_stride, uint8_t* destination, ptrdiff_t destination_stride) {
  table->block_copy_16x16(source, source_stride, destination, destination_stride);
}
