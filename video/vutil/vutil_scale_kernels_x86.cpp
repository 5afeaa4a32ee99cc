// SSE2 bodies of the scaler's kernels; each gives the plain kernel's bytes exactly. The
// halving and quartering bodies take the exact ratios (2.0 or 4.0, where every output's
// columns are a fixed step apart); a ratio within the table's slack but not exact goes to
// the plain kernel.
#include <emmintrin.h>

#include <cstddef>

#include "video/vutil/vutil_scale_internal.h"

namespace {

// Rounded averages of neighbouring byte pairs of a and b (32 bytes) as 16 bytes.
__m128i pair_average(__m128i a, __m128i b) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  __m128i even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
  __m128i odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
  return _mm_avg_epu8(even, odd);
}

__m128i load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One output line of a reduction by `factor` (2 or 4) horizontally; `above` (optional) and
// `line` are averaged first. The first output's leftmost column is `first`.
template <int factor, bool vertical>
void reduce_line(const uint8_t* above, const uint8_t* line, uint8_t* out, int width) {
  auto sample = [&](const uint8_t* at) {
    __m128i value = load(at);
    if constexpr (vertical) value = _mm_avg_epu8(load(above + (at - line)), value);
    return value;
  };
  int j = 0;
  for (; j + 16 <= width; j += 16) {
    const uint8_t* at = line + j * factor;
    __m128i result;
    if constexpr (factor == 2) {
      result = pair_average(sample(at), sample(at + 16));
    } else {
      __m128i first = pair_average(sample(at), sample(at + 16));
      __m128i second = pair_average(sample(at + 32), sample(at + 48));
      result = pair_average(first, second);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), result);
  }
  for (; j < width; ++j) {
    const uint8_t* at = line + j * factor;
    int p[factor];
    for (int k = 0; k < factor; ++k) {
      int value = at[k];
      if constexpr (vertical) value = (above[at - line + k] + value + 1) >> 1;
      p[k] = value;
    }
    if constexpr (factor == 2) {
      out[j] = static_cast<uint8_t>((p[0] + p[1] + 1) >> 1);
    } else {
      int a = (p[0] + p[1] + 1) >> 1, b = (p[2] + p[3] + 1) >> 1;
      out[j] = static_cast<uint8_t>((a + b + 1) >> 1);
    }
  }
}

template <int factor, bool vertical>
void reduce(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
            const uint8_t* source, int source_stride, uint8_t* destination,
            int destination_stride, int width, int rows, vutil_scale_kernel_fn* plain) {
  int32_t exact_y = vertical ? factor << 16 : 0x10000;
  if (xx != factor << 16 || yy != exact_y || x_fraction != 0 || y_fraction != 0) {
    plain(x_fraction, xx, y_fraction, yy, source, source_stride, destination,
          destination_stride, width, rows);
    return;
  }
  int lines_per_output = vertical ? factor : 1;
  for (int i = 0; i < rows; ++i) {
    const uint8_t* line = source + static_cast<ptrdiff_t>(i) * lines_per_output * source_stride -
                          factor / 2;
    reduce_line<factor, vertical>(line - source_stride, line,
                                  destination + static_cast<ptrdiff_t>(i) * destination_stride,
                                  width);
  }
}

void half_sse2(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s, int ss,
               uint8_t* d, int ds, int w, int r) {
  reduce<2, true>(xf, xx, yf, yy, s, ss, d, ds, w, r, vutil_scale_half);
}
void quarter_sse2(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s, int ss,
                  uint8_t* d, int ds, int w, int r) {
  reduce<4, true>(xf, xx, yf, yy, s, ss, d, ds, w, r, vutil_scale_quarter);
}
void half_h_sse2(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s, int ss,
                 uint8_t* d, int ds, int w, int r) {
  reduce<2, false>(xf, xx, yf, yy, s, ss, d, ds, w, r, vutil_scale_half_h);
}
void quarter_h_sse2(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s, int ss,
                    uint8_t* d, int ds, int w, int r) {
  reduce<4, false>(xf, xx, yf, yy, s, ss, d, ds, w, r, vutil_scale_quarter_h);
}

}  // namespace

void vutil_scale_kernels_init_sse2(vutil_scale_kernels* table) {
  table->kernel[vutil_scale_slot_half] = half_sse2;
  table->kernel[vutil_scale_slot_quarter] = quarter_sse2;
  table->kernel[vutil_scale_slot_half_h] = half_h_sse2;
  table->kernel[vutil_scale_slot_quarter_h] = quarter_h_sse2;
}
