// AVX2 bodies of the scaler: the general kernel's rows and the doubling kernel; each gives
// the plain kernel's bytes exactly. Built with AVX2 enabled and run only where the flag word
// holds it.
#include <immintrin.h>

#include <cstddef>

#include "video/vutil/vutil_scale_internal.h"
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
  __m256i samples = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(line + groups.bases[g])),
                                            load16(line + groups.bases[g + 1]), 1);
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

// The doubling kernel's 3/4 : 1/4 mix, rounded as the plain kernel's two averages.
__m256i near_mix(__m256i near_value, __m256i far_value) {
  return _mm256_avg_epu8(near_value, _mm256_avg_epu8(near_value, far_value));
}

__m128i near_mix(__m128i near_value, __m128i far_value) {
  return _mm_avg_epu8(near_value, _mm_avg_epu8(near_value, far_value));
}

int near_mix(int near_value, int far_value) {
  return (near_value + ((near_value + far_value + 1) >> 1) + 1) >> 1;
}

constexpr int kDoubleColumnsMax = 1024;

}  // namespace

int vutil_scale_filter_row_avx2(const uint8_t* line, const vutil_scale_groups& groups, uint8_t* out,
                                int width, int first) {
  int j = first;
  if (groups.pairs_fit) {
    // Words 0-3 8-11 | 4-7 12-15 and 16-19 24-27 | 20-23 28-31, bytes likewise after the
    // pack; one permutation of 32-bit lanes puts them in column order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; j + 32 <= width; j += 32) {
      int p = j / 8;
      __m256i first =
          _mm256_packs_epi32(pair_of_groups(line, groups, p), pair_of_groups(line, groups, p + 1));
      __m256i second = _mm256_packs_epi32(pair_of_groups(line, groups, p + 2),
                                          pair_of_groups(line, groups, p + 3));
      __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), bytes);
    }
  }
  for (; j + 16 <= width; j += 16) {
    int g = j / 4;
    // Words 0-3 8-11 | 4-7 12-15; the quadword swap puts them in column order.
    __m256i words =
        _mm256_packs_epi32(two_groups(line, groups, g), two_groups(line, groups, g + 2));
    words = _mm256_permute4x64_epi64(words, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + j),
        _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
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
    // (x + 32) >> 6 as (x x 512 + 2^14) >> 15 in one step: exact for 0 <= x <= 255 x 64.
    const __m256i scale = _mm256_set1_epi16(512);
    low = _mm256_mulhrs_epi16(low, scale);
    high = _mm256_mulhrs_epi16(high, scale);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_packus_epi16(low, high));
  }
  for (; j + 16 <= width; j += 16) {
    __m128i t = load16(top + j), b = load16(bottom + j);
    __m256i words = _mm256_maddubs_epi16(
        _mm256_setr_m128i(_mm_unpacklo_epi8(t, b), _mm_unpackhi_epi8(t, b)), weights);
    words = _mm256_srli_epi16(_mm256_add_epi16(words, _mm256_set1_epi16(32)), 6);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + j),
        _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
  }
  for (; j < width; ++j)
    out[j] = static_cast<uint8_t>(((64 - l) * top[j] + l * bottom[j] + 32) >> 6);
}

// Doubling at the exact ratio 0.5 from even outputs (as the SSE2 body): each line mixes its
// near and far source lines, then output 2k takes mixed sample k with k - 1, 2k + 1 with
// k + 1.
void vutil_scale_double_avx2(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
                             const uint8_t* source, int source_stride, uint8_t* destination,
                             int destination_stride, int width, int rows) {
  if (xx != 0x8000 || yy != 0x8000 || x_fraction != 0x4000 || y_fraction != 0x4000 ||
      width > kDoubleColumnsMax || reinterpret_cast<uintptr_t>(destination) % 8 != 0) {
    vutil_scale_double(x_fraction, xx, y_fraction, yy, source, source_stride, destination,
                       destination_stride, width, rows);
    return;
  }
  // Vertically mixed samples of source columns -1 .. width / 2 + 1, at index column + 1.
  alignas(32) uint8_t mixed[kDoubleColumnsMax / 2 + 64];
  int columns = (width - 1) / 2 + 3;
  for (int i = 0; i < rows; ++i) {
    const uint8_t* near_line = source + static_cast<ptrdiff_t>(i >> 1) * source_stride - 1;
    const uint8_t* far_line = near_line + ((i & 1) ? source_stride : -source_stride);
    int t = 0;
    for (; t + 32 <= columns; t += 32)
      _mm256_store_si256(reinterpret_cast<__m256i*>(mixed + t),
                         near_mix(load32(near_line + t), load32(far_line + t)));
    for (; t + 16 <= columns; t += 16)
      _mm_store_si128(reinterpret_cast<__m128i*>(mixed + t),
                      near_mix(load16(near_line + t), load16(far_line + t)));
    for (; t < columns; ++t) mixed[t] = static_cast<uint8_t>(near_mix(near_line[t], far_line[t]));
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    int j = 0;
    for (; j + 64 <= width; j += 64) {
      const uint8_t* at = mixed + j / 2;
      __m256i centre = load32(at + 1);
      __m256i even = near_mix(centre, load32(at));
      __m256i odd = near_mix(centre, load32(at + 2));
      // Outputs 0-15 | 32-47 and 16-31 | 48-63.
      __m256i low = _mm256_unpacklo_epi8(even, odd), high = _mm256_unpackhi_epi8(even, odd);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                          _mm256_permute2x128_si256(low, high, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + 32),
                          _mm256_permute2x128_si256(low, high, 0x31));
    }
    for (; j + 32 <= width; j += 32) {
      const uint8_t* at = mixed + j / 2;
      __m128i centre = load16(at + 1);
      __m128i even = near_mix(centre, load16(at));
      __m128i odd = near_mix(centre, load16(at + 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_unpacklo_epi8(even, odd));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 16), _mm_unpackhi_epi8(even, odd));
    }
    for (; j < width; ++j) {
      int k = j / 2 + 1;
      out[j] = static_cast<uint8_t>(near_mix(mixed[k], mixed[(j & 1) ? k + 1 : k - 1]));
    }
  }
}

void vutil_scale_double_row_avx2(const uint8_t* near_line, const uint8_t* far_line, int width,
                                 uint8_t* out) {
  // Mixed samples 32 at a time, kept in registers: the neighbours left and right of a run
  // are the run shifted by one sample, with one sample of the run before or after it (read
  // back from memory, the shifted runs would wait for their stores). The last run's lines
  // are loaded under a mask, never past `width`, and its samples past the end repeat the
  // last one.
  auto last_value = static_cast<uint8_t>(near_mix(near_line[width - 1], far_line[width - 1]));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(last_value));
  const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                         30, 31);
  auto mixed = [&](int k) {
    int left = width - k;
    if (left >= 32) return near_mix(load32(near_line + k), load32(far_line + k));
    __m256i words = _mm256_cmpgt_epi32(_mm256_set1_epi32(left / 4),
                                       _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i value =
        near_mix(_mm256_maskload_epi32(reinterpret_cast<const int*>(near_line + k), words),
                 _mm256_maskload_epi32(reinterpret_cast<const int*>(far_line + k), words));
    __m256i past = _mm256_cmpgt_epi8(index, _mm256_set1_epi8(static_cast<char>(left - 1)));
    return _mm256_blendv_epi8(value, last, past);
  };
  __m256i current = mixed(0);
  __m256i previous = _mm256_broadcastb_epi8(_mm256_castsi256_si128(current));
  for (int k = 0; k < width; k += 32) {
    __m256i next = k + 32 < width ? mixed(k + 32) : last;
    __m256i left =
        _mm256_alignr_epi8(current, _mm256_permute2x128_si256(previous, current, 0x21), 15);
    __m256i right =
        _mm256_alignr_epi8(_mm256_permute2x128_si256(current, next, 0x21), current, 1);
    __m256i even = near_mix(current, left), odd = near_mix(current, right);
    // Outputs 0-15 | 32-47 and 16-31 | 48-63.
    __m256i low = _mm256_unpacklo_epi8(even, odd), high = _mm256_unpackhi_epi8(even, odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 32),
                        _mm256_permute2x128_si256(low, high, 0x31));
    previous = current;
    current = next;
  }
}
