// video/h264/h264_sad_x86_internal.h: the 16-byte-register bodies of the sub-sample SAD
// kernels that more than one x86 level builds: the SSE2 level as they are, the AVX2 level with
// the VEX encoding (three-operand averages without register copies, and source rows read by
// the SAD from memory unaligned). Everything here has internal linkage, so each translation
// unit (compiled for its own instruction set) keeps its own copy.
#pragma once
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "video/h264/h264_sad_internal.h"

namespace {
namespace xmm {

template <int Columns>
inline __m128i load(const uint8_t* at) {
  if constexpr (Columns == 8)
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
  else
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline __m128i average(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }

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

// The four 8x8 SADs: one 16-column strip per half height, whose two 64-bit sums are the left
// and the right block.
template <int XFrac, int YFrac>
void subpel_sad_quad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                     ptrdiff_t source_stride, int sads[4]) {
  for (int half = 0; half < 2; ++half) {
    const __m128i sum = strip_sad<XFrac, YFrac, 16>(reference + half * 8 * reference_stride, reference_stride,
                                                    source + half * 8 * source_stride, source_stride, 8);
    sads[2 * half] = _mm_cvtsi128_si32(sum);
    sads[2 * half + 1] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum));
  }
}

// The four neighbours of a whole-sample position (h264_sad_cross_fn) over one strip of
// `Columns` columns. Each reference row is loaded once at columns -1, 0 and +1; the middle load
// is also the row above the next output row and the row below the previous one. A half step
// is the average of the middle sample with its neighbour, a quarter step that average once
// more with the middle sample: the slot kernels' values, as pavgb commutes.
template <int Step, int Columns>
[[gnu::always_inline]] inline void cross_strip(const uint8_t* reference, ptrdiff_t reference_stride,
                                               const uint8_t* source, ptrdiff_t source_stride, int height,
                                               __m128i sums[4]) {
  __m128i above = load<Columns>(reference - reference_stride), middle = load<Columns>(reference);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = reference + y * reference_stride;
    const __m128i below = load<Columns>(row + reference_stride);
    __m128i left = average(load<Columns>(row - 1), middle), right = average(middle, load<Columns>(row + 1));
    __m128i up = average(above, middle), down = average(middle, below);
    if constexpr (Step == 1) {
      left = average(middle, left);
      right = average(middle, right);
      up = average(middle, up);
      down = average(middle, down);
    }
    const __m128i src = load<Columns>(source + y * source_stride);
    sums[0] = _mm_add_epi64(sums[0], _mm_sad_epu8(left, src));
    sums[1] = _mm_add_epi64(sums[1], _mm_sad_epu8(right, src));
    sums[2] = _mm_add_epi64(sums[2], _mm_sad_epu8(up, src));
    sums[3] = _mm_add_epi64(sums[3], _mm_sad_epu8(down, src));
    above = middle;
    middle = below;
  }
}

template <int Step>
void sad_cross(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
               ptrdiff_t source_stride, int width, int height, int sads[4]) {
  __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  int x = 0;
  for (; x + 16 <= width; x += 16)
    cross_strip<Step, 16>(reference + x, reference_stride, source + x, source_stride, height, sums);
  if (x < width) cross_strip<Step, 8>(reference + x, reference_stride, source + x, source_stride, height, sums);
  // Two 64-bit sums per direction: fold each pair, then gather the four low words.
  const __m128i lr = _mm_add_epi64(_mm_unpacklo_epi64(sums[0], sums[1]), _mm_unpackhi_epi64(sums[0], sums[1]));
  const __m128i ud = _mm_add_epi64(_mm_unpacklo_epi64(sums[2], sums[3]), _mm_unpackhi_epi64(sums[2], sums[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sads),
                   _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lr), _mm_castsi128_ps(ud), 0x88)));
}

}  // namespace xmm
}  // namespace
