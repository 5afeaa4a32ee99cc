// AVX2 bodies of the sub-sample SAD kernels: two rows of 16 columns per register. This file is
// compiled with AVX2 enabled (cmake/modules.cmake gives every *_avx2.cpp that option); its
// bodies run only when the flag word holds AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <utility>

#include "video/h264/h264_sad_avx2_internal.h"
#include "video/h264/h264_sad_internal.h"
#include "video/h264/h264_sad_x86_internal.h"

namespace {

// Rows y and y + 1 of 16 columns.
__m256i load_two_rows(const uint8_t* at, ptrdiff_t stride) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + stride)), 1);
}
__m128i load_row(const uint8_t* at, int columns) {
  return columns == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(at))
                       : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
}

// A strip of 16 columns (two rows at a time) or of 8 (one row at a time); 64-bit partial sums.
template <int XFrac, int YFrac>
[[gnu::always_inline]] inline __m256i strip_sad(const uint8_t* reference, ptrdiff_t reference_stride,
                                                const uint8_t* source, ptrdiff_t source_stride, int columns,
                                                int height) {
  __m256i sum = _mm256_setzero_si256();
  int y = 0;
  if (columns == 16)
    for (; y + 2 <= height; y += 2) {
      const uint8_t* at = reference + y * reference_stride;
      const __m256i predicted = h264_subpel_approximate<XFrac, YFrac>(
          [&](int dx, int dy) { return load_two_rows(at + dy * reference_stride + dx, reference_stride); },
          [](__m256i a, __m256i b) { return _mm256_avg_epu8(a, b); });
      sum = _mm256_add_epi64(sum, _mm256_sad_epu8(predicted, load_two_rows(source + y * source_stride, source_stride)));
    }
  for (; y < height; ++y) {
    const uint8_t* at = reference + y * reference_stride;
    const __m128i predicted = h264_subpel_approximate<XFrac, YFrac>(
        [&](int dx, int dy) { return load_row(at + dy * reference_stride + dx, columns); },
        [](__m128i a, __m128i b) { return _mm_avg_epu8(a, b); });
    sum = _mm256_add_epi64(sum, _mm256_castsi128_si256(_mm_sad_epu8(predicted, load_row(source + y * source_stride, columns))));
  }
  return sum;
}

// The four 64-bit partial sums of a strip folded into the SAD.
int folded_sad(__m256i sum) {
  const __m128i folded = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  return _mm_cvtsi128_si32(folded) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(folded, folded));
}

// Any other size, strip by strip.
template <int XFrac, int YFrac>
[[gnu::noinline]] int subpel_sad_strips(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                                        ptrdiff_t source_stride, int width, int height) {
  __m256i sum = _mm256_setzero_si256();
  for (int x = 0; x < width; x += 16) {
    const int columns = width - x >= 16 ? 16 : 8;
    sum = _mm256_add_epi64(sum, strip_sad<XFrac, YFrac>(reference + x, reference_stride, source + x, source_stride,
                                                        columns, height));
  }
  return folded_sad(sum);
}

// A 16x16 block, the refinement's positions after its first pass and the exact check's SAD:
// one strip of a known height, its row pairs without the walk's counters and registers.
template <int XFrac, int YFrac>
int subpel_sad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source, ptrdiff_t source_stride,
               int width, int height) {
  if (width != 16 || height != 16)
    return subpel_sad_strips<XFrac, YFrac>(reference, reference_stride, source, source_stride, width, height);
  return folded_sad(strip_sad<XFrac, YFrac>(reference, reference_stride, source, source_stride, 16, 16));
}

int sad16x16_avx2(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b, ptrdiff_t b_stride) {
  return subpel_sad<0, 0>(a, a_stride, b, b_stride, 16, 16);
}

// The four neighbours one quarter sample from the position at (XFrac, YFrac)
// (h264_sad_around_fn), two rows at a time: each neighbour's samples by its own slot's
// averages, the loads and averages that two neighbours share made once.
template <int XFrac, int YFrac>
void sad_around(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                ptrdiff_t source_stride, int sads[4]) {
  __m256i sums[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                     _mm256_setzero_si256()};
  for (int y = 0; y < 16; y += 2) {
    const uint8_t* at = reference + y * reference_stride;
    const __m256i src = load_two_rows(source + y * source_stride, source_stride);
    auto add = [&]<int D>() {
      constexpr h264_subpel_neighbour n =
          h264_subpel_neighbour_of(XFrac, YFrac, h264_sad_around_dx[D], h264_sad_around_dy[D]);
      const __m256i predicted = h264_subpel_approximate<n.x_frac, n.y_frac>(
          [&](int dx, int dy) {
            return load_two_rows(at + (n.y_offset + dy) * reference_stride + n.x_offset + dx, reference_stride);
          },
          [](__m256i a, __m256i b) { return _mm256_avg_epu8(a, b); });
      sums[D] = _mm256_add_epi64(sums[D], _mm256_sad_epu8(predicted, src));
    };
    add.template operator()<0>();
    add.template operator()<1>();
    add.template operator()<2>();
    add.template operator()<3>();
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sads), h264_fold_four_sads(sums[0], sums[1], sums[2], sums[3]));
}

// The four neighbours of a whole-sample position (h264_sad_cross_fn) over a strip of 16
// columns, the horizontal pair in the low half of a register and the vertical pair in the
// high half: one register holds the samples before the middle (column -1 of the row low, the
// row above high), another those after it (column +1 low, the row below high), and the
// middle row fills both halves, so that each average, SAD and add serves two directions. The
// sums gather left and above in `before`, right and below in `after`, two 64-bit lanes each.
template <int Step>
[[gnu::always_inline]] inline void cross_strip16(const uint8_t* reference, ptrdiff_t reference_stride,
                                                 const uint8_t* source, ptrdiff_t source_stride, int height,
                                                 __m256i& before, __m256i& after) {
  auto both_halves = [](const uint8_t* at) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  };
  auto halves = [](const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
  };
  auto add_row = [&](const uint8_t* row, const uint8_t* source_row) {
    const __m256i middle = both_halves(row);
    __m256i first = _mm256_avg_epu8(halves(row - 1, row - reference_stride), middle);
    __m256i second = _mm256_avg_epu8(middle, halves(row + 1, row + reference_stride));
    if constexpr (Step == 1) {
      first = _mm256_avg_epu8(middle, first);
      second = _mm256_avg_epu8(middle, second);
    }
    const __m256i src = both_halves(source_row);
    before = _mm256_add_epi64(before, _mm256_sad_epu8(first, src));
    after = _mm256_add_epi64(after, _mm256_sad_epu8(second, src));
  };
  // Two rows a step, both reached from one pointer per plane by the stride (the second row's
  // "above" is the first's middle), so that the pointers move by one add per two rows (four
  // rows a step would keep fewer adds, but the compiler then shares loads between the rows at
  // the cost of more instructions than it saves).
  int y = 0;
  for (; y + 2 <= height; y += 2) {
    add_row(reference, source);
    add_row(reference + reference_stride, source + source_stride);
    // Opaque, the pointers stay the base of the two rows' addresses instead of pointers per row.
    asm("" : "+r"(reference), "+r"(source));
    reference += 2 * reference_stride;
    source += 2 * source_stride;
  }
  if (y < height) add_row(reference, source);
}

// The four SADs, left, right, above, below, from the sums of cross_strip16.
[[gnu::always_inline]] inline void store_cross16_sads(__m256i before, __m256i after, int sads[4]) {
  // By half: left and right (low), above and below (high), as 64-bit totals.
  const __m256i totals = _mm256_add_epi64(_mm256_unpacklo_epi64(before, after), _mm256_unpackhi_epi64(before, after));
  const __m128 horizontal = _mm_castsi128_ps(_mm256_castsi256_si128(totals));
  const __m128 vertical = _mm_castsi128_ps(_mm256_extracti128_si256(totals, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sads), _mm_castps_si128(_mm_shuffle_ps(horizontal, vertical, 0x88)));
}

// Any other size: 16-column strips so, an 8-column strip left over by the 128-bit walk, its
// four sums joined to the halves they belong in.
template <int Step>
[[gnu::noinline]] void sad_cross16_strips(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                                          ptrdiff_t source_stride, int width, int height, int sads[4]) {
  __m256i before = _mm256_setzero_si256(), after = _mm256_setzero_si256();
  int x = 0;
  for (; x + 16 <= width; x += 16)
    cross_strip16<Step>(reference + x, reference_stride, source + x, source_stride, height, before, after);
  if (x < width) {
    __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    cross_strip<Step, 8>(reference + x, reference_stride, source + x, source_stride, height, sums);
    before = _mm256_add_epi64(before, _mm256_setr_m128i(sums[0], sums[2]));
    after = _mm256_add_epi64(after, _mm256_setr_m128i(sums[1], sums[3]));
  }
  store_cross16_sads(before, after, sads);
}

// The 16x16 refinement, the usual caller, takes one strip of a known height.
template <int Step>
void sad_cross16(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                 ptrdiff_t source_stride, int width, int height, int sads[4]) {
  if (width != 16 || height != 16)
    return sad_cross16_strips<Step>(reference, reference_stride, source, source_stride, width, height, sads);
  __m256i before = _mm256_setzero_si256(), after = _mm256_setzero_si256();
  cross_strip16<Step>(reference, reference_stride, source, source_stride, 16, before, after);
  store_cross16_sads(before, after, sads);
}

template <size_t... Slots>
void fill(h264_enc_sad_kernels* table, std::index_sequence<Slots...>) {
  ((table->around[Slots] = &sad_around<Slots % 4, Slots / 4>), ...);
  ((table->h264enc_subpel_table[Slots] = &subpel_sad<Slots % 4, Slots / 4>), ...);
  ((table->h264enc_sad_table[Slots] =
        h264_sad_has_subpel16(Slots) ? &subpel_sad<Slots % 4, Slots / 4> : table->h264enc_subpel_table[Slots]),
   ...);
}

}  // namespace

void h264_sad_init_avx2(h264_enc_sad_kernels* table) {
  fill(table, std::make_index_sequence<h264_subpel_positions>());
  table->sad16x16 = &sad16x16_avx2;
  // The SSE2 walks, encoded with three operands (h264_sad_x86_internal.h); the whole-sample
  // four 8x8 SADs take the source from memory whatever its alignment. The neighbours of a
  // whole-sample position have a body of their own.
  table->quad8x8[0] = &whole_sad_quad<false>;
  table->whole_quads8x8 = &whole_sad_quads;
  table->cross[0] = &sad_cross16<1>;
  table->cross[1] = &sad_cross16<2>;
}
#endif
