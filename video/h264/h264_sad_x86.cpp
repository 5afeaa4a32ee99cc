// SSE2 bodies of the sub-sample SAD kernels: the same byte averages as the reference, eight or
// sixteen columns per row through pavgb and psadbw.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstring>
#include <utility>

#include "platform/cpu.h"
#include "video/h264/h264_sad_internal.h"
#include "video/h264/h264_sad_x86_internal.h"

namespace {

// One strip of `Columns` columns, four rows per step, alternating between two accumulators so
// that neighbouring rows' SADs do not wait for each other. Where the position needs the row
// below, each reference row is loaded once and serves as the lower row of one output row and
// the upper row of the next.
template <int XFrac, int YFrac, int Columns>
[[gnu::always_inline]] inline __m128i strip_sad(const uint8_t* reference, ptrdiff_t reference_stride,
                                                const uint8_t* source, ptrdiff_t source_stride, int height) {
  constexpr bool kRight = XFrac != 0, kBelow = YFrac != 0;
  // Whole samples A and B of one reference row (B only where the position needs it).
  struct row_samples {
    __m128i a, b;
  };
  auto load_row = [&](const uint8_t* at) {
    return row_samples{load<Columns>(at), kRight ? load<Columns>(at + 1) : _mm_setzero_si128()};
  };
  __m128i sums[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  row_samples top = load_row(reference);  // the upper row of the next output row (kBelow only)
  // Output row k of the step at `reference` and `source`.
  auto add_row = [&](int k) {
    const row_samples row = load_row(reference + (k + kBelow) * reference_stride);
    const row_samples& upper = kBelow ? top : row;
    const __m128i predicted = h264_subpel_approximate<XFrac, YFrac>(
        [&](int dx, int dy) {
          const row_samples& r = dy ? row : upper;
          return dx ? r.b : r.a;
        },
        [](__m128i a, __m128i b) {
          // pavgb writes over its first operand. Beside A (x 1/4, y 0) A is needed again after
          // avg(A, B), so B takes the result; else the compiler loads A a second time.
          return XFrac == 1 && YFrac == 0 ? _mm_avg_epu8(b, a) : average(a, b);
        });
    sums[k & 1] = _mm_add_epi64(sums[k & 1], _mm_sad_epu8(predicted, load<Columns>(source + k * source_stride)));
    if constexpr (kBelow) top = row;
  };
  int y = 0;
  for (; y + 4 <= height; y += 4) {
    for (int k = 0; k < 4; ++k) add_row(k);
    reference += 4 * reference_stride;
    source += 4 * source_stride;
  }
  for (; y < height; ++y) {
    add_row(0);
    reference += reference_stride;
    source += source_stride;
  }
  return _mm_add_epi64(sums[0], sums[1]);
}

// An 8-column kernel takes 16 columns at a time where the width allows: the same sums, half
// the instructions.
template <int XFrac, int YFrac, int Columns>
int subpel_sad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
               ptrdiff_t source_stride, int width, int height) {
  auto total = [](__m128i sum) { return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)); };
  // A block 16 wide, the search's usual case, without the walk across strips.
  if (width == 16) return total(strip_sad<XFrac, YFrac, 16>(reference, reference_stride, source, source_stride, height));
  __m128i sum = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= width; x += 16)
    sum = _mm_add_epi64(sum, strip_sad<XFrac, YFrac, 16>(reference + x, reference_stride, source + x, source_stride,
                                                         height));
  if constexpr (Columns == 8)
    for (; x < width; x += 8)
      sum = _mm_add_epi64(sum, strip_sad<XFrac, YFrac, 8>(reference + x, reference_stride, source + x, source_stride,
                                                          height));
  return total(sum);
}

// The four 8x8 SADs: one 16-column strip per half height, whose two 64-bit sums are the left
// and the right block (packed_quad).
template <int XFrac, int YFrac>
h264_sad_quad subpel_sad_quad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                              ptrdiff_t source_stride) {
  const __m128i upper = strip_sad<XFrac, YFrac, 16>(reference, reference_stride, source, source_stride, 8);
  const __m128i lower = strip_sad<XFrac, YFrac, 16>(reference + 8 * reference_stride, reference_stride,
                                                    source + 8 * source_stride, source_stride, 8);
  return packed_quad(upper, lower);
}
// The four neighbours one quarter sample from the position at (XFrac, YFrac)
// (h264_sad_around_fn), a row at a time: each neighbour's samples by its own slot's averages,
// the loads and averages that two neighbours share made once.
template <int XFrac, int YFrac>
void sad_around(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                ptrdiff_t source_stride, int sads[4]) {
  __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (int y = 0; y < 16; ++y) {
    const uint8_t* at = reference + y * reference_stride;
    const __m128i src = load<16>(source + y * source_stride);
    auto add = [&]<int D>() {
      constexpr h264_subpel_neighbour n =
          h264_subpel_neighbour_of(XFrac, YFrac, h264_sad_around_dx[D], h264_sad_around_dy[D]);
      const __m128i predicted = h264_subpel_approximate<n.x_frac, n.y_frac>(
          [&](int dx, int dy) { return load<16>(at + (n.y_offset + dy) * reference_stride + n.x_offset + dx); },
          average);
      sums[D] = _mm_add_epi64(sums[D], _mm_sad_epu8(predicted, src));
    };
    add.template operator()<0>();
    add.template operator()<1>();
    add.template operator()<2>();
    add.template operator()<3>();
  }
  store_cross_sads(sums, sads);
}

template <size_t... Slots>
void fill(h264_enc_sad_kernels* table, std::index_sequence<Slots...>) {
  ((table->around[Slots] = &sad_around<Slots % 4, Slots / 4>), ...);
  ((table->quad8x8[Slots] = &subpel_sad_quad<Slots % 4, Slots / 4>), ...);
  ((table->h264enc_subpel_table[Slots] = &subpel_sad<Slots % 4, Slots / 4, 8>), ...);
  ((table->h264enc_sad_table[Slots] =
        h264_sad_has_subpel16(Slots) ? &subpel_sad<Slots % 4, Slots / 4, 16> : table->h264enc_subpel_table[Slots]),
   ...);
}

int sad16x16_sse2(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride) {
  return subpel_sad<0, 0, 16>(a, a_stride, b, b_stride, 16, 16);
}

}  // namespace

void h264_sad_init_x86(h264_enc_sad_kernels* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  fill(table, std::make_index_sequence<h264_subpel_positions>());
  table->whole_quad8x8_aligned = &whole_sad_quad<true>;
  table->whole_quads8x8 = &whole_sad_quads;
  table->sad16x16 = &sad16x16_sse2;
  table->cross[0] = &sad_cross<1>;
  table->cross[1] = &sad_cross<2>;
  if (cpu_flags & platform_cpu_avx2) h264_sad_init_avx2(table);
}
#endif
