// Helpers shared by the AVX2 bodies of the SAD kernels and the intra analysis; included only
// by files built for AVX2.
#pragma once

#include <immintrin.h>

// The totals of four SAD accumulators (64-bit lanes, each total below 2^16) as four 32-bit
// lanes: two accumulators share a register, then the lanes are added up once for all four.
inline __m128i h264_fold_four_sads(__m256i first, __m256i second, __m256i third, __m256i fourth) {
  const __m256i pair = _mm256_blend_epi32(first, _mm256_slli_epi64(second, 32), 0xAA);
  const __m256i other_pair = _mm256_blend_epi32(third, _mm256_slli_epi64(fourth, 32), 0xAA);
  const __m256i halves =
      _mm256_add_epi32(_mm256_unpacklo_epi64(pair, other_pair), _mm256_unpackhi_epi64(pair, other_pair));
  return _mm_add_epi32(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
}
