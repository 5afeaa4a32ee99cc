// video/codec/h263_core_x86.cpp: SSE2 bodies of the H.263 half-pel kernels, byte-identical to
// the references of h263_core.cpp.
#include <emmintrin.h>

#include "video/codec/h263_core_internal.h"

namespace {

// (a + b + 1 - r) >> 1: the rounded byte average less the rounding bit when r is 1.
__m128i average_rounded(__m128i a, __m128i b, __m128i r_mask) {
  const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), r_mask);
  return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

__m128i load(const uint8_t* p, int width) {
  return width == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                     : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

void store(uint8_t* p, __m128i v, int width) {
  if (width == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

template <int W, int K>
void mc_sse2(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination, ptrdiff_t destination_stride,
             int rounding_type) {
  const int r = rounding_type & 1;
  const __m128i r_mask = _mm_set1_epi8(static_cast<char>(r));
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(2 - r));
  for (int y = 0; y < W; ++y) {
    const uint8_t* s = source + y * source_stride;
    const __m128i p1 = load(s, W);
    __m128i out = p1;
    if constexpr (K == h263_mc_horizontal) out = average_rounded(p1, load(s + 1, W), r_mask);
    if constexpr (K == h263_mc_vertical) out = average_rounded(p1, load(s + source_stride, W), r_mask);
    if constexpr (K == h263_mc_diagonal) {
      const __m128i p2 = load(s + 1, W), p3 = load(s + source_stride, W), p4 = load(s + source_stride + 1, W);
      auto half = [&](auto unpack) {
        __m128i sum = _mm_add_epi16(unpack(p1, zero), unpack(p2, zero));
        sum = _mm_add_epi16(sum, _mm_add_epi16(unpack(p3, zero), unpack(p4, zero)));
        return _mm_srli_epi16(_mm_add_epi16(sum, bias), 2);
      };
      const __m128i low = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); });
      const __m128i high = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
      out = _mm_packus_epi16(low, high);
    }
    store(destination + y * destination_stride, out, W);
  }
}

}  // namespace

void h263_core_init_sse2(h263_core_table* table) {
  table->mc16[h263_mc_copy] = mc_sse2<16, h263_mc_copy>;
  table->mc16[h263_mc_horizontal] = mc_sse2<16, h263_mc_horizontal>;
  table->mc16[h263_mc_vertical] = mc_sse2<16, h263_mc_vertical>;
  table->mc16[h263_mc_diagonal] = mc_sse2<16, h263_mc_diagonal>;
  table->mc8[h263_mc_copy] = mc_sse2<8, h263_mc_copy>;
  table->mc8[h263_mc_horizontal] = mc_sse2<8, h263_mc_horizontal>;
  table->mc8[h263_mc_vertical] = mc_sse2<8, h263_mc_vertical>;
  table->mc8[h263_mc_diagonal] = mc_sse2<8, h263_mc_diagonal>;
}
