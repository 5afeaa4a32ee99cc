/*
 * Scalar bodies of the residual path and the two functions that fill the encoder's and the
 * decoder's kernel tables. On the encoder's side samples become differences, then core-transformed
 * coefficients, then levels, which are also reordered into zig-zag scan and counted;
 * reconstruction runs dequantiser, inverse transform and addition to the prediction. The
 * arithmetic narrows to 16 bits at chosen points, by wrapping or by saturating, and those points
 * are part of the result. The bodies keep no state and mostly work in place on the caller's
 * blocks. Each init writes these bodies into the slots first and only then lets the x86 init see
 * the table.
 */
#include "video/h264/h264_transform.h"

#include <algorithm>
#include <cstdlib>

#include "video/h264/h264_transform_internal.h"

namespace {

// Not interchangeable with wrap16: 40000 becomes 32767 here and -25536 there. The inverse
// transform uses this one between its passes and wrap16 after the second.
int16_t saturate16(int value) { return static_cast<int16_t>(std::clamp(value, -32768, 32767)); }
// The 16-bit lanes of the SIMD bodies wrap; linear passes therefore equal the exact sum taken
// modulo 2^16, which is what a conversion to int16_t gives.
int16_t wrap16(int value) { return static_cast<int16_t>(value); }
uint8_t clip1(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// One pass of the inverse core transform on four values `step` apart.
template <typename Store>
void inverse_pass(const int* d, int step, int16_t* out, int out_step, Store store) {
  // The sums are formed in int, so only `store` decides how a result is narrowed. The halves are
  // arithmetic shifts taken before the sums, which makes the pass not quite linear. For inputs 0,
  // 5, 0, 3: e and f are 0, g = 2 - 3 = -1, h = 5 + 1 = 6, and the outputs are 6, -1, 1, -6.
  const int e = d[0] + d[2 * step], f = d[0] - d[2 * step];
  const int g = (d[step] >> 1) - d[3 * step], h = d[step] + (d[3 * step] >> 1);
  out[0] = store(e + h);
  out[out_step] = store(f + g);
  out[2 * out_step] = store(f - g);
  out[3 * out_step] = store(e - h);
}

// Applies a linear 4x4 pass (rows, then columns) given by `pass`, wrapping to 16 bits.
template <typename Pass>
void linear_rows_then_columns(int16_t* block, Pass pass) {
  // Holds all row results before any column is stored, so the block can be overwritten in place.
  // The pass reads int16_t in the first loop and int in the second, which is why it has to accept
  // either element type.
  int rows[16];
  for (int r = 0; r < 4; ++r) pass(&block[4 * r], 1, &rows[4 * r], 1);
  for (int c = 0; c < 4; ++c) {
    int column[4];
    pass(&rows[c], 4, column, 1);
    for (int r = 0; r < 4; ++r) block[4 * r + c] = wrap16(column[r]);
  }
}

template <typename In>
void hadamard_pass(const In* d, int step, int* out, int out_step) {
  // The outputs are ordered by their number of sign changes: 1, 2, 3, 4 gives 10, -4, 0, -2. The
  // matrix is symmetric and its square is 4 times the identity, so the 4x4 transform applied twice
  // returns 16 times the block, as long as nothing wraps.
  const int d0 = d[0], d1 = d[step], d2 = d[2 * step], d3 = d[3 * step];
  out[0] = d0 + d1 + d2 + d3;
  out[out_step] = d0 + d1 - d2 - d3;
  out[2 * out_step] = d0 - d1 - d2 + d3;
  out[3 * out_step] = d0 - d1 + d2 - d3;
}

template <typename In>
void forward_pass(const In* x, int step, int* out, int out_step) {
  // Inputs 1, 2, 3, 4 give 10, -7, 0, -1. For sample differences, at most 255 in magnitude, a row
  // result stays within 6 * 255 = 1530 and a column result within 9180, so the wrapping matters
  // only for other inputs.
  const int x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  // The row results are held in 16 bits before the column pass.
  out[0] = wrap16(x0 + x1 + x2 + x3);
  out[out_step] = wrap16(2 * x0 + x1 - x2 - 2 * x3);
  out[2 * out_step] = wrap16(x0 - x1 - x2 + x3);
  out[3 * out_step] = wrap16(x0 - 2 * x1 + 2 * x2 - x3);
}

// Differences of one 4x4 block; returns its SAD.
int block_diff(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
               ptrdiff_t prediction_stride, int16_t* out) {
  // The output is packed four values a row whatever the strides are. A difference lies in
  // -255..255 and the SAD is at most 16 * 255 = 4080.
  int sad = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int difference = source[y * source_stride + x] - prediction[y * prediction_stride + x];
      out[4 * y + x] = static_cast<int16_t>(difference);
      sad += std::abs(difference);
    }
  return sad;
}

}  // namespace

void h264_itrans_4x4_ref(int16_t* blocks, int count) {
  for (int16_t* block = blocks; block < blocks + count * h264_block_values; block += h264_block_values) {
    int in[16], rows[16];
    // The columns are written back into the block, so its coefficients are copied out first.
    std::copy(block, block + 16, in);
    int16_t row_out[16];
    for (int r = 0; r < 4; ++r) inverse_pass(&in[4 * r], 1, &row_out[4 * r], 1, saturate16);
    std::copy(row_out, row_out + 16, rows);
    // The result is still scaled by 64, and the rounding shift is left to the residual addition: a
    // block with only a DC of 64 becomes 64 everywhere, and (64 + 32) >> 6 adds 1 to each sample.
    for (int c = 0; c < 4; ++c) inverse_pass(&rows[c], 4, &block[c], 4, wrap16);
  }
}

// Equals the full inverse transform when position 0 holds the only non-zero coefficient, since
// each pass then just repeats it. Other coefficients are ignored and overwritten.
void h264_itrans_dc_ref(int16_t* blocks, int count) {
  for (int16_t* block = blocks; block < blocks + count * h264_block_values; block += h264_block_values)
    std::fill(block + 1, block + 16, block[0]);
}

void h264_hadamard_4x4_ref(int16_t* blocks, int count) {
  for (int k = 0; k < count; ++k)
    linear_rows_then_columns(blocks + k * h264_block_values, [](const auto* d, int step, int* out, int out_step) {
      hadamard_pass(d, step, out, out_step);
    });
}

void h264_dequant_ref(const int16_t* levels, int16_t* out, const int16_t* scale, int shift, int count) {
  for (int i = 0; i < count * h264_block_values; ++i) {
    // Cutting the product to 16 unsigned bits first keeps the shift defined for negative levels:
    // -2 * 13 is 65510, shifted by 2 its low 16 bits are 65432, which reads back as -104. A
    // negative shift count turns into a huge unsigned one and so gives 0.
    const unsigned product = static_cast<uint16_t>(levels[i] * scale[i % h264_block_values]);
    // A 16-bit lane shifted by 16 or more is 0; no shift count of 16 or more reaches C++.
    out[i] = static_cast<unsigned>(shift) >= 16 ? 0 : static_cast<int16_t>(static_cast<uint16_t>(product << shift));
  }
}

uint32_t h264_fwd_transform_quant_ref(int16_t* blocks, const uint16_t* mf, int16_t* dc_out, uint32_t offset,
                                      int shift, int count, h264_pack pack) {
  for (int k = 0; k < count; ++k) {
    int16_t* block = blocks + k * h264_block_values;
    linear_rows_then_columns(block, [](const auto* x, int step, int* out, int out_step) {
      forward_pass(x, step, out, out_step);
    });
    // The position is cleared so that it quantises to level 0, which holds as long as offset >>
    // shift is 0. The values moved out are transformed but not quantised.
    if (dc_out) {
      dc_out[k] = block[0];
      block[0] = 0;
    }
  }
  uint32_t bits = 0;
  int16_t* slot = blocks;
  for (int k = 0; k < count; ++k) {
    const int16_t* block = blocks + k * h264_block_values;
    // Levels are built aside because the output slot may lie in an earlier block when all-zero
    // blocks are packed. The slot never runs ahead of block k, so blocks still to be read stay
    // intact.
    int16_t levels[h264_block_values];
    bool nonzero = false;
    for (int i = 0; i < h264_block_values; ++i) {
      const int x = block[i];
      // std::abs works on int, so -32768 gives 32768. With x = -10, mf 100, offset 20 and shift 6,
      // this is 1020, the magnitude 1020 >> 6 = 15 and the level -15: the sign returns after the
      // shift, so both signs round alike.
      const uint32_t scaled = static_cast<uint32_t>(std::abs(x)) * mf[i] + offset;
      const uint32_t magnitude = std::min<uint32_t>(32767, static_cast<unsigned>(shift) >= 32 ? 0 : scaled >> shift);
      levels[i] = static_cast<int16_t>(x < 0 ? -static_cast<int>(magnitude) : static_cast<int>(magnitude));
      nonzero |= magnitude != 0;
    }
    slot = h264_transform_store_slot(slot, levels, nonzero, pack);
    // Blocks that are non-zero, zero, non-zero give 1, 2, then 5. The macroblock quantisers below
    // number their bits the other way, block b at bit b.
    bits = bits * 2 + nonzero;
  }
  return bits;
}

// A level is non-zero exactly when |x| * mf reaches 2^shift - offset, so from the ceiling of
// their quotient on.
bool h264_zero_level_bounds(const uint16_t* mf, uint32_t offset, int shift, uint16_t* below) {
  // An offset that reaches 2^shift would give even x = 0 a level, so no bound exists. The range
  // check on the shift comes first because the later tests shift by it.
  if (shift < 1 || shift > 31 || (offset >> shift) != 0) return false;
  const uint32_t needed = (uint32_t{1} << shift) - offset;
  for (int k = 0; k < 16; ++k) {
    // For shift 4, offset 5 and mf 3, 11 is needed, the smallest magnitude is 4 and the bound 3: 3
    // * 3 + 5 = 14 still gives 0, 4 * 3 + 5 = 17 gives 1. A zero mf never gives a level, and its
    // bound ends at 65535, above every 16-bit magnitude.
    const uint32_t smallest = mf[k] == 0 ? UINT32_MAX : (needed + mf[k] - 1) / mf[k];
    below[k] = static_cast<uint16_t>(std::min<uint32_t>(smallest - 1, 0xFFFF));
  }
  return true;
}

bool h264_quant_columns_of(const uint16_t* mf, uint32_t offset, int shift, h264_quant_columns* columns) {
  uint16_t below[16];
  if (!h264_zero_level_bounds(mf, offset, shift, below)) return false;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      // A transposition: raster position 1 (row 0, column 1) lands in entry 4.
      columns->mf[4 * j + i] = mf[4 * i + j];
      columns->zero_below[4 * j + i] = below[4 * i + j];
    }
  return true;
}

bool h264_chroma_quant_prepare(const h264_chroma_quant& quant, h264_chroma_quant_prepared* prepared) {
  if (!h264_quant_columns_of(quant.mf, quant.offset, quant.shift, &prepared->ac)) return false;
  // The largest level comes from the largest magnitude, 32768.
  const uint64_t largest = uint64_t{32768} * quant.dc_mf + quant.dc_offset;
  // The order matters, as the shift is checked before anything is shifted by it, and `largest` is
  // 64 bits wide so that the comparison sees any overflow. With dc_mf 8192 and dc_offset 0, a
  // dc_shift of 17 gives 2048 and passes, while 12 gives 65536 and fails.
  prepared->dc_in_16_bits = quant.dc_mf <= 0xFFFF && quant.dc_shift >= 0 && quant.dc_shift <= 31 &&
                            largest <= UINT32_MAX && (largest >> quant.dc_shift) <= 32767 &&
                            (quant.dc_offset >> quant.dc_shift) == 0;
  // A dc_max outside 0..32767 becomes 32767, so the narrowing cast does not change the value.
  prepared->dc_cap = static_cast<int16_t>(quant.dc_max < 0 || quant.dc_max > 32767 ? 32767 : quant.dc_max);
  return true;
}

unsigned h264_chroma_residual_quant_ref(const uint8_t* const* source, ptrdiff_t source_stride,
                                        const uint8_t* const* prediction, ptrdiff_t prediction_stride,
                                        const h264_chroma_quant* quant, const h264_chroma_levels* out) {
  unsigned quantised = 0;
  for (int plane = 0; plane < 2; ++plane) {
    h264_chroma_levels_clear(*out, plane);
    int16_t (*blocks)[h264_block_values] = out->raster[plane];
    // The differences go straight into the raster level storage, the four blocks as one run. A SAD
    // equal to the threshold keeps the plane.
    if (h264_residual_diff_8x8_walk<block_diff>(source[plane], source_stride, prediction[plane], prediction_stride,
                                                blocks[0]) < quant->threshold) {
      // Cleared a second time because the walk has just left differences where levels belong.
      h264_chroma_levels_clear(*out, plane);
      continue;
    }
    quantised |= 1u << plane;
    int16_t dc[4];
    // Without packing, block b stays at index b, which the scan and the totals rely on. The DCs
    // move to `dc`, so the totals count AC levels only.
    h264_fwd_transform_quant_ref(blocks[0], quant->mf, dc, quant->offset, quant->shift, 4, h264_pack::no);
    for (int b = 0; b < 4; ++b) {
      int total = 0;
      for (int i = 0; i < h264_block_values; ++i) {
        out->scan[plane][b][i] = blocks[b][h264_zigzag_4x4[i]];
        total += blocks[b][i] != 0;
      }
      out->totals[plane][b] = static_cast<uint8_t>(total);
    }
    h264_chroma_dc_quant(dc, *quant, out->dc[plane]);
  }
  // A plane's bit tells that its SAD reached the threshold, not that a level survived: it can be
  // set with every total 0.
  return quantised;
}

uint32_t h264_luma_residual_quant_ref(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                      ptrdiff_t prediction_stride, const h264_luma_quant* quant,
                                      const h264_luma_levels* out) {
  uint32_t coded = 0;
  for (int b = 0; b < 16; ++b) {
    int16_t* block = out->raster[b];
    // The comparison is strict, so a block whose SAD equals the threshold is dropped, unlike a
    // chroma plane. The differences already sit in the raster storage by then, and the loop below
    // zeroes them for a dropped block.
    const bool kept = block_diff(h264_block_origin(source, source_stride, 16, b), source_stride,
                                 h264_block_origin(prediction, prediction_stride, 16, b), prediction_stride,
                                 block) > quant->threshold;
    if (kept)
      h264_fwd_transform_quant_ref(block, quant->mf, nullptr, quant->offset, quant->shift, 1, h264_pack::no);
    int total = 0;
    for (int i = 0; i < h264_block_values; ++i) {
      if (!kept) block[i] = 0;
      total += block[i] != 0;
    }
    // Runs after the counting loop, which may still be zeroing the block.
    for (int i = 0; i < h264_block_values; ++i) out->scan[b][i] = block[h264_zigzag_4x4[i]];
    out->totals[b] = static_cast<uint8_t>(total);
    coded |= uint32_t{total != 0} << b;
  }
  return coded;
}

int h264_code_4x4_ref(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                      const h264_block_quant* quant, int16_t* scan, uint8_t* destination,
                      ptrdiff_t destination_stride) {
  int16_t levels[1][h264_block_values];
  block_diff(source, source_stride, prediction, 4, levels[0]);
  h264_fwd_transform_quant_ref(levels[0], quant->mf, nullptr, quant->offset, quant->shift, 1, h264_pack::no);
  int total = 0;
  for (int i = 0; i < h264_block_values; ++i) {
    scan[i] = levels[0][h264_zigzag_4x4[i]];
    total += levels[0][i] != 0;
  }
  // Works from the raster levels, not from the scan. The one block's coded bit is bit 0, so the
  // comparison's result serves directly as the mask.
  h264_reconstruct_ref<4>(levels, total != 0, nullptr, quant->scale, quant->dequant_shift, prediction, 4, destination,
                          destination_stride);
  return total;
}

uint32_t h264_intra16_quant_ref(const uint8_t* source, ptrdiff_t source_stride, const uint8_t* prediction,
                                ptrdiff_t prediction_stride, const h264_block_quant* quant, int16_t* dc,
                                const h264_luma_levels* out) {
  int16_t (*blocks)[h264_block_values] = out->raster;
  uint32_t kept_bits = 0;
  // A SAD is never negative, so the threshold of -1 keeps every block and block b lands at index
  // b. The kept bits carry nothing here and are not read.
  h264_residual_diff_16x16_walk<block_diff>(source, source_stride, prediction, prediction_stride, blocks[0], -1,
                                            &kept_bits);
  h264_fwd_transform_quant_ref(blocks[0], quant->mf, dc, quant->offset, quant->shift, 16, h264_pack::no);
  uint32_t coded = 0;
  for (int b = 0; b < 16; ++b) {
    int total = 0;
    for (int i = 0; i < h264_block_values; ++i) {
      out->scan[b][i] = blocks[b][h264_zigzag_4x4[i]];
      total += blocks[b][i] != 0;
    }
    out->totals[b] = static_cast<uint8_t>(total);
    // The DCs have left the blocks, so this bit speaks for the AC levels alone; a block with only
    // a DC leaves it 0.
    coded |= uint32_t{total != 0} << b;
  }
  return coded;
}

template <int N>
void h264_add_residual_ref(const uint8_t* prediction, ptrdiff_t prediction_stride, const int16_t* residual,
                           uint8_t* destination, ptrdiff_t destination_stride) {
  for (int b = 0; b < (N / 4) * (N / 4); ++b) {
    const uint8_t* p = h264_block_origin(prediction, prediction_stride, N, b);
    uint8_t* d = h264_block_origin(destination, destination_stride, N, b);
    const int16_t* r = residual + b * h264_block_values;
    // Adding 32 before the arithmetic shift rounds to nearest, halves upwards: 96 gives 2, -32
    // gives 0 and -33 gives -1. The clip follows the addition, so 250 + 10 ends at 255.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        d[y * destination_stride + x] = clip1(p[y * prediction_stride + x] + ((r[4 * y + x] + 32) >> 6));
  }
}

template <int N>
void h264_reconstruct_ref(const int16_t (*levels)[16], uint32_t coded, const int16_t* dc, const int16_t* scale,
                          int shift, const uint8_t* prediction, ptrdiff_t prediction_stride, uint8_t* destination,
                          ptrdiff_t destination_stride) {
  // The walk handles the blocks, the coded bits and the replaced DCs; this body only supplies the
  // scalar dequantiser, inverse transform and addition as its steps.
  h264_reconstruct_walk<N, h264_dequant_ref, h264_itrans_4x4_ref, h264_add_residual_ref<N>>(
      levels, coded, dc, scale, shift, prediction, prediction_stride, destination, destination_stride);
}

template <int N>
void h264_block_copy_ref(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination,
                         ptrdiff_t destination_stride) {
  // Only N bytes of each destination row are written, and a row must not be copied onto a later
  // part of itself.
  for (int y = 0; y < N; ++y) std::copy(source + y * source_stride, source + y * source_stride + N,
                                        destination + y * destination_stride);
}

namespace {

// The reference bodies come first so that a slot the x86 init leaves alone still holds a callable
// kernel.
void init_common(h264_transform_common* table, uint32_t cpu_flags) {
  table->itrans_4x4 = &h264_itrans_4x4_ref;
  table->itrans_dc = &h264_itrans_dc_ref;
  table->hadamard_4x4 = &h264_hadamard_4x4_ref;
  table->add_residual_4x4 = &h264_add_residual_ref<4>;
  table->add_residual_8x8 = &h264_add_residual_ref<8>;
  table->add_residual_16x16 = &h264_add_residual_ref<16>;
#if defined(__x86_64__)
  h264_transform_init_x86(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

}  // namespace

void h264_transform_init(h264_enc_transform_table* table, uint32_t cpu_flags) {
  init_common(&table->common, cpu_flags);
  table->dequant = &h264_dequant_ref;
  table->fwd_transform_quant = &h264_fwd_transform_quant_ref;
  table->residual_diff_4x4 = &h264_residual_diff_4x4_walk<block_diff>;
  table->residual_diff_8x8 = &h264_residual_diff_8x8_walk<block_diff>;
  table->residual_diff_16x16 = &h264_residual_diff_16x16_walk<block_diff>;
  table->chroma_residual_quant = &h264_chroma_residual_quant_ref;
  table->luma_residual_quant = &h264_luma_residual_quant_ref;
  table->reconstruct_8x8 = &h264_reconstruct_ref<8>;
  table->reconstruct_16x16 = &h264_reconstruct_ref<16>;
  table->code_4x4 = &h264_code_4x4_ref;
  table->intra16_quant = &h264_intra16_quant_ref;
#if defined(__x86_64__)
  // Has to follow the assignments above, which would otherwise overwrite the SIMD bodies. The
  // shared slots were already offered to the x86 init inside init_common.
  h264_transform_init_x86(table, cpu_flags);
#endif
}

void h264_transform_init(h264_dec_transform_table* table, uint32_t cpu_flags) {
  init_common(&table->common, cpu_flags);
  // Copies are plain row moves: the library's own copy is as fast as a SIMD body would be.
  table->block_copy_4x4 = &h264_block_copy_ref<4>;
  table->block_copy_8x8 = &h264_block_copy_ref<8>;
  table->block_copy_16x16 = &h264_block_copy_ref<16>;
}
