// AVX2 bodies of the scaler's general kernel rows; each gives the plain kernel's bytes
// exactly. Built with AVX2 enabled and run only where the flag word holds it.
#include <immintrin.h>

#include "video/vutil/vutil_scale_rows.h"

namespace {

__m128i load16(const void* at) {
  return _mm_loadu_si128(static_cast<const __m128i*>(at));
}

__m256i load32(const void* at) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(at));
}

// Columns 4g .. 4g + 7: two groups, one per 128-bit lane, as 32-bit sums >> 6.
__m256i two_groups(const uint8_t* line, const vutil_scale_groups& groups, int g) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i samples = _mm256_inserti128_si256(
      _mm256_castsi128_si256(load16(line + groups.bases[g])), load16(line + groups.bases[g + 1]), 1);
  samples = _mm256_shuffle_epi8(samples, load32(groups.shuffles[g]));
  __m256i pairs = _mm256_maddubs_epi16(samples, load32(groups.taps[g]));
  return _mm256_srai_epi32(_mm256_madd_epi16(pairs, ones), 6);
}

// The same where the pair shares one window: the window is repeated in both lanes.
__m256i pair_of_groups(const uint8_t* line, const vutil_scale_groups& groups, int p) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i samples = _mm256_broadcastsi128_si256(load16(line + groups.pair_bases[p]));
  samples = _mm256_shuffle_epi8(samples, load32(groups.pair_shuffles[p]));
  __m256i pairs = _mm256_maddubs_epi16(samples, load32(groups.taps[2 * p]));
  return _mm256_srai_epi32(_mm256_madd_epi16(pairs, ones), 6);
}

}  // namespace

int vutil_scale_filter_row_avx2(const uint8_t* line, const vutil_scale_groups& groups,
                                uint8_t* out, int width) {
  int j = 0;
  if (groups.pairs_fit) {
    // Words 0-3 8-11 | 4-7 12-15 and 16-19 24-27 | 20-23 28-31, bytes likewise after the
    // pack; one permutation of 32-bit lanes puts them in column order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; j + 32 <= width; j += 32) {
      int p = j / 8;
      __m256i first = _mm256_packs_epi32(pair_of_groups(line, groups, p),
                                         pair_of_groups(line, groups, p + 1));
      __m256i second = _mm256_packs_epi32(pair_of_groups(line, groups, p + 2),
                                          pair_of_groups(line, groups, p + 3));
      __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), bytes);
    }
  }
  for (; j + 16 <= width; j += 16) {
    int g = j / 4;
    // Words 0-3 8-11 | 4-7 12-15; the quadword swap puts them in column order.
    __m256i words = _mm256_packs_epi32(two_groups(line, groups, g), two_groups(line, groups, g + 2));
    words = _mm256_permute4x64_epi64(words, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     _mm_packus_epi16(_mm256_castsi256_si128(words),
                                      _mm256_extracti128_si256(words, 1)));
  }
  return j;
}

void vutil_scale_mix_rows_avx2(const uint8_t* top, const uint8_t* bottom, int l, uint8_t* out,
                               int width) {
  const __m256i weights =
      _mm256_set1_epi16(static_cast<int16_t>((64 - l) | (l << 8)));  // bytes (64 - l, l)
  int j = 0;
  for (; j + 32 <= width; j += 32) {
    __m256i t = load32(top + j), b = load32(bottom + j);
    __m256i low = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(t, b), weights);
    __m256i high = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(t, b), weights);
    const __m256i rounding = _mm256_set1_epi16(32);
    low = _mm256_srli_epi16(_mm256_add_epi16(low, rounding), 6);
    high = _mm256_srli_epi16(_mm256_add_epi16(high, rounding), 6);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_packus_epi16(low, high));
  }
  for (; j + 16 <= width; j += 16) {
    __m128i t = load16(top + j), b = load16(bottom + j);
    __m256i words = _mm256_maddubs_epi16(
        _mm256_setr_m128i(_mm_unpacklo_epi8(t, b), _mm_unpackhi_epi8(t, b)), weights);
    words = _mm256_srli_epi16(_mm256_add_epi16(words, _mm256_set1_epi16(32)), 6);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     _mm_packus_epi16(_mm256_castsi256_si128(words),
                                      _mm256_extracti128_si256(words, 1)));
  }
  for (; j < width; ++j)
    out[j] = static_cast<uint8_t>(((64 - l) * top[j] + l * bottom[j] + 32) >> 6);
}
