// AVX-VNNI body of the scaler's general kernel rows: each column's four taps in one byte dot
// product, which adds exactly into 32 bits. It gives the plain kernel's bytes exactly. Built
// with AVX2 and AVX-VNNI enabled and run only where the flag word holds both.
#include <immintrin.h>

#include "video/vutil/vutil_scale_rows.h"

namespace {

// A run of 32 columns: where its windows start, its pairs' shuffles from them and their
// taps, each advanced one run at a time (the tables hold runs back to back). A window serves
// one pair, or two where quads fit.
template <bool quads>
struct run_cursor {
  static constexpr int windows = quads ? 2 : 4;
  const int* bases;
  const uint8_t* shuffles;
  const int8_t* taps;
};

__m256i window(const uint8_t* line, int base) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + base)));
}

// Columns 8k .. 8k + 7 of the run from their window (repeated in both lanes), as 32-bit sums.
template <bool quads>
__m256i pair_of_groups(__m256i samples, const run_cursor<quads>& run, int k) {
  samples = _mm256_shuffle_epi8(
      samples, _mm256_load_si256(reinterpret_cast<const __m256i*>(run.shuffles + 32 * k)));
  __m256i taps = _mm256_load_si256(reinterpret_cast<const __m256i*>(run.taps + 32 * k));
  return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), samples, taps);
}

// Words of the run's columns 8k .. 8k + 15 (0-3 8-11 | 4-7 12-15), sums >> 6: shifted as
// words where the sums fit them, else shifted first.
template <bool words_fit, bool quads>
__m256i two_pairs(const uint8_t* line, const run_cursor<quads>& run, int k) {
  __m256i a, b;
  if constexpr (quads) {
    __m256i samples = window(line, run.bases[k / 2]);
    a = pair_of_groups(samples, run, k);
    b = pair_of_groups(samples, run, k + 1);
  } else {
    a = pair_of_groups(window(line, run.bases[k]), run, k);
    b = pair_of_groups(window(line, run.bases[k + 1]), run, k + 1);
  }
  if constexpr (words_fit) return _mm256_srai_epi16(_mm256_packs_epi32(a, b), 6);
  return _mm256_packs_epi32(_mm256_srai_epi32(a, 6), _mm256_srai_epi32(b, 6));
}

template <bool words_fit, bool quads>
int filter_row(const uint8_t* line, const vutil_scale_groups& groups, uint8_t* out, int width) {
  // Words 0-3 8-11 | 4-7 12-15 and 16-19 24-27 | 20-23 28-31, bytes likewise after the pack;
  // one permutation of 32-bit lanes puts them in column order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int runs = width / 32;
  run_cursor<quads> run{quads ? groups.quad_bases : groups.pair_bases,
                        quads ? groups.quad_shuffles[0] : groups.pair_shuffles[0],
                        groups.taps[0]};
  for (int r = 0; r < runs; ++r) {
    __m256i bytes = _mm256_packus_epi16(two_pairs<words_fit>(line, run, 0),
                                        two_pairs<words_fit>(line, run, 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(bytes, order));
    out += 32;
    run.bases += run.windows;
    run.shuffles += 128;
    run.taps += 128;
  }
  return 32 * runs;
}

}  // namespace

int vutil_scale_filter_row_avx_vnni(const uint8_t* line, const vutil_scale_groups& groups,
                                    uint8_t* out, int width) {
  if (!groups.pairs_fit) return 0;
  // Quads fit only enlargements, whose B-spline taps are all positive: their sums fit words.
  if (groups.quads_fit && groups.sums_fit_words)
    return filter_row<true, true>(line, groups, out, width);
  return groups.sums_fit_words ? filter_row<true, false>(line, groups, out, width)
                               : filter_row<false, false>(line, groups, out, width);
}
