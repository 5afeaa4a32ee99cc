// AVX2 bodies of the motion compensation family: 16-column luma strips in one register of
// sixteen 16-bit lanes, and 8-column chroma two rows to a register. This file is compiled with AVX2 enabled (cmake/modules.cmake gives
// every *_avx2.cpp that option); its bodies run only when the flag word holds AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <utility>

#include "video/h264/h264_mc_internal.h"
#include "video/h264/h264_mc_x86_internal.h"

namespace {

struct avx2_16 {
  using words = __m256i;
  static __m256i widen(const uint8_t* at) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  }
  // Sixteen bytes from sixteen 16-bit values, clipped to 0..255.
  static __m128i pack(__m256i value) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(value, value), 0x08));
  }
  static words tap6(const uint8_t* p, ptrdiff_t step) {
    const __m256i outer = _mm256_add_epi16(widen(p - 2 * step), widen(p + 3 * step));
    const __m256i middle = _mm256_add_epi16(widen(p - step), widen(p + 2 * step));
    const __m256i inner = _mm256_add_epi16(widen(p), widen(p + step));
    const __m256i t = _mm256_sub_epi16(_mm256_slli_epi16(inner, 2), middle);  // 5 t + outer
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(t, 2), t), outer);
  }
  static words widen_row(const uint8_t* p) { return widen(p); }
  static constexpr bool keeps_column_rows = true;  // six of sixteen ymm registers
  static words tap6_rows(words r0, words r1, words r2, words r3, words r4, words r5) {
    const __m256i outer = _mm256_add_epi16(r0, r5);
    const __m256i middle = _mm256_add_epi16(r1, r4);
    const __m256i inner = _mm256_add_epi16(r2, r3);
    const __m256i t = _mm256_sub_epi16(_mm256_slli_epi16(inner, 2), middle);
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(t, 2), t), outer);
  }
  static __m128i round_half(const words& sums) {
    return pack(_mm256_srai_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(16)), 5));
  }
  // j1 in 32 bits through multiply-add of (1, -5), (20, 20) and (-5, 1) pairs of rows; the
  // in-lane unpacks and the in-lane pack undo each other.
  static __m128i centre(const words* rows) {
    const __m256i outer_inner = _mm256_set1_epi32((-5 << 16) | 1);
    const __m256i middle = _mm256_set1_epi32((20 << 16) | 20);
    const __m256i inner_outer = _mm256_set1_epi32((1 << 16) | 0xFFFB);
    __m256i half[2];
    for (int part = 0; part < 2; ++part) {
      auto pair = [&](int k) {
        return part ? _mm256_unpackhi_epi16(rows[k], rows[k + 1]) : _mm256_unpacklo_epi16(rows[k], rows[k + 1]);
      };
      __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(pair(0), outer_inner), _mm256_madd_epi16(pair(2), middle));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pair(4), inner_outer));
      half[part] = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(512)), 10);
    }
    return pack(_mm256_packs_epi32(half[0], half[1]));
  }
  static __m128i load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
  static void store(uint8_t* at, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value); }
  static __m128i average(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }
};

template <int XFrac, int YFrac>
void qpel16_avx2(const uint8_t* src, ptrdiff_t src_stride, int, int, uint8_t* dst, ptrdiff_t dst_stride, int,
                 int height) {
  h264_qpel_strip<avx2_16, XFrac, YFrac>(src, src_stride, dst, dst_stride, height);
}

template <size_t... Slots>
void fill(h264_interp_block** slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = &qpel16_avx2<Slots % 4, Slots / 4>), ...);
}

__m128i load64(const uint8_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }
void store64(uint8_t* at, __m128i value) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), value); }

// A chroma row's eight sample pairs (x, x + 1) as byte pairs, from two loads that stay inside
// the footprint (nine samples).
__m128i sample_pairs(const uint8_t* row) { return _mm_unpacklo_epi8(load64(row), load64(row + 1)); }

// Chroma of 8 columns, two rows at a time (row y in the low half, y + 1 in the high half): each
// row's pairs meet their weights (w00, w10) above and (w01, w11) below in one multiply-add of
// bytes (the weights are at most 64, the sums stay below 64 x 255).
void chroma_block8_avx2(const uint8_t* src, ptrdiff_t src_stride, int x_frac, int y_frac, uint8_t* dst,
                        ptrdiff_t dst_stride, int height) {
  if (x_frac == 0 && y_frac == 0) {  // a copy, which reads nothing beyond the block
    for (int y = 0; y < height; ++y) store64(dst + y * dst_stride, load64(src + y * src_stride));
    return;
  }
  auto weight_pair = [](int first, int second) {
    return _mm256_set1_epi16(static_cast<int16_t>((second << 8) | first));
  };
  const __m256i above = weight_pair((8 - x_frac) * (8 - y_frac), x_frac * (8 - y_frac));
  const __m256i below = weight_pair((8 - x_frac) * y_frac, x_frac * y_frac);
  const __m256i rounding = _mm256_set1_epi16(32);
  auto rows_of = [](__m128i first, __m128i second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
  };
  auto filter = [&](__m256i top, __m256i bottom) {
    const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(top, above), _mm256_maddubs_epi16(bottom, below));
    const __m256i samples = _mm256_srli_epi16(_mm256_add_epi16(sum, rounding), 6);
    return _mm256_packus_epi16(samples, samples);
  };
  __m128i current = sample_pairs(src);
  int y = 0;
  for (; y + 2 <= height; y += 2) {
    const __m128i next = sample_pairs(src + (y + 1) * src_stride);
    const __m128i after = sample_pairs(src + (y + 2) * src_stride);
    const __m256i out = filter(rows_of(current, next), rows_of(next, after));
    store64(dst + y * dst_stride, _mm256_castsi256_si128(out));
    store64(dst + (y + 1) * dst_stride, _mm256_extracti128_si256(out, 1));
    current = after;
  }
  if (y < height) {
    const __m128i next = sample_pairs(src + (y + 1) * src_stride);
    store64(dst + y * dst_stride, _mm256_castsi256_si128(filter(_mm256_castsi128_si256(current),
                                                                _mm256_castsi128_si256(next))));
  }
}

}  // namespace

void h264_mc_init_avx2(h264_mc_table* table) {
  fill(table->qpel.kernel[h264_mc_width_class(16)], std::make_index_sequence<h264_qpel_positions>());
  table->chroma[h264_chroma_width_class(8)] = &chroma_block8_avx2;
}
#endif
