// video/h264/h264_sad_x86_internal.h: the kernels that the x86 bodies of every level share, a
// row at a time in 128-bit registers: the four neighbours of a whole-sample position
// (h264_sad_cross_fn) and the whole-sample four 8x8 SADs. Everything here has internal linkage, so each translation unit (compiled
// for its own instruction set) keeps its own copy: the AVX2 level's is the same walk with
// three-operand instructions, which keep the rows' registers without the copies that SSE2's
// destructive averages need.
#pragma once
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "video/h264/h264_sad.h"

namespace {

template <int Columns>
inline __m128i load(const uint8_t* at) {
  if constexpr (Columns == 8)
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
  else
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline __m128i average(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }

// The four 8x8 SADs from the 64-bit sums of the upper and the lower half (left block low, right
// block high): their low words, packed to 16 bits (exact: an 8x8 SAD fits), are the four lanes.
inline h264_sad_quad packed_quad(__m128i upper, __m128i lower) {
  const __m128i words = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(upper), _mm_castsi128_ps(lower), 0x88));
  const int64_t packed = _mm_cvtsi128_si64(_mm_packs_epi32(words, words));
  h264_sad_quad sads;
  std::memcpy(sads.sad, &packed, sizeof sads.sad);
  return sads;
}

// The whole-sample four 8x8 SADs, the SAD taking each source row straight from memory, so that
// a row costs a load, a SAD and an add: SSE2 only for a source whose rows lie on 16-byte
// boundaries (AlignedSource), three-operand encodings for any. Each four rows are reached from
// one pointer by the stride times 0 to 3.
template <bool AlignedSource>
h264_sad_quad whole_sad_quad(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                             ptrdiff_t source_stride) {
  const ptrdiff_t reference_stride3 = 3 * reference_stride, source_stride3 = 3 * source_stride;
  auto row = [](const uint8_t* reference_row, const uint8_t* source_row) {
    const __m128i* source_samples = reinterpret_cast<const __m128i*>(source_row);
    return _mm_sad_epu8(load<16>(reference_row),
                        AlignedSource ? _mm_load_si128(source_samples) : _mm_loadu_si128(source_samples));
  };
  __m128i sums[4];  // by four rows: the left 8x8 block's SAD in the low half, the right's in the high
  for (int rows = 0; rows < 4; ++rows) {
    sums[rows] = _mm_add_epi64(
        _mm_add_epi64(row(reference, source), row(reference + reference_stride, source + source_stride)),
        _mm_add_epi64(row(reference + 2 * reference_stride, source + 2 * source_stride),
                      row(reference + reference_stride3, source + source_stride3)));
    // Opaque to the compiler, the pointers stay the base of the four rows' addresses and move
    // by one add, instead of giving way to pointers per row built from one another.
    asm("" : "+r"(reference), "+r"(source));
    reference += 4 * reference_stride;
    source += 4 * source_stride;
  }
  const __m128i upper = _mm_add_epi64(sums[0], sums[1]), lower = _mm_add_epi64(sums[2], sums[3]);
  return packed_quad(upper, lower);
}

// The whole-sample four 8x8 SADs at four reference positions (h264_sad_quads_fn): each source
// row is loaded once and measured against the four positions' rows, which the three-operand
// encodings take straight from memory. Every position's row is reached from its own pointer by
// one offset, which moves by one add a row.
inline void whole_sad_quads(const uint8_t* const references[4], ptrdiff_t reference_stride, const uint8_t* source,
                            ptrdiff_t source_stride, h264_sad_quad sads[4]) {
  const uint8_t *const at0 = references[0], *const at1 = references[1], *const at2 = references[2],
                       *const at3 = references[3];
  ptrdiff_t offset = 0;
  // The 8 rows of one band from the source's and the offset's current rows on: by position,
  // the left block's SAD low, the right's high.
  auto band = [&](__m128i sums[4]) {
    for (int y = 0; y < 8; ++y) {
      const __m128i src = load<16>(source);
      const __m128i sad[4] = {_mm_sad_epu8(src, load<16>(at0 + offset)), _mm_sad_epu8(src, load<16>(at1 + offset)),
                              _mm_sad_epu8(src, load<16>(at2 + offset)), _mm_sad_epu8(src, load<16>(at3 + offset))};
      for (int p = 0; p < 4; ++p) {
        sums[p] = y == 0 ? sad[p] : _mm_add_epi64(sums[p], sad[p]);
        // Opaque, each sum stays one register that every row adds to, instead of trees of
        // partial sums that spill.
        asm("" : "+x"(sums[p]));
      }
      offset += reference_stride;
      source += source_stride;
      // Opaque, the offset and the source stay one register each, instead of pointers per row.
      asm("" : "+r"(offset), "+r"(source));
    }
  };
  __m128i upper[4], lower[4];
  band(upper);
  band(lower);
  // Each position's four SADs as 32-bit lanes, two positions packed to 16 bits a store.
  auto lanes = [&](int p) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(upper[p]), _mm_castsi128_ps(lower[p]), 0x88));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sads), _mm_packs_epi32(lanes(0), lanes(1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sads + 2), _mm_packs_epi32(lanes(2), lanes(3)));
}

// The four neighbours of a whole-sample position (h264_sad_cross_fn) over one strip of
// `Columns` columns. Each reference row is loaded once at columns -1, 0 and +1; the middle load
// is also the row below the previous output row. A half step is the average of the middle
// sample with its neighbour, a quarter step that average once more with the middle sample: the
// slot kernels' values, as pavgb commutes. The vertical half step between two rows serves as
// the upper row's "below" and the lower row's "above".
template <int Step, int Columns>
[[gnu::always_inline]] inline void cross_strip(const uint8_t* reference, ptrdiff_t reference_stride,
                                               const uint8_t* source, ptrdiff_t source_stride, int height,
                                               __m128i sums[4]) {
  // Output row y from its middle row and the half step above it; gives the row below and the
  // half step below, the next row's middle and half step above.
  auto add_row = [&](int y, __m128i middle, __m128i half_above, __m128i& below, __m128i& half_below) {
    const uint8_t* row = reference + y * reference_stride;
    below = load<Columns>(row + reference_stride);
    __m128i left = average(load<Columns>(row - 1), middle), right = average(middle, load<Columns>(row + 1));
    half_below = average(middle, below);
    __m128i up = half_above, down = half_below;
    if constexpr (Step == 1) {
      left = average(middle, left);
      right = average(middle, right);
      up = average(middle, up);
      down = average(middle, down);
    }
    const __m128i src = load<Columns>(source + y * source_stride);
    sums[0] = _mm_add_epi64(sums[0], _mm_sad_epu8(left, src));
    sums[1] = _mm_add_epi64(sums[1], _mm_sad_epu8(right, src));
    sums[2] = _mm_add_epi64(sums[2], _mm_sad_epu8(up, src));
    sums[3] = _mm_add_epi64(sums[3], _mm_sad_epu8(down, src));
  };
  __m128i middle = load<Columns>(reference);
  __m128i half_above = average(load<Columns>(reference - reference_stride), middle);
  // Two rows a step, the second taking the first's results in other variables: the rows'
  // registers swap roles instead of being copied (heights are even but for the last row).
  int y = 0;
  for (; y + 2 <= height; y += 2) {
    __m128i next_middle, next_half_above;
    add_row(y, middle, half_above, next_middle, next_half_above);
    add_row(y + 1, next_middle, next_half_above, middle, half_above);
  }
  if (y < height) add_row(y, middle, half_above, middle, half_above);
}

// The four SADs from their sums: two 64-bit sums per direction, each pair folded, then the
// four low words gathered.
[[gnu::always_inline]] inline void store_cross_sads(const __m128i sums[4], int sads[4]) {
  const __m128i lr = _mm_add_epi64(_mm_unpacklo_epi64(sums[0], sums[1]), _mm_unpackhi_epi64(sums[0], sums[1]));
  const __m128i ud = _mm_add_epi64(_mm_unpacklo_epi64(sums[2], sums[3]), _mm_unpackhi_epi64(sums[2], sums[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sads),
                   _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lr), _mm_castsi128_ps(ud), 0x88)));
}

// Any other size, strip by strip.
template <int Step>
[[gnu::noinline]] void sad_cross_strips(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
                                        ptrdiff_t source_stride, int width, int height, int sads[4]) {
  __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  int x = 0;
  for (; x + 16 <= width; x += 16)
    cross_strip<Step, 16>(reference + x, reference_stride, source + x, source_stride, height, sums);
  if (x < width) cross_strip<Step, 8>(reference + x, reference_stride, source + x, source_stride, height, sums);
  store_cross_sads(sums, sads);
}

// The 16x16 refinement, the usual caller, takes one strip of a known height.
template <int Step>
void sad_cross(const uint8_t* reference, ptrdiff_t reference_stride, const uint8_t* source,
               ptrdiff_t source_stride, int width, int height, int sads[4]) {
  if (width != 16 || height != 16)
    return sad_cross_strips<Step>(reference, reference_stride, source, source_stride, width, height, sads);
  __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  cross_strip<Step, 16>(reference, reference_stride, source, source_stride, 16, sums);
  store_cross_sads(sums, sads);
}

}  // namespace
