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

// One strip of `Columns` columns, two rows per step: the reference row shared by the two rows
// (row y + 1, the lower neighbour of row y) is loaded once, and the two rows sum into separate
// accumulators so that their SADs do not wait for each other.
template <int XFrac, int YFrac, int Columns>
__m128i strip_sad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                  ptrdiff_t source_stride, int height) {
  constexpr bool kRight = XFrac != 0, kBelow = YFrac != 0;
  // Whole samples A and B of one reference row (B only where the position needs it).
  struct row_samples {
    __m128i a, b;
  };
  auto load_row = [&](int y) {
    const uint8_t* at = reference + y * reference_stride;
    return row_samples{load<Columns>(at), kRight ? load<Columns>(at + 1) : _mm_setzero_si128()};
  };
  auto predict = [&](const row_samples& top, const row_samples& bottom) {
    return h264_subpel_approximate<XFrac, YFrac>(
        [&](int dx, int dy) {
          const row_samples& r = dy ? bottom : top;
          return dx ? r.b : r.a;
        },
        average);
  };
  auto row_sad = [&](const row_samples& top, const row_samples& bottom, int y) {
    return _mm_sad_epu8(predict(top, bottom), load<Columns>(source + y * source_stride));
  };
  __m128i sum0 = _mm_setzero_si128(), sum1 = _mm_setzero_si128();
  row_samples top = load_row(0);
  int y = 0;
  for (; y + 2 <= height; y += 2) {
    const row_samples middle = kBelow ? load_row(y + 1) : top;
    const row_samples bottom = kBelow ? load_row(y + 2) : top;
    if constexpr (kBelow) {
      sum0 = _mm_add_epi64(sum0, row_sad(top, middle, y));
      sum1 = _mm_add_epi64(sum1, row_sad(middle, bottom, y + 1));
      top = bottom;
    } else {
      sum0 = _mm_add_epi64(sum0, row_sad(top, top, y));
      const row_samples next = load_row(y + 1);
      sum1 = _mm_add_epi64(sum1, row_sad(next, next, y + 1));
      if (y + 2 < height) top = load_row(y + 2);
    }
  }
  if (y < height) sum0 = _mm_add_epi64(sum0, row_sad(top, kBelow ? load_row(y + 1) : top, y));
  return _mm_add_epi64(sum0, sum1);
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

}  // namespace

void h264_sad_init_x86(h264_enc_sad_kernels* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  fill(table, std::make_index_sequence<h264_subpel_positions>());
  table->sad16x16 = &sad16x16_sse2;
  if (cpu_flags & platform_cpu_avx2) h264_sad_init_avx2(table);
}
#endif
