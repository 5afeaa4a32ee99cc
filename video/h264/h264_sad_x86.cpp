// SSE2 bodies of the sub-sample SAD kernels: the same byte averages as the reference, eight or
// sixteen columns per row through pavgb and psadbw.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <utility>

#include "platform/cpu.h"
#include "video/h264/h264_sad_x86_internal.h"

namespace {

using namespace xmm;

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


template <size_t... Slots>
void fill(h264_enc_sad_kernels* table, std::index_sequence<Slots...>) {
  ((table->quad8x8[Slots] = &subpel_sad_quad<Slots % 4, Slots / 4>), ...);
  ((table->h264enc_subpel_table[Slots] = &subpel_sad<Slots % 4, Slots / 4, 8>), ...);
  ((table->h264enc_sad_table[Slots] =
        h264_sad_has_subpel16(Slots) ? &subpel_sad<Slots % 4, Slots / 4, 16> : table->h264enc_subpel_table[Slots]),
   ...);
}

int sad16x16_sse2(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride) {
  return subpel_sad<0, 0, 16>(a, a_stride, b, b_stride, 16, 16);
}

int fold(__m128i sum) { return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)); }

// One row of 16 per step; the plane's row is formed in two halves of eight 16-bit lanes.
void sad_intra16_sse2(const uint8_t* top, const uint8_t* left, int dc, const int* plane, const uint8_t* source,
                      ptrdiff_t source_stride, int sads[4]) {
  const __m128i vertical = load<16>(top), flat = _mm_set1_epi8(static_cast<char>(dc));
  const int a = plane ? plane[0] : 0, b = plane ? plane[1] : 0, c = plane ? plane[2] : 0;
  const __m128i start = _mm_set1_epi16(static_cast<int16_t>(a - 7 * b - 7 * c + 16));
  const __m128i gradient = _mm_set1_epi16(static_cast<int16_t>(b));
  const __m128i x_low = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), x_high = _mm_add_epi16(x_low, _mm_set1_epi16(8));
  __m128i low = _mm_add_epi16(start, _mm_mullo_epi16(gradient, x_low));
  __m128i high = _mm_add_epi16(start, _mm_mullo_epi16(gradient, x_high));
  const __m128i step = _mm_set1_epi16(static_cast<int16_t>(c));
  __m128i sum[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (int y = 0; y < 16; ++y, low = _mm_add_epi16(low, step), high = _mm_add_epi16(high, step)) {
    const __m128i row = load<16>(source + y * source_stride);
    sum[0] = _mm_add_epi64(sum[0], _mm_sad_epu8(row, vertical));
    sum[1] = _mm_add_epi64(sum[1], _mm_sad_epu8(row, _mm_set1_epi8(static_cast<char>(left[y]))));
    sum[2] = _mm_add_epi64(sum[2], _mm_sad_epu8(row, flat));
    if (plane)
      sum[3] = _mm_add_epi64(
          sum[3], _mm_sad_epu8(row, _mm_packus_epi16(_mm_srai_epi16(low, 5), _mm_srai_epi16(high, 5))));
  }
  for (int k = 0; k < (plane ? 4 : 3); ++k) sads[k] = fold(sum[k]);
}

}  // namespace

void h264_sad_init_x86(h264_enc_sad_kernels* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  fill(table, std::make_index_sequence<h264_subpel_positions>());
  table->sad16x16 = &sad16x16_sse2;
  table->intra16 = &sad_intra16_sse2;
  table->cross[0] = &sad_cross<1>;
  table->cross[1] = &sad_cross<2>;
  if (cpu_flags & platform_cpu_avx2) h264_sad_init_avx2(table);
}
#endif
