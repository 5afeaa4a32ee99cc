// video/h264/h264_mc_x86_internal.h: the luma block walk that the x86 bodies of every level
// share. An Isa type gives, for one strip of columns, the 6-tap sums of a row (`words`,
// `tap6`), a row widened to 16 bits (`widen_row`) and the vertical 6-tap sums of six widened
// rows (`tap6_rows`), their rounding to half samples, the centre position from six rows of
// sums, byte loads and stores and the rounding average. Everything here has internal linkage,
// so each translation unit (compiled for its own instruction set) keeps its own copy.
#pragma once
#include <cstddef>
#include <cstdint>

namespace {

constexpr int h264_qpel_max_height = 16;

// One strip of a block at quarter position (XFrac, YFrac). The centre positions keep the
// unrounded horizontal sums of rows -2 .. height + 2 on the stack. The positions that need h
// (or m, one column on) of every row widen each source row of that column once, rather than
// six times, and take the vertical taps from the widened rows.
template <typename Isa, int XFrac, int YFrac>
void h264_qpel_strip(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, ptrdiff_t dst_stride, int height) {
  constexpr bool uses_centre = (XFrac == 2 && YFrac != 0) || (YFrac == 2 && XFrac != 0);
  constexpr bool uses_vertical = YFrac != 0 && XFrac != 2;
  typename Isa::words sums[h264_qpel_max_height + 5];  // unrounded horizontal sums of rows -2 .. height + 2
  if constexpr (uses_centre)
    for (int row = 0; row < height + 5; ++row) sums[row] = Isa::tap6(src + (row - 2) * stride, 1);
  typename Isa::words column[h264_qpel_max_height + 5];  // widened rows -2 .. height + 2 of h's column
  if constexpr (uses_vertical)
    for (int row = 0; row < height + 5; ++row) column[row] = Isa::widen_row(src + (XFrac == 3) + (row - 2) * stride);
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = src + y * stride;
    __m128i out;
    if constexpr (XFrac == 0 && YFrac == 0) {
      out = Isa::load(p);
    } else if constexpr (YFrac == 0) {
      const __m128i b = Isa::round_half(Isa::tap6(p, 1));
      out = XFrac == 2 ? b : Isa::average(b, Isa::load(p + (XFrac == 3)));
    } else if constexpr (XFrac == 0) {
      const __m128i h = Isa::round_half(Isa::tap6_rows(column + y));
      out = YFrac == 2 ? h : Isa::average(h, Isa::load(p + (YFrac == 3) * stride));
    } else if constexpr (XFrac == 2) {
      const __m128i j = Isa::centre(sums + y);
      out = YFrac == 2 ? j : Isa::average(j, Isa::round_half(sums[y + 2 + (YFrac == 3)]));
    } else if constexpr (YFrac == 2) {
      out = Isa::average(Isa::centre(sums + y), Isa::round_half(Isa::tap6_rows(column + y)));
    } else {
      const __m128i b = Isa::round_half(Isa::tap6(p + (YFrac == 3) * stride, 1));
      out = Isa::average(b, Isa::round_half(Isa::tap6_rows(column + y)));
    }
    Isa::store(dst + y * dst_stride, out);
  }
}

}  // namespace
