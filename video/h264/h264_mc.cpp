/*
 * Predicts luma and chroma blocks from reference samples at fractional offsets, in scalar code.
 * h264_mc_init has to run before the chroma functions that take kernels from the table: it fills
 * the slots with the scalar bodies, then on x86-64 passes the table and CPU flags on. Luma fixes
 * its quarter position at compile time, one kernel per slot, while chroma receives its
 * eighth-sample fraction at run time. Reference samples around a block must be readable as far as
 * the filters reach, up to two before and three after for luma.
 */
#include "video/h264/h264_mc.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "video/h264/h264_mc_internal.h"

namespace {

int clip1(int value) { return std::clamp(value, 0, 255); }
int average(int a, int b) { return (a + b + 1) >> 1; }

// The unrounded 6-tap sum (1, -5, 20, 20, -5, 1) around the half position after p[0].
template <typename T>
int tap6(const T* p, ptrdiff_t step) {
  // The weights add up to 32, so a single pass is normalised by (sum + 16) >> 5: a flat area of
  // 100 gives 3200, then 100 again. Negative taps can push the result below 0 or above 255, hence
  // the clip in the callers.
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// A non-owning view of the reference; x and y may lie outside the block, as the filters and the
// next-row and next-column neighbours require.
struct luma_samples {
  const uint8_t* src;
  ptrdiff_t stride;
  int g(int x, int y) const { return src[y * stride + x]; }
  int b1(int x, int y) const { return tap6(src + y * stride + x, 1); }
  int b(int x, int y) const { return clip1((b1(x, y) + 16) >> 5); }
  int h(int x, int y) const { return clip1((tap6(src + y * stride + x, stride) + 16) >> 5); }
  int j(int x, int y) const {
    int rows[6];
    for (int k = 0; k < 6; ++k) rows[k] = b1(x, y + k - 2);
    // Filtering the six unrounded row sums vertically gains 32 * 32 = 1024, so rounding happens
    // once, with 512 and a shift of 10. Using b() for the rows would round and clip too early and
    // change the result. Passing rows + 2 puts taps -2 to 3 on rows[0] to rows[5].
    return clip1((tap6(rows + 2, 1) + 512) >> 10);
  }
};

// The sample at quarter offset (XFrac, YFrac) from G(x, y), by the standard's pairs of
// neighbours (s is b of the next row, m is h of the next column).
template <int XFrac, int YFrac>
int qpel_sample(const luma_samples& s, int x, int y) {
  constexpr int slot = YFrac * 4 + XFrac;
  if constexpr (slot == 0) return s.g(x, y);
  if constexpr (slot == 1) return average(s.g(x, y), s.b(x, y));
  if constexpr (slot == 2) return s.b(x, y);
  if constexpr (slot == 3) return average(s.b(x, y), s.g(x + 1, y));
  if constexpr (slot == 4) return average(s.g(x, y), s.h(x, y));
  if constexpr (slot == 8) return s.h(x, y);
  if constexpr (slot == 12) return average(s.h(x, y), s.g(x, y + 1));
  // The four diagonal positions average the nearest horizontal and vertical half samples and need
  // no j.
  if constexpr (slot == 5) return average(s.b(x, y), s.h(x, y));
  if constexpr (slot == 7) return average(s.b(x, y), s.h(x + 1, y));
  if constexpr (slot == 13) return average(s.h(x, y), s.b(x, y + 1));
  if constexpr (slot == 15) return average(s.h(x + 1, y), s.b(x, y + 1));
  if constexpr (slot == 6) return average(s.b(x, y), s.j(x, y));
  if constexpr (slot == 10) return s.j(x, y);
  if constexpr (slot == 14) return average(s.b(x, y + 1), s.j(x, y));
  if constexpr (slot == 9) return average(s.h(x, y), s.j(x, y));
  return average(s.h(x + 1, y), s.j(x, y));  // slot 11
}

// Inverts the slot formula of qpel_sample: slot 7 becomes XFrac 3, YFrac 1.
template <size_t... Slots>
void fill_reference(h264_interp_block** slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = &h264_qpel_ref<Slots % 4, Slots / 4>), ...);
}

}  // namespace

template <int XFrac, int YFrac>
void h264_qpel_ref(const uint8_t* src, ptrdiff_t src_stride, int, int, uint8_t* dst, ptrdiff_t dst_stride,
                   int width, int height) {
  const luma_samples samples{src, src_stride};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      dst[y * dst_stride + x] = static_cast<uint8_t>(qpel_sample<XFrac, YFrac>(samples, x, y));
}

template <int W>
void h264_chroma_block_ref(const uint8_t* src, ptrdiff_t src_stride, int x_frac, int y_frac, uint8_t* dst,
                           ptrdiff_t dst_stride, int height) {
  // The four weights total 64 for fractions 0 to 7, so the result needs no clip. Fractions (2, 4)
  // give 24, 8, 24 and 8.
  const int w00 = (8 - x_frac) * (8 - y_frac), w10 = x_frac * (8 - y_frac);
  const int w01 = (8 - x_frac) * y_frac, w11 = x_frac * y_frac;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < W; ++x) {
      // When just one fraction is zero, the zero-weighted neighbours are still read, so one extra
      // column and row must be readable.
      const uint8_t* s = src + y * src_stride + x;
      // A whole-sample position is a copy and reads nothing beyond the block.
      dst[y * dst_stride + x] =
          x_frac == 0 && y_frac == 0
              ? s[0]
              : static_cast<uint8_t>(
                    (w00 * s[0] + w10 * s[1] + w01 * s[src_stride] + w11 * s[src_stride + 1] + 32) >> 6);
    }
}

void h264_mc_init(h264_mc_table* table, uint32_t cpu_flags) {
  // Every row gets the same bodies, because h264_qpel_ref takes width and height at run time.
  for (auto& row : table->qpel.kernel) fill_reference(row, std::make_index_sequence<h264_qpel_positions>());
  table->chroma[0] = &h264_chroma_block_ref<2>;
  table->chroma[1] = &h264_chroma_block_ref<4>;
  table->chroma[2] = &h264_chroma_block_ref<8>;
#if defined(__x86_64__)
  // Comes last, since a later reference fill would overwrite any slot set here.
  h264_mc_init_x86(table, cpu_flags);
#else
  (void)cpu_flags;
#endif
}

void h264_interp_mv_4x4(const h264_mc_table* table, const uint8_t* ref, ptrdiff_t ref_stride, int mv_x, int mv_y,
                        uint8_t* dst, ptrdiff_t dst_stride) {
  h264_interp_mv(table, ref, ref_stride, mv_x, mv_y, dst, dst_stride, 4, 4);
}

namespace {

// One chroma block of both planes at offset (x, y) within the 8x8 block, by vector (vx, vy)
// in eighth samples.
void chroma_block(const h264_mc_table* table, const h264_chroma_planes& planes, int x, int y, int vx, int vy,
                  int size) {
  // The shift rounds down and the mask keeps the remainder non-negative, so they agree for
  // negative vectors: -3 gives whole offset -1 and fraction 5, that is -8 + 5.
  const ptrdiff_t src_offset = (y + (vy >> 3)) * planes.ref_stride + x + (vx >> 3);
  const ptrdiff_t dst_offset = y * planes.dst_stride + x;
  h264_chroma_block_fn* kernel = table->chroma[h264_chroma_width_class(size)];
  kernel(planes.ref_cb + src_offset, planes.ref_stride, vx & 7, vy & 7, planes.dst_cb + dst_offset, planes.dst_stride,
         size);
  kernel(planes.ref_cr + src_offset, planes.ref_stride, vx & 7, vy & 7, planes.dst_cr + dst_offset, planes.dst_stride,
         size);
}

}  // namespace

// A whole-sample vector predicts by the reference samples themselves: rows copied, without the
// kernels' filter set-up.
// The fields are read once: a store through a byte pointer could alias them.
void h264_chroma_mc_copy(const h264_mc_table*, const h264_chroma_planes& planes) {
  // No vector is applied here, so the reference pointers must already include the displacement.
  const uint8_t *ref_cb = planes.ref_cb, *ref_cr = planes.ref_cr;
  uint8_t *dst_cb = planes.dst_cb, *dst_cr = planes.dst_cr;
  const ptrdiff_t ref_stride = planes.ref_stride, dst_stride = planes.dst_stride;
  for (int y = 0; y < 8; ++y) {
    std::memcpy(dst_cb + y * dst_stride, ref_cb + y * ref_stride, 8);
    std::memcpy(dst_cr + y * dst_stride, ref_cr + y * ref_stride, 8);
  }
}

void h264_chroma_mc_8x8(const h264_mc_table* table, const h264_chroma_planes& planes, mv_word_xy vector) {
  chroma_block(table, planes, 0, 0, vector.x(), vector.y(), 8);
}

void h264_chroma_mc_4x4(const h264_mc_table* table, const h264_chroma_planes& planes, const mv_word_xy* vectors) {
  // Vectors are in raster order: k = 1 is the block at (4, 0), k = 2 the one at (0, 4).
  for (int k = 0; k < 4; ++k) chroma_block(table, planes, (k & 1) * 4, (k >> 1) * 4, vectors[k].x(), vectors[k].y(), 4);
}

void h264_chroma_mc_2x2(const h264_mc_table* table, const h264_chroma_planes& planes, const mv_word_native* vectors,
                        int pitch) {
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column) {
      // The pitch counts vectors, not bytes: with pitch 4, row 1 and column 2 read vectors[6] for
      // the block at (4, 2).
      const mv_word_native vector = vectors[row * pitch + column];
      chroma_block(table, planes, column * 2, row * 2, vector.x(), vector.y(), 2);
    }
}
