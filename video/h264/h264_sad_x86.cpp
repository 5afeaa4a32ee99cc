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

// One strip of `Columns` columns.
template <int XFrac, int YFrac, int Columns>
__m128i strip_sad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                  ptrdiff_t source_stride, int height) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < height; ++y) {
    const uint8_t* at = reference + y * reference_stride;
    const __m128i predicted = h264_subpel_approximate<XFrac, YFrac>(
        [&](int dx, int dy) { return load<Columns>(at + dy * reference_stride + dx); }, average);
    sum = _mm_add_epi64(sum, _mm_sad_epu8(predicted, load<Columns>(source + y * source_stride)));
  }
  return sum;
}

// An 8-column kernel takes 16 columns at a time where the width allows: the same sums, half
// the instructions.
template <int XFrac, int YFrac, int Columns>
int subpel_sad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
               ptrdiff_t source_stride, int width, int height) {
  __m128i sum = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= width; x += 16)
    sum = _mm_add_epi64(sum, strip_sad<XFrac, YFrac, 16>(reference + x, reference_stride, source + x, source_stride,
                                                         height));
  if constexpr (Columns == 8)
    for (; x < width; x += 8)
      sum = _mm_add_epi64(sum, strip_sad<XFrac, YFrac, 8>(reference + x, reference_stride, source + x, source_stride,
                                                          height));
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
  if (cpu_flags & platform_cpu_avx2) h264_sad_init_avx2(table);
}
#endif
