// SSE2 bodies of the sub-sample SAD kernels: the same byte averages as the reference, eight or
// sixteen columns per row through pavgb and psadbw.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <utility>

#include "platform/cpu.h"
#include "video/h264/h264_sad_internal.h"

namespace {

template <int Columns>
inline __m128i load(const uint8_t* at) {
  if constexpr (Columns == 8)
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
  else
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline __m128i average(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }

// One row of approximated samples; reads only what the position needs.
template <int XFrac, int YFrac, int Columns>
inline __m128i subpel_row(const uint8_t* at, ptrdiff_t stride) {
  const __m128i a = load<Columns>(at);
  if constexpr (XFrac == 0 && YFrac == 0) {
    return a;
  } else if constexpr (YFrac == 0) {
    const __m128i b = load<Columns>(at + 1), h0 = average(a, b);
    if constexpr (XFrac == 1) return average(a, h0);
    if constexpr (XFrac == 2) return h0;
    return average(b, h0);
  } else if constexpr (XFrac == 0) {
    const __m128i c = load<Columns>(at + stride), v0 = average(a, c);
    if constexpr (YFrac == 1) return average(a, v0);
    if constexpr (YFrac == 2) return v0;
    return average(c, v0);
  } else {
    const __m128i b = load<Columns>(at + 1), c = load<Columns>(at + stride);
    const __m128i d = load<Columns>(at + stride + 1);
    const __m128i h0 = average(a, b), h1 = average(c, d), v0 = average(a, c), v1 = average(b, d);
    constexpr int slot = YFrac * 4 + XFrac;
    if constexpr (slot == 5) return average(h0, v0);
    if constexpr (slot == 6) return average(h0, average(h0, h1));
    if constexpr (slot == 7) return average(h0, v1);
    if constexpr (slot == 9) return average(v0, average(v0, v1));
    if constexpr (slot == 10) return average(h0, h1);
    if constexpr (slot == 11) return average(v1, average(v0, v1));
    if constexpr (slot == 13) return average(h1, v0);
    if constexpr (slot == 14) return average(h1, average(h0, h1));
    return average(v1, h1);
  }
}

template <int XFrac, int YFrac, int Columns>
int subpel_sad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
               ptrdiff_t source_stride, int width, int height) {
  __m128i sum = _mm_setzero_si128();
  for (int x = 0; x < width; x += Columns)
    for (int y = 0; y < height; ++y) {
      const __m128i predicted = subpel_row<XFrac, YFrac, Columns>(reference + y * reference_stride + x,
                                                                  reference_stride);
      sum = _mm_add_epi64(sum, _mm_sad_epu8(predicted, load<Columns>(source + y * source_stride + x)));
    }
  return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum));
}

template <size_t... Slots>
void fill(h264_sad_table* table, std::index_sequence<Slots...>) {
  ((table->subpel8[Slots] = &subpel_sad<Slots % 4, Slots / 4, 8>), ...);
  ((table->subpel16[Slots] = h264_sad_has_subpel16(Slots) ? &subpel_sad<Slots % 4, Slots / 4, 16>
                                                          : table->subpel8[Slots]),
   ...);
}

int sad16x16_sse2(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride) {
  return subpel_sad<0, 0, 16>(a, a_stride, b, b_stride, 16, 16);
}

}  // namespace

void h264_sad_init_x86(h264_sad_table* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  fill(table, std::make_index_sequence<h264_subpel_positions>());
  table->sad16x16 = &sad16x16_sse2;
}
#endif
