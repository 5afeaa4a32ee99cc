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

int byte_sum_16(__m128i samples) {
  const __m128i sums = _mm_sad_epu8(samples, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}
// The plane's raw gradient of 16 edge samples p[0..15] with the corner p[-1] left out:
// sum (k + 1) (p[8 + k] - p[6 - k]) over k = 0..7 is p[8..15] weighted 1..8, less p[0..6]
// weighted 7..1 (and 8 times the corner, which the caller takes off).
int gradient_of(__m128i samples) {
  const __m128i zero = _mm_setzero_si128();
  __m128i parts = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(samples, zero), _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8)),
                                _mm_madd_epi16(_mm_unpacklo_epi8(samples, zero),
                                               _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0)));
  parts = _mm_add_epi32(parts, _mm_shuffle_epi32(parts, 0x4E));
  return _mm_cvtsi128_si32(_mm_add_epi32(parts, _mm_shuffle_epi32(parts, 0xB1)));
}
int fold(__m128i sum) { return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)); }

// One source row of 16 a step, every prediction measured without being formed; the plane's
// row in two halves of eight 16-bit lanes.
int intra_16x16_analysis_sse2(const uint8_t* top, const uint8_t* left, ptrdiff_t left_stride, unsigned available,
                              const uint8_t* source, ptrdiff_t source_stride, int* mode) {
  const bool has_top = has(available, h264_intra_top), has_left = has(available, h264_intra_left);
  const bool has_plane = has(available, kAllThree);
  alignas(16) uint8_t column[16] = {};
  if (has_left)
    for (int y = 0; y < 16; ++y) column[y] = left[y * left_stride];
  const __m128i vertical = has_top ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(top)) : _mm_setzero_si128();
  const __m128i lefts = _mm_load_si128(reinterpret_cast<const __m128i*>(column));
  const __m128i flat = _mm_set1_epi8(static_cast<char>(
      dc_of_sums(byte_sum_16(vertical), byte_sum_16(lefts), has_top, has_left, 16, 4)));
  plane_parameters p{};
  if (has_plane) {
    const int corner = 8 * top[-1];
    p = plane_of_gradients(top, column, 16, 5, gradient_of(vertical) - corner, gradient_of(lefts) - corner);
  }
  const __m128i start = _mm_set1_epi16(static_cast<int16_t>(p.a - 7 * p.b - 7 * p.c + 16));
  const __m128i gradient = _mm_set1_epi16(static_cast<int16_t>(p.b));
  const __m128i x_low = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), x_high = _mm_add_epi16(x_low, _mm_set1_epi16(8));
  __m128i low = _mm_add_epi16(start, _mm_mullo_epi16(gradient, x_low));
  __m128i high = _mm_add_epi16(start, _mm_mullo_epi16(gradient, x_high));
  const __m128i step = _mm_set1_epi16(static_cast<int16_t>(p.c));
  // By trial order: DC, horizontal, vertical, plane.
  __m128i sum[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (int y = 0; y < 16; ++y, low = _mm_add_epi16(low, step), high = _mm_add_epi16(high, step)) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + y * source_stride));
    sum[0] = _mm_add_epi64(sum[0], _mm_sad_epu8(row, flat));
    sum[1] = _mm_add_epi64(sum[1], _mm_sad_epu8(row, _mm_set1_epi8(static_cast<char>(column[y]))));
    sum[2] = _mm_add_epi64(sum[2], _mm_sad_epu8(row, vertical));
    if (has_plane)
      sum[3] = _mm_add_epi64(
          sum[3], _mm_sad_epu8(row, _mm_packus_epi16(_mm_srai_epi16(low, 5), _mm_srai_epi16(high, 5))));
  }
  // A later mode wins only when strictly lower.
  constexpr int kModes[4] = {2, 1, 0, 3};
  const bool tried[4] = {true, has_left, has_top, has_plane};
  int best = -1;
  for (int k = 0; k < 4; ++k) {
    if (!tried[k]) continue;
    const int sad = fold(sum[k]);
    if (best < 0 || sad < best) {
      best = sad;
      *mode = kModes[k];
    }
  }
  return best;
}

}  // namespace

void h264_intra_pred_init_x86(h264_intra_pred_table* table, h264_side side, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  table->intra_16x16 = side == h264_side::encoder ? &intra_16x16<h264_side::encoder, sse2_fills>
                                                  : &intra_16x16<h264_side::decoder, sse2_fills>;
  table->chroma_dc = &chroma_dc<sse2_fills>;
  table->chroma_plane = &chroma_plane<sse2_fills>;
  table->intra_16x16_analysis = &intra_16x16_analysis_sse2;
  if (cpu_flags & platform_cpu_avx2) h264_intra_pred_init_avx2(table);
}
#endif
