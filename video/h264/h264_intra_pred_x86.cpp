// SSE2 bodies of intra prediction: the Intra_16x16 and chroma modes write whole rows at a time,
// and the plane ramps are formed in 16-bit lanes (within range for 8-bit samples) and clipped by
// the unsigned saturating pack. Intra_4x4 prediction keeps the reference body: a 4x4 block is
// too small to gain (its SADs have an AVX2 body, h264_intra_pred_avx2.cpp).
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstring>

#include "platform/cpu.h"
#include "video/h264/h264_intra_pred_internal.h"

using namespace h264_intra_detail;

namespace {

void store_row(uint8_t* at, __m128i row, int n) {
  if (n == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), row);
  else if (n == 8)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), row);
  else {
    const int word = _mm_cvtsi128_si32(row);
    std::memcpy(at, &word, 4);
  }
}

struct sse2_fills {
  static void copy_top(const uint8_t* top, uint8_t* destination, ptrdiff_t stride, int n) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));  // n is 16 here
    for (int y = 0; y < n; ++y) store_row(destination + y * stride, row, n);
  }
  static void copy_left(const uint8_t* left, uint8_t* destination, ptrdiff_t stride, int n) {
    for (int y = 0; y < n; ++y) store_row(destination + y * stride, _mm_set1_epi8(static_cast<char>(left[y])), n);
  }
  static void flat(uint8_t* destination, ptrdiff_t stride, int width, int height, uint8_t value) {
    const __m128i row = _mm_set1_epi8(static_cast<char>(value));
    for (int y = 0; y < height; ++y) store_row(destination + y * stride, row, width);
  }
  static void plane(const plane_parameters& p, uint8_t* destination, ptrdiff_t stride, int n) {
    const int k = n / 2 - 1;
    const __m128i step = _mm_set1_epi16(static_cast<int16_t>(p.c));
    const __m128i b = _mm_set1_epi16(static_cast<int16_t>(p.b));
    const __m128i x_low = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), x_high = _mm_add_epi16(x_low, _mm_set1_epi16(8));
    const __m128i start = _mm_set1_epi16(static_cast<int16_t>(p.a - k * p.b - k * p.c + 16));
    __m128i low = _mm_add_epi16(start, _mm_mullo_epi16(b, x_low));
    __m128i high = _mm_add_epi16(start, _mm_mullo_epi16(b, x_high));
    for (int y = 0; y < n; ++y, low = _mm_add_epi16(low, step), high = _mm_add_epi16(high, step))
      store_row(destination + y * stride, _mm_packus_epi16(_mm_srai_epi16(low, 5), _mm_srai_epi16(high, 5)), n);
  }
};

}  // namespace

void h264_intra_pred_init_x86(h264_intra_pred_table* table, h264_side side, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  table->intra_16x16 = side == h264_side::encoder ? &intra_16x16<h264_side::encoder, sse2_fills>
                                                  : &intra_16x16<h264_side::decoder, sse2_fills>;
  table->chroma_dc = &chroma_dc<sse2_fills>;
  table->chroma_plane = &chroma_plane<sse2_fills>;
  if (cpu_flags & platform_cpu_avx2) h264_intra_pred_init_avx2(table);
}
#endif
