// SSE2 bodies of the motion compensation family. Luma works in strips of 8 columns with 16-bit
// lanes: 6-tap sums by multiplies, the centre position's second pass in 32 bits through
// multiply-add of 16-bit pairs, quarter samples by pavgb. Width 4 keeps the reference body,
// since 8-column loads would read past the block's footprint.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstring>
#include <utility>

#include "platform/cpu.h"
#include "video/h264/h264_mc_internal.h"

namespace {

constexpr int kMaxHeight = 16;

__m128i load8(const uint8_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }
__m128i widen8(const uint8_t* at) { return _mm_unpacklo_epi8(load8(at), _mm_setzero_si128()); }
void store8(uint8_t* at, __m128i value) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), value); }

// Unrounded 6-tap sums of eight neighbouring positions along `step` (1: across a row).
__m128i tap6(const uint8_t* p, ptrdiff_t step) {
  const __m128i outer = _mm_add_epi16(widen8(p - 2 * step), widen8(p + 3 * step));
  const __m128i middle = _mm_add_epi16(widen8(p - step), widen8(p + 2 * step));
  const __m128i inner = _mm_add_epi16(widen8(p), widen8(p + step));
  return _mm_add_epi16(_mm_sub_epi16(outer, _mm_mullo_epi16(middle, _mm_set1_epi16(5))),
                       _mm_mullo_epi16(inner, _mm_set1_epi16(20)));
}

// Clip1((sum + 16) >> 5) as bytes (in both halves).
__m128i round_half(__m128i sum) {
  const __m128i value = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(value, value);
}

// Clip1((j1 + 512) >> 10) of six rows of unrounded horizontal sums.
__m128i centre(const __m128i* rows) {
  const __m128i outer_inner = _mm_set1_epi32((-5 << 16) | 1);  // pairs (1, -5)
  const __m128i middle = _mm_set1_epi32((20 << 16) | 20);
  const __m128i inner_outer = _mm_set1_epi32((1 << 16) | 0xFFFB);  // pairs (-5, 1)
  __m128i half[2];
  for (int part = 0; part < 2; ++part) {
    auto pair = [&](__m128i a, __m128i b) { return part ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b); };
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(pair(rows[0], rows[1]), outer_inner),
                                _mm_madd_epi16(pair(rows[2], rows[3]), middle));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(pair(rows[4], rows[5]), inner_outer));
    half[part] = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(512)), 10);
  }
  const __m128i value = _mm_packs_epi32(half[0], half[1]);
  return _mm_packus_epi16(value, value);
}

template <int XFrac, int YFrac>
void qpel_strip(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, ptrdiff_t dst_stride, int height) {
  constexpr bool uses_centre = (XFrac == 2 && YFrac != 0) || (YFrac == 2 && XFrac != 0);
  __m128i sums[kMaxHeight + 5];  // unrounded horizontal sums of rows -2 .. height + 2
  if constexpr (uses_centre)
    for (int row = 0; row < height + 5; ++row) sums[row] = tap6(src + (row - 2) * stride, 1);
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = src + y * stride;
    __m128i out;
    if constexpr (XFrac == 0 && YFrac == 0) {
      out = load8(p);
    } else if constexpr (YFrac == 0) {
      const __m128i b = round_half(tap6(p, 1));
      out = XFrac == 2 ? b : _mm_avg_epu8(b, load8(p + (XFrac == 3)));
    } else if constexpr (XFrac == 0) {
      const __m128i h = round_half(tap6(p, stride));
      out = YFrac == 2 ? h : _mm_avg_epu8(h, load8(p + (YFrac == 3) * stride));
    } else if constexpr (XFrac == 2) {
      const __m128i j = centre(sums + y);
      out = YFrac == 2 ? j : _mm_avg_epu8(j, round_half(sums[y + 2 + (YFrac == 3)]));
    } else if constexpr (YFrac == 2) {
      out = _mm_avg_epu8(centre(sums + y), round_half(tap6(p + (XFrac == 3), stride)));
    } else {
      const __m128i b = round_half(tap6(p + (YFrac == 3) * stride, 1));
      out = _mm_avg_epu8(b, round_half(tap6(p + (XFrac == 3), stride)));
    }
    store8(dst + y * dst_stride, out);
  }
}

template <int XFrac, int YFrac>
void qpel_sse2(const uint8_t* src, ptrdiff_t src_stride, int, int, uint8_t* dst, ptrdiff_t dst_stride, int width,
               int height) {
  for (int x = 0; x < width; x += 8) qpel_strip<XFrac, YFrac>(src + x, src_stride, dst + x, dst_stride, height);
}

template <size_t... Slots>
void fill(h264_qpel_fn** slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = &qpel_sse2<Slots % 4, Slots / 4>), ...);
}

__m128i load32(const uint8_t* at) {
  int value;
  std::memcpy(&value, at, 4);
  return _mm_cvtsi32_si128(value);
}

// Chroma of 4 or 8 columns: the four weights in 16-bit lanes (sums stay below 64 x 255).
template <int W>
void chroma_block_sse2(const uint8_t* src, ptrdiff_t src_stride, int x_frac, int y_frac, uint8_t* dst,
                       ptrdiff_t dst_stride, int height) {
  const __m128i zero = _mm_setzero_si128();
  auto row = [&](const uint8_t* at) { return _mm_unpacklo_epi8(W == 8 ? load8(at) : load32(at), zero); };
  auto store = [&](uint8_t* at, __m128i value) {
    if constexpr (W == 8) {
      store8(at, value);
    } else {
      const int word = _mm_cvtsi128_si32(value);
      std::memcpy(at, &word, 4);
    }
  };
  if (x_frac == 0 && y_frac == 0) {
    for (int y = 0; y < height; ++y) store(dst + y * dst_stride, W == 8 ? load8(src + y * src_stride)
                                                                        : load32(src + y * src_stride));
    return;
  }
  const __m128i w00 = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * (8 - y_frac)));
  const __m128i w10 = _mm_set1_epi16(static_cast<int16_t>(x_frac * (8 - y_frac)));
  const __m128i w01 = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * y_frac));
  const __m128i w11 = _mm_set1_epi16(static_cast<int16_t>(x_frac * y_frac));
  __m128i top = _mm_add_epi16(_mm_mullo_epi16(row(src), w00), _mm_mullo_epi16(row(src + 1), w10));
  for (int y = 0; y < height; ++y) {
    const uint8_t* below = src + (y + 1) * src_stride;
    const __m128i s01 = row(below), s11 = row(below + 1);
    __m128i sum = _mm_add_epi16(top, _mm_add_epi16(_mm_mullo_epi16(s01, w01), _mm_mullo_epi16(s11, w11)));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
    store(dst + y * dst_stride, _mm_packus_epi16(sum, sum));
    top = _mm_add_epi16(_mm_mullo_epi16(s01, w00), _mm_mullo_epi16(s11, w10));
  }
}

}  // namespace

void h264_mc_init_x86(h264_mc_table* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  fill(table->qpel.kernel[h264_mc_width_class(8)], std::make_index_sequence<h264_qpel_positions>());
  fill(table->qpel.kernel[h264_mc_width_class(16)], std::make_index_sequence<h264_qpel_positions>());
  table->chroma[h264_chroma_width_class(4)] = &chroma_block_sse2<4>;
  table->chroma[h264_chroma_width_class(8)] = &chroma_block_sse2<8>;
}
#endif
