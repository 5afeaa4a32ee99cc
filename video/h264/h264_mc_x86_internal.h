// video/h264/h264_mc_x86_internal.h: the luma block walk that the x86 bodies of every level
// share. An Isa type gives, for one strip of columns, the 6-tap sums of a row (`words`,
// `tap6`), a row widened to 16 bits (`widen_row`) and the vertical 6-tap sums of six widened
// rows (`tap6_rows`), their rounding to half samples, the centre position from six rows of
// sums, byte loads and stores and the rounding average. Everything here has internal linkage,
// so each translation unit (compiled for its own instruction set) keeps its own copy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace {

constexpr int h264_qpel_max_height = 16;

// Widened rows y - 2 .. y + 3 of h's column for output rows y = 0, 1, ... in turn. A level
// whose registers hold six widened rows (Isa::keeps_column_rows) moves a window of six down
// one row per output row; otherwise every row of the strip is widened up front onto the stack
// (kept in registers, sixteen 16-bit columns times six rows spill with SSE2).
template <typename Isa, bool InRegisters = Isa::keeps_column_rows>
struct h264_qpel_column;

template <typename Isa>
struct h264_qpel_column<Isa, false> {
  typename Isa::words rows[h264_qpel_max_height + 5];
  int y = 0;
  h264_qpel_column(const uint8_t* at, ptrdiff_t stride, int height) {
    for (int row = 0; row < height + 5; ++row) rows[row] = Isa::widen_row(at + (row - 2) * stride);
  }
  typename Isa::words tap6() const {
    return Isa::tap6_rows(rows[y], rows[y + 1], rows[y + 2], rows[y + 3], rows[y + 4], rows[y + 5]);
  }
  void next() { ++y; }
};

template <typename Isa>
struct h264_qpel_column<Isa, true> {
  typename Isa::words r0, r1, r2, r3, r4, r5;
  const uint8_t* below;  // the row that enters the window next
  ptrdiff_t stride;
  h264_qpel_column(const uint8_t* at, ptrdiff_t row_stride, int)
      : r0(Isa::widen_row(at - 2 * row_stride)), r1(Isa::widen_row(at - row_stride)), r2(Isa::widen_row(at)),
        r3(Isa::widen_row(at + row_stride)), r4(Isa::widen_row(at + 2 * row_stride)),
        r5(Isa::widen_row(at + 3 * row_stride)), below(at + 4 * row_stride), stride(row_stride) {}
  typename Isa::words tap6() const { return Isa::tap6_rows(r0, r1, r2, r3, r4, r5); }
  // Reads row y + 4 only while an output row remains, so the walk stays within rows -2 .. height + 2.
  void next() {
    r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    r5 = Isa::widen_row(below);
    below += stride;
  }
};

// One strip of a block at quarter position (XFrac, YFrac). The centre positions keep the
// unrounded horizontal sums of rows -2 .. height + 2 on the stack. The positions that need h
// (or m, one column on) of every row widen each source row of that column once, rather than
// six times, and take the vertical taps from the widened rows.
template <typename Isa, int XFrac, int YFrac>
void h264_qpel_strip(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, ptrdiff_t dst_stride, int height) {
  if constexpr (XFrac == 0 && YFrac == 0) {
    // A whole-sample vector: the rows themselves (the encoder predicts most of its macroblocks
    // so), the usual heights without a loop.
    auto copy = [&](auto rows) {
      for (int y = 0; y < decltype(rows)::value; ++y) Isa::store(dst + y * dst_stride, Isa::load(src + y * stride));
    };
    if (height == 16) return copy(std::integral_constant<int, 16>());
    if (height == 8) return copy(std::integral_constant<int, 8>());
    for (int y = 0; y < height; ++y) Isa::store(dst + y * dst_stride, Isa::load(src + y * stride));
    return;
  }
  constexpr bool uses_centre = (XFrac == 2 && YFrac != 0) || (YFrac == 2 && XFrac != 0);
  constexpr bool uses_vertical = YFrac != 0 && XFrac != 2;
  typename Isa::words sums[h264_qpel_max_height + 5];  // unrounded horizontal sums of rows -2 .. height + 2
  if constexpr (uses_centre)
    for (int row = 0; row < height + 5; ++row) sums[row] = Isa::tap6(src + (row - 2) * stride, 1);
  struct no_column {
    no_column(const uint8_t*, ptrdiff_t, int) {}
  };
  std::conditional_t<uses_vertical, h264_qpel_column<Isa>, no_column> column(src + (XFrac == 3), stride, height);
  // Output row y; `more` when a row follows it.
  auto output_row = [&](int y, bool more) __attribute__((always_inline)) {
    const uint8_t* p = src + y * stride;
    __m128i out;
    if constexpr (YFrac == 0) {
      const __m128i b = Isa::round_half(Isa::tap6(p, 1));
      out = XFrac == 2 ? b : Isa::average(b, Isa::load(p + (XFrac == 3)));
    } else if constexpr (XFrac == 0) {
      const __m128i h = Isa::round_half(column.tap6());
      out = YFrac == 2 ? h : Isa::average(h, Isa::load(p + (YFrac == 3) * stride));
    } else if constexpr (XFrac == 2) {
      const __m128i j = Isa::centre(sums + y);
      out = YFrac == 2 ? j : Isa::average(j, Isa::round_half(sums[y + 2 + (YFrac == 3)]));
    } else if constexpr (YFrac == 2) {
      out = Isa::average(Isa::centre(sums + y), Isa::round_half(column.tap6()));
    } else {
      const __m128i b = Isa::round_half(Isa::tap6(p + (YFrac == 3) * stride, 1));
      out = Isa::average(b, Isa::round_half(column.tap6()));
    }
    Isa::store(dst + y * dst_stride, out);
    if constexpr (uses_vertical)
      if (more) column.next();
  };
  if constexpr (Isa::keeps_column_rows) {
    // A 16-row block, the encoder's macroblock, row by row in the code: the window of six rows
    // then moves by naming other registers instead of copying five of them for every row.
    if (height == h264_qpel_max_height) {
      [&]<int... Rows>(std::integer_sequence<int, Rows...>) {
        (output_row(Rows, Rows + 1 < h264_qpel_max_height), ...);
      }(std::make_integer_sequence<int, h264_qpel_max_height>());
      return;
    }
  }
  for (int y = 0; y < height; ++y) output_row(y, y + 1 < height);
}

}  // namespace
