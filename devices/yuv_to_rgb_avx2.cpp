// The YUV 4:2:0 converter's AVX2 rows: 32 pixels (16 chroma samples) a step, the same
// arithmetic as the SSE2 sixteen-pixel step in each 128-bit lane, the rest of a row by the
// SSE2 row; the two rows of a chroma row share its terms.
#include <immintrin.h>

#include <cstdint>

#include "devices/yuv_to_rgb_internal.h"

namespace {

// A step's chroma terms, spread over their pixels: samples 0-7 | 8-15 by lane, the low four
// of each lane for the luma's low unpack (pixels 0-7 | 16-23), the high four for its high one
// (8-15 | 24-31).
struct chroma_terms {
  __m256i red_low, red_high, green_low, green_high, blue_low, blue_high;
};

inline chroma_terms chroma32_avx2(const uint8_t* u, const uint8_t* v) {
  const __m256i offset = _mm256_set1_epi16(128);
  __m256i cb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u)));
  __m256i cr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)));
  cb = _mm256_slli_epi16(_mm256_sub_epi16(cb, offset), 3);
  cr = _mm256_slli_epi16(_mm256_sub_epi16(cr, offset), 3);
  const __m256i red = _mm256_mulhi_epi16(cr, _mm256_set1_epi16(yuv_v_to_red));
  const __m256i green =
      _mm256_adds_epi16(_mm256_mulhi_epi16(cb, _mm256_set1_epi16(yuv_u_to_green)),
                        _mm256_mulhi_epi16(cr, _mm256_set1_epi16(yuv_v_to_green)));
  const __m256i blue = _mm256_mulhi_epi16(cb, _mm256_set1_epi16(yuv_u_to_blue));
  return {_mm256_unpacklo_epi16(red, red),     _mm256_unpackhi_epi16(red, red),
          _mm256_unpacklo_epi16(green, green), _mm256_unpackhi_epi16(green, green),
          _mm256_unpacklo_epi16(blue, blue),   _mm256_unpackhi_epi16(blue, blue)};
}

// The B, G, R, 0 words of a step's 32 pixels: sums in 16-bit lanes for pixels 0-7 | 16-23 and
// 8-15 | 24-31 (by 128-bit lane), packed back to pixel order as bytes, interleaved into
// words and put in order across the lanes.
inline void pixels32_avx2(const uint8_t* y, const chroma_terms& terms, __m256i out[4]) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i luma32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  // Y - 16 clamped at 0 is the bytes' unsigned saturating difference.
  const __m256i above_black = _mm256_subs_epu8(luma32, _mm256_set1_epi8(16));
  const __m256i factor = _mm256_set1_epi16(yuv_luma_factor);
  auto scale = [&](__m256i luma) {
    return _mm256_mulhi_epi16(_mm256_slli_epi16(luma, 3), factor);
  };
  const __m256i luma_low = scale(_mm256_unpacklo_epi8(above_black, zero));
  const __m256i luma_high = scale(_mm256_unpackhi_epi8(above_black, zero));
  auto channel = [&](__m256i low_term, __m256i high_term) {
    return _mm256_packus_epi16(_mm256_adds_epi16(luma_low, low_term),
                               _mm256_adds_epi16(luma_high, high_term));  // pixels 0-15 | 16-31
  };
  const __m256i b8 = channel(terms.blue_low, terms.blue_high);
  const __m256i g8 = channel(terms.green_low, terms.green_high);
  const __m256i r8 = channel(terms.red_low, terms.red_high);
  const __m256i bg_low = _mm256_unpacklo_epi8(b8, g8), bg_high = _mm256_unpackhi_epi8(b8, g8);
  const __m256i r0_low = _mm256_unpacklo_epi8(r8, zero), r0_high = _mm256_unpackhi_epi8(r8, zero);
  const __m256i p0 = _mm256_unpacklo_epi16(bg_low, r0_low);    // pixels 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(bg_low, r0_low);    // 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(bg_high, r0_high);  // 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(bg_high, r0_high);  // 12-15 | 28-31
  out[0] = _mm256_permute2x128_si256(p0, p1, 0x20);
  out[1] = _mm256_permute2x128_si256(p2, p3, 0x20);
  out[2] = _mm256_permute2x128_si256(p0, p1, 0x31);
  out[3] = _mm256_permute2x128_si256(p2, p3, 0x31);
}

void store_streaming(uint8_t* at, __m256i value) {
  if ((reinterpret_cast<uintptr_t>(at) & 31) == 0) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(at), value);
  } else {
    _mm_stream_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(value));
    _mm_stream_si128(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(value, 1));
  }
}

void store_unaligned(uint8_t* at, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value);
}

template <void (*Store)(uint8_t*, __m256i)>
void row_avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
              uint8_t* destination) {
  int32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i out[4];
    pixels32_avx2(y + x, chroma32_avx2(u + x / 2, v + x / 2), out);
    for (int i = 0; i < 4; ++i) Store(destination + x * 4 + 32 * i, out[i]);
  }
  if (x < width)
    yuv420_rgb32_row_sse2(y + x, u + x / 2, v + x / 2, width - x, destination + x * 4);
}

template <void (*Store)(uint8_t*, __m256i)>
void pair_avx2(const uint8_t* y, int64_t luma_stride, const uint8_t* u, const uint8_t* v,
               int32_t width, uint8_t* destination, int64_t destination_stride) {
  int32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const chroma_terms terms = chroma32_avx2(u + x / 2, v + x / 2);
    for (int row = 0; row < 2; ++row) {
      __m256i out[4];
      pixels32_avx2(y + row * luma_stride + x, terms, out);
      for (int i = 0; i < 4; ++i) Store(destination + row * destination_stride + x * 4 + 32 * i, out[i]);
    }
  }
  if (x < width)
    for (int row = 0; row < 2; ++row)
      yuv420_rgb32_row_sse2(y + row * luma_stride + x, u + x / 2, v + x / 2, width - x,
                            destination + row * destination_stride + x * 4);
}

}  // namespace

void yuv420_rgb32_init_avx2(yuv420_rgb32_kernels* table) {
  *table = {row_avx2<store_streaming>, row_avx2<store_unaligned>, true,
            pair_avx2<store_streaming>, pair_avx2<store_unaligned>};
}
