// video/codec/h263_core.h: the macroblock arithmetic that the H.263 decoder and encoder share:
// the Chen-Wang integer inverse DCT with its input clip, the Loeffler-Ligtenberg-Moschytz
// integer forward DCT, quantisation and dequantisation (ITU-T H.263 clause 6.2.1), the
// half-pel interpolation kernels by rounding type (clause 6.1.2) and the median prediction of
// motion vectors (clause 6.1.1).
// Coefficient blocks are 64 int16_t values in raster order; a run of blocks is contiguous.
// Threads: a kernel table is filled by its init and read-only afterwards; each codec instance
// owns its table and its rounding type, so two codecs never switch each other's kernels. The
// kernels have no state: any thread may call them on its own buffers.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int h263_block_values = 64;
constexpr int h263_idct_input_min = -2048;
constexpr int h263_idct_input_max = 2047;
constexpr int h263_level_limit = 127;
constexpr uint16_t h263_level_sign = 0x8000;  // quantised levels are sign-magnitude

// In-place transforms of `count` consecutive blocks. The inverse first limits every
// coefficient to -2048..2047 and gives -256..255.
using h263_block_transform_fn = void(int16_t* blocks, int count);
// Half-pel interpolation of a width x height area (rounding type r, 0 or 1):
// copy p1; horizontal (p1 + p2 + 1 - r) >> 1; vertical (p1 + p3 + 1 - r) >> 1;
// diagonal (p1 + p2 + p3 + p4 + 2 - r) >> 2.
using h263_mc_fn = void(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination,
                        ptrdiff_t destination_stride, int rounding_type);

enum h263_mc_kind { h263_mc_copy = 0, h263_mc_horizontal = 1, h263_mc_vertical = 2, h263_mc_diagonal = 3 };

// Quantisation of blocks in place (h263_quantise_blocks below).
using h263_quantise_fn = uint32_t(int16_t* blocks, int qp, int limit, int offset, int count);

struct h263_core_table {
  h263_block_transform_fn* idct;
  h263_block_transform_fn* fdct;
  h263_quantise_fn* quantise;
  h263_mc_fn* mc16[4];  // 16x16 luma, indexed by h263_mc_kind
  h263_mc_fn* mc8[4];   // 8x8 chroma
};

// Fills every slot with the plain reference, then replaces slots with SIMD bodies for the
// flags given (platform/cpu.h); SIMD bodies give identical bytes.
void h263_core_init(h263_core_table* table, uint32_t cpu_flags);

// The plain inverse DCT's output clip: a table over -512..511 giving -256..255, filled on
// first use; returns the entry of 0.
const int16_t* h263_idct_clip_table_init();

// The plain references.
void h263_idct_ref(int16_t* blocks, int count);
void h263_fdct_ref(int16_t* blocks, int count);
template <int W, int H>
void h263_mc_ref(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination, ptrdiff_t destination_stride,
                 int rounding_type, int kind);

// Luma kernel index of a packed half-pel vector component pair: (hx odd) + 2 (hy odd).
int h263_luma_mc_kind(int hx, int hy);
// Chroma: the luma vector halved with quarter positions moved to the half position
// (H.263 Table 1); writes the integer chroma offset in whole pixels.
int h263_chroma_mc_kind(int hx, int hy, int* chroma_dx, int* chroma_dy);

// Quantisation of `count` blocks in place (clause 6.2.1 inverse, encoder side): reciprocal
// 32767 for QP 0..1, floor(32768 / QP) otherwise; v = |c| + offset (offset 0 intra,
// -(QP >> 1) inter); level = clamp((v * reciprocal) >> 16, 0, limit), stored sign-magnitude.
// A block stays coded when its level sum is > 1 at QP 1, > 0 otherwise; coded blocks are
// compacted to the front. Returns one bit per block, the first block in the highest bit.
uint32_t h263_quantise_blocks(int16_t* blocks, int qp, int limit, int offset, int count);
// Dequantisation of sign-magnitude levels in place: |REC| = QP (2 |L| + 1) - (QP even), zero
// stays zero (clause 6.2.1).
void h263_dequantise_levels(int16_t* blocks, int qp, int count);
// INTRADC level of an intra DC coefficient: (DC + 4) >> 3 when DC > 3, else 1, at most 254.
int h263_intradc_level(int dc);

// Motion-vector prediction. A candidate's flag word: intra or not coded (0x0002, 0x0001),
// outside the picture on the left or above (0x8000), to the right of the picture (0x4000);
// a candidate of another group of blocks gets 0x2000 from the caller's group counts.
constexpr uint32_t h263_mv_flag_not_coded = 0x0001;
constexpr uint32_t h263_mv_flag_intra = 0x0002;
constexpr uint32_t h263_mv_flag_other_group = 0x2000;
constexpr uint32_t h263_mv_flag_right_border = 0x4000;
constexpr uint32_t h263_mv_flag_outside = 0x8000;

struct h263_mv {
  int x;  // half-pels
  int y;
};
struct h263_mv_candidate {
  h263_mv mv;
  uint32_t flags;
};
// The median predictor of left, above and above-right (clause 6.1.1).
h263_mv h263_mv_predict(h263_mv_candidate left, h263_mv_candidate above, h263_mv_candidate above_right);
// Encoder: a vector's difference in the 6-bit wrapped form 0..63 per component (without UMV).
h263_mv h263_mvd_from_prediction(h263_mv mv, h263_mv prediction);
// Decoder: the vector from a decoded difference (6-bit form, 32..63 meaning -32..-1), wrapped
// into -32..31 per component (without UMV).
h263_mv h263_mv_add_prediction(h263_mv mvd, h263_mv prediction);

// A reference picture with its 16-pixel replicated border on every side: the plane bases point
// at the border's top-left corner and the sizes include the border (16-aligned picture + 32).
struct h263_reference {
  const uint8_t* y;
  const uint8_t* cb;
  const uint8_t* cr;
  ptrdiff_t y_stride;
  ptrdiff_t chroma_stride;
  int width;
  int height;
};
// Where a macroblock's prediction is read for a vector: whole-sample positions in the padded
// planes and the kernel of each.
struct h263_fetch {
  int luma_x;
  int luma_y;
  int chroma_x;
  int chroma_y;
  int luma_kind;
  int chroma_kind;
};
// The macroblock at (X, Y) of the padded reference (picture position + 16) with the half-pel
// vector (hx, hy). Positions are limited so that every sample the kernels read, the half-pel
// neighbour included, lies in the padded reference: any vector, a corrupt one too, is safe.
// The border is replicated, so the limit changes no predicted value.
h263_fetch h263_fetch_position(int width, int height, int x, int y, int hx, int hy);
// The motion-compensation kernels in four groups of eight (16-wide copy, horizontal,
// vertical, diagonal, then the 8-wide ones): rounding type 1 plain, 0 plain, 1 SIMD, 0 SIMD.
// Each codec instance holds one and, for every picture, installs the group of the picture's
// rounding type into its own active table; all motion compensation goes through that table.
struct h263_mc_kernel_table {
  h263_mc_fn* groups[4][8];
};
void h263_mc_kernel_table_init(h263_mc_kernel_table* table, uint32_t cpu_flags);
// The active group of one codec instance with its rounding type.
struct h263_mc_table {
  h263_mc_fn* kernels[8];
  int rounding_type;
};
void h263_set_rounding_type(h263_mc_table* active, const h263_mc_kernel_table* groups, int rounding_type,
                            bool simd);
// Forms the 16x16 luma and two 8x8 chroma predictions (strides 16 and 8) with the active
// kernels and their rounding type.
void h263_predict_mb(const h263_mc_table* active, const h263_reference* reference, int x, int y, int hx, int hy,
                     uint8_t* luma, uint8_t* cb, uint8_t* cr);

// Intra blocks: dequantises the AC levels, then sets each block's first coefficient to
// 8 x its INTRADC level (the 8-bit value of clause 5.4.1, 255 standing for 128).
void h263_dequantise_intra_blocks(int16_t* blocks, const uint8_t* intradc, int qp, int count);
// Applies a 2-bit DQUANT code (clause 5.3.6: 0 -> -1, 1 -> -2, 2 -> +1, 3 -> +2) to *qp. A
// quantiser leaving 1..31 is a macroblock error: false, *qp unchanged.
[[nodiscard]] bool h263_apply_dquant(int* qp, unsigned dquant_code);

// Block writes into a picture plane, every value limited to 0..255.
// destination = residual (an intra block's reconstructed samples).
void h263_store_block(uint8_t* destination, ptrdiff_t stride, const int16_t* values);
// destination = prediction + residual, where the prediction is 8 rows of 8 at its own stride.
void h263_add_residual_block(const uint8_t* prediction, ptrdiff_t prediction_stride, const int16_t* residual,
                             uint8_t* destination, ptrdiff_t stride);

struct surface;
// Replicates a padded picture's edge samples (picture at (16, 16), `width` x `height`) into its
// 16-pixel border and the part of the last macroblocks beyond the picture, so that predictions
// near the edge read edge samples. Decoder and encoder both run it on every new reference, so
// their references agree.
void h263_extend_edges(surface* picture, int width, int height);
