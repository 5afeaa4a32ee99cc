// video/h264/h264_sad.h: the motion search's sub-sample SAD kernels. A sub-sample value is
// approximated from the four whole samples around it by rounding-up byte averages (cheaper
// than the 6-tap filter; the exact prediction is built once per partition elsewhere).
// Threads: the tables are filled once by h264_sad_init and are read-only afterwards; the
// kernels have no state, so any thread may call them on its own buffers.
#pragma once
#include <cstddef>
#include <cstdint>

// SAD of a block `width` columns by `height` rows between the reference at a quarter-sample
// position (the kernel's slot) and the source. `reference` points at the whole sample A at or
// above-left of the position. The 8-column kernels take any width that is a multiple of 8,
// the 16-column kernels any multiple of 16. Reads columns 0..width and rows 0..height of the
// reference (only 0..width-1 / 0..height-1 along an axis whose fraction is 0).
using h264_sad_fn = int(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                        ptrdiff_t source_stride, int width, int height);
// The four 8x8 SADs of a 16x16 block, in raster order of the 8x8 blocks. An 8x8 SAD is at
// most 64 * 255, so 16 bits hold each, and the four come back in one register: the search
// builds its candidate from them without a trip through memory.
struct h264_sad_quad {
  int16_t sad[4];
};
// The four 8x8 SADs of a 16x16 block at one quarter-sample position (the kernel's slot): the
// search keeps all four per candidate. Reads columns 0..16 and rows 0..16 of the reference
// (only 0..15 along an axis whose fraction is 0).
using h264_sad_quad_fn = h264_sad_quad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                                       ptrdiff_t source_stride);
// The whole-sample four 8x8 SADs (quad8x8[0]) of one source block at four reference
// positions, in the order of `references`: the whole-sample search measures the four entries of
// a cross step in one pass, each source row read once for all four. Reads columns 0..15 and
// rows 0..15 at each position.
using h264_sad_quads_fn = void(const uint8_t* const references[4], ptrdiff_t reference_stride,
                               const uint8_t* source, ptrdiff_t source_stride, h264_sad_quad sads[4]);
// The SADs of the four positions `step` quarter samples (1 or 2) left of, right of, above and
// below a whole-sample position, in that order: the first pass of the quarter-sample
// refinement tries all four, and one walk over the rows serves them together. `reference`
// points at the whole sample of the position; `width` is a multiple of 8. Each SAD equals
// the slot kernel's at that position. Reads columns -1..width and rows -1..height.
using h264_sad_cross_fn = void(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                               ptrdiff_t source_stride, int width, int height, int sads[4]);
// The SADs of the four positions one quarter sample left of, right of, above and below a
// position (the kernel's slot), in that order, for a 16x16 block: the refinement's passes
// after the first measure the new neighbours of a fractional position so. `reference` points
// at the whole sample A at or above-left of the position. Each SAD equals the slot kernel's at
// that position. Reads columns -1..17 and rows -1..17 at most (only what the four positions
// read).
using h264_sad_around_fn = void(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                                ptrdiff_t source_stride, int sads[4]);
// Plain SAD of two 16x16 blocks.
using h264_sad16x16_fn = int(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride);
constexpr int h264_subpel_positions = 16;  // slot = (y & 3) * 4 + (x & 3)

// The encoder's sub-sample SAD kernels, one table for the family.
struct h264_enc_sad_kernels {
  // 8-column kernels, every position. (The interpolation kernels the encoder pairs with them
  // by the same slot are h264_qpel_table's, in the motion-compensation family.)
  h264_sad_fn* h264enc_subpel_table[h264_subpel_positions];
  // 16-column kernels: the whole position and the three horizontal and three vertical quarter
  // positions have their own; the other slots hold the 8-column kernel of the same position,
  // which handles 16-wide blocks too, so no slot is ever empty.
  h264_sad_fn* h264enc_sad_table[h264_subpel_positions];
  h264_sad_quad_fn* quad8x8[h264_subpel_positions];  // every position
  // The whole position's four 8x8 SADs (quad8x8[0]) for a source whose address and stride
  // are multiples of 16: the SIMD bodies read the source rows without loading them first. The
  // reference body where no level has one.
  h264_sad_quad_fn* whole_quad8x8_aligned;
  h264_sad_quads_fn* whole_quads8x8;  // quad8x8[0] at four positions, any source
  h264_sad16x16_fn* sad16x16;  // no caller in the codec; kept for completeness
  h264_sad_cross_fn* cross[2];  // by step - 1
  h264_sad_around_fn* around[h264_subpel_positions];  // every position
};

// Where a neighbour of a position at quarter fractions (XFrac, YFrac) lies, one quarter sample
// away in direction (dx, dy): its own fractions and the whole-sample offset of its A from the
// position's A.
struct h264_subpel_neighbour {
  int x_frac, y_frac, x_offset, y_offset;
};
constexpr h264_subpel_neighbour h264_subpel_neighbour_of(int x_frac, int y_frac, int dx, int dy) {
  const int x = x_frac + dx, y = y_frac + dy;
  return {x & 3, y & 3, x >> 2, y >> 2};
}
// The four directions of h264_sad_around_fn: left, right, above, below.
constexpr int h264_sad_around_dx[4] = {-1, 1, 0, 0};
constexpr int h264_sad_around_dy[4] = {0, 0, -1, 1};

// Slots that have a 16-column kernel of their own.
constexpr bool h264_sad_has_subpel16(int slot) {
  return slot == 0 || slot == 1 || slot == 2 || slot == 3 || slot == 4 || slot == 8 || slot == 12;
}

// Reference bodies: one template for every position and width.
template <int XFrac, int YFrac>
int h264_subpel_sad_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                        ptrdiff_t source_stride, int width, int height);
template <int XFrac, int YFrac>
h264_sad_quad h264_subpel_sad_quad_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                                       ptrdiff_t source_stride);
void h264_whole_sad_quads_ref(const uint8_t* const references[4], ptrdiff_t reference_stride, const uint8_t* source,
                              ptrdiff_t source_stride, h264_sad_quad sads[4]);
template <int Step>
void h264_sad_cross_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                        ptrdiff_t source_stride, int width, int height, int sads[4]);
template <int XFrac, int YFrac>
void h264_sad_around_ref(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                         ptrdiff_t source_stride, int sads[4]);
template <int W, int H>
int h264_sad_ref(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride);

// Fills every slot with the reference body, then replaces slots by SIMD bodies for each
// level that `cpu_flags` (platform/cpu.h) holds.
void h264_sad_init(h264_enc_sad_kernels* table, uint32_t cpu_flags);

// The dispatchers below are inline: the search calls them for every position it measures.

// SAD between the source block and the reference at the quarter-sample offset (x, y) from
// `reference`: whole samples by the arithmetic shift of x and y by 2, the kernel by the low
// two bits of each; the 16-column table serves blocks 16 wide.
inline int h264_enc_subpel_sad(const h264_enc_sad_kernels* table, const uint8_t* reference,
                               ptrdiff_t reference_stride, int x, int y, const uint8_t* source,
                               ptrdiff_t source_stride, int width, int height) {
  const uint8_t* at = reference + (y >> 2) * reference_stride + (x >> 2);
  const int slot = (y & 3) * 4 + (x & 3);
  h264_sad_fn* kernel = width % 16 == 0 ? table->h264enc_sad_table[slot] : table->h264enc_subpel_table[slot];
  return kernel(at, reference_stride, source, source_stride, width, height);
}
// The four 8x8 SADs of the 16x16 source block against the reference at the quarter-sample
// offset (x, y), split as h264_enc_subpel_sad splits it; each equals h264_enc_subpel_sad of
// that 8x8 block.
inline void h264_enc_subpel_sad_quad(const h264_enc_sad_kernels* table, const uint8_t* reference,
                                     ptrdiff_t reference_stride, int x, int y, const uint8_t* source,
                                     ptrdiff_t source_stride, int sads[4]) {
  const uint8_t* at = reference + (y >> 2) * reference_stride + (x >> 2);
  const h264_sad_quad quad = table->quad8x8[(y & 3) * 4 + (x & 3)](at, reference_stride, source, source_stride);
  for (int k = 0; k < 4; ++k) sads[k] = quad.sad[k];
}
// The whole-sample four-8x8 kernel for one source block: the body for an aligned source when
// the block's address and stride allow it.
inline h264_sad_quad_fn* h264_enc_whole_quad_kernel(const h264_enc_sad_kernels* table, const uint8_t* source,
                                                    ptrdiff_t source_stride) {
  const bool aligned = ((reinterpret_cast<uintptr_t>(source) | static_cast<uintptr_t>(source_stride)) & 15) == 0;
  return aligned ? table->whole_quad8x8_aligned : table->quad8x8[0];
}
// The four SADs of h264_sad_around_fn around the offset (x, y) (quarter samples) from
// `reference`, for a 16x16 block.
inline void h264_enc_subpel_sad_around(const h264_enc_sad_kernels* table, const uint8_t* reference,
                                       ptrdiff_t reference_stride, int x, int y, const uint8_t* source,
                                       ptrdiff_t source_stride, int sads[4]) {
  const uint8_t* at = reference + (y >> 2) * reference_stride + (x >> 2);
  table->around[(y & 3) * 4 + (x & 3)](at, reference_stride, source, source_stride, sads);
}
// The four SADs of h264_sad_cross_fn around the whole-sample offset (x, y) (quarter samples,
// both multiples of 4) from `reference`, `step` 1 or 2.
inline void h264_enc_subpel_sad_cross(const h264_enc_sad_kernels* table, const uint8_t* reference,
                                      ptrdiff_t reference_stride, int x, int y, int step, const uint8_t* source,
                                      ptrdiff_t source_stride, int width, int height, int sads[4]) {
  const uint8_t* at = reference + (y >> 2) * reference_stride + (x >> 2);
  table->cross[step - 1](at, reference_stride, source, source_stride, width, height, sads);
}
