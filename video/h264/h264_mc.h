// video/h264/h264_mc.h: motion-compensated prediction: luma at quarter-sample positions
// (ITU-T H.264 8.4.2.2.1, the 6-tap filter) and chroma at eighth-sample positions (8.4.2.2.2).
// Kernels read only the standard's footprint around a block: columns -2 .. width + 2 and rows
// -2 .. height + 2 for luma, one column and row beyond the block for chroma; callers keep
// borders around their reference pictures and bound their vectors. Intermediate values live
// on the kernels' own stacks, so the kernels are re-entrant.
// Threads: tables are filled once by h264_mc_init and are read-only afterwards; any thread
// may call the kernels on its own buffers.
#pragma once
#include <cstddef>
#include <cstdint>

// Motion vector word of the encoder and of the chroma kernels: x in the high and y in the low
// 16 bits, both signed, in quarter luma samples (eighth chroma samples).
struct mv_word_xy {
  uint32_t word;
  static constexpr mv_word_xy make(int x, int y) {
    return {static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16 | static_cast<uint16_t>(y)};
  }
  constexpr int x() const { return static_cast<int16_t>(word >> 16); }
  constexpr int y() const { return static_cast<int16_t>(word & 0xFFFF); }
};

// The decoder's stored vector: x in bits 0-15 (signed), y in bits 16-27 (signed 12-bit); bits
// 28-31 hold a field of the decoder's own that the kernels ignore. No conversion to or from
// mv_word_xy exists: the two layouts meet only through x() and y().
struct mv_word_native {
  uint32_t word;
  static constexpr mv_word_native make(int x, int y, unsigned extra) {
    return {static_cast<uint32_t>(static_cast<uint16_t>(x)) | (static_cast<uint32_t>(y) & 0xFFF) << 16 |
            (extra & 0xF) << 28};
  }
  constexpr int x() const { return static_cast<int16_t>(word & 0xFFFF); }
  constexpr int y() const { return static_cast<int32_t>(word << 4) >> 20; }
  constexpr unsigned extra() const { return word >> 28; }
};

// Luma block kernel, the one signature of the block kernel family: src is the whole sample G
// at the block's top-left prediction sample; x_frac and y_frac (0..3) are the position within
// the kernel's slot (a kernel that serves several positions reads them; the slot already fixes
// them).
using h264_interp_block = void(const uint8_t* src, ptrdiff_t src_stride, int x_frac, int y_frac, uint8_t* dst,
                               ptrdiff_t dst_stride, int width, int height);
// Chroma block kernel: the bilinear eighth-sample weights of (x_frac, y_frac), 0..7 each.
using h264_chroma_block_fn = void(const uint8_t* src, ptrdiff_t src_stride, int x_frac, int y_frac, uint8_t* dst,
                                  ptrdiff_t dst_stride, int height);

constexpr int h264_qpel_positions = 16;  // slot = y_frac * 4 + x_frac
// Block widths by class: 4, 8, 16. The encoder serves 8 and 16, the decoder all three.
constexpr int h264_mc_width_classes = 3;
constexpr int h264_mc_width_class(int width) { return width == 4 ? 0 : width == 8 ? 1 : 2; }

struct h264_qpel_table {
  h264_interp_block* kernel[h264_mc_width_classes][h264_qpel_positions];
};

// Chroma block widths by class: 2, 4, 8.
constexpr int h264_chroma_width_classes = 3;
constexpr int h264_chroma_width_class(int width) { return width == 2 ? 0 : width == 4 ? 1 : 2; }

struct h264_mc_table {
  h264_qpel_table qpel;
  h264_chroma_block_fn* chroma[h264_chroma_width_classes];
};

// Reference bodies.
template <int XFrac, int YFrac>
void h264_qpel_ref(const uint8_t* src, ptrdiff_t src_stride, int x_frac, int y_frac, uint8_t* dst,
                   ptrdiff_t dst_stride, int width, int height);
template <int W>
void h264_chroma_block_ref(const uint8_t* src, ptrdiff_t src_stride, int x_frac, int y_frac, uint8_t* dst,
                           ptrdiff_t dst_stride, int height);

// Reference bodies in every slot, then SIMD bodies for each level `cpu_flags` holds.
void h264_mc_init(h264_mc_table* table, uint32_t cpu_flags);

// Luma prediction of a width x height block (width 4, 8 or 16) at quarter-sample vector
// (mv_x, mv_y) from `ref`, the block's own position in the reference picture. Inline: the
// encoder predicts nearly every macroblock through it, and the kernel is all the work.
inline void h264_interp_mv(const h264_mc_table* table, const uint8_t* ref, ptrdiff_t ref_stride, int mv_x,
                           int mv_y, uint8_t* dst, ptrdiff_t dst_stride, int width, int height) {
  const uint8_t* src = ref + (mv_y >> 2) * ref_stride + (mv_x >> 2);
  const int x_frac = mv_x & 3, y_frac = mv_y & 3;
  table->qpel.kernel[h264_mc_width_class(width)][y_frac * 4 + x_frac](src, ref_stride, x_frac, y_frac, dst,
                                                                      dst_stride, width, height);
}
void h264_interp_mv_4x4(const h264_mc_table* table, const uint8_t* ref, ptrdiff_t ref_stride, int mv_x, int mv_y,
                        uint8_t* dst, ptrdiff_t dst_stride);

// Chroma of both planes. The pointers are at the chroma block's position.
struct h264_chroma_planes {
  const uint8_t* ref_cb;
  const uint8_t* ref_cr;
  ptrdiff_t ref_stride;
  uint8_t* dst_cb;
  uint8_t* dst_cr;
  ptrdiff_t dst_stride;
};
// Copies the 8x8 block of each plane.
void h264_chroma_mc_copy(const h264_mc_table* table, const h264_chroma_planes& planes);
// One vector for the whole 8x8 block (a 16x16 luma partition).
void h264_chroma_mc_8x8(const h264_mc_table* table, const h264_chroma_planes& planes, mv_word_xy vector);
// Four vectors, one per 4x4 chroma block in raster order (8x8 luma partitions).
void h264_chroma_mc_4x4(const h264_mc_table* table, const h264_chroma_planes& planes, const mv_word_xy* vectors);
// Decoder: one vector per 2x2 chroma block (4x4 luma partitions); four words per pair of
// chroma rows, consecutive pairs `pitch` words apart.
void h264_chroma_mc_2x2(const h264_mc_table* table, const h264_chroma_planes& planes, const mv_word_native* vectors,
                        int pitch);
