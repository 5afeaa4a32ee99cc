// SSE2 bodies of the motion compensation family. Luma works in strips of 16 or 8 columns with
// 16-bit lanes: 6-tap sums by multiplies, the centre position's second pass in 32 bits through
// multiply-add of 16-bit pairs, quarter samples by pavgb. Width 4 keeps the reference body,
// since 8-column loads would read past the block's footprint.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstring>
#include <utility>

#include "platform/cpu.h"
#include "video/h264/h264_mc_internal.h"
#include "video/h264/h264_mc_x86_internal.h"

namespace {

__m128i load8(const uint8_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }
void store8(uint8_t* at, __m128i value) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), value); }

// A width of 8 touches exactly eight bytes at `at`, so an 8-column strip stays inside the block's
// footprint. The other width used here, 16, takes an unaligned 16-byte load.
template <int Columns>
__m128i load_bytes(const uint8_t* at) {
  if constexpr (Columns == 8)
    return load8(at);
  else
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// With 8 columns only the low eight bytes of `value` are written. The upper half may hold
// anything, which `pack` relies on.
template <int Columns>
void store_bytes(uint8_t* at, __m128i value) {
  if constexpr (Columns == 8)
    store8(at, value);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}

// Eight or sixteen 16-bit values of a row.
template <int Columns>
struct words {
  // half[0] holds columns 0-7 and half[1], present only for 16 columns, holds columns 8-15.
  __m128i half[Columns / 8];
};

// Unrounded 6-tap sums of `Columns` neighbouring positions along `step` (1: across a row).
template <int Columns>
[[gnu::always_inline]] inline words<Columns> tap6(const uint8_t* p, ptrdiff_t step) {
  const __m128i zero = _mm_setzero_si128();
  __m128i bytes[6];
  // The six taps sit at offsets -2 .. +3 steps, so the result belongs to the half position between
  // p and p + step. Across a 16-column row the last load covers columns 3 .. 18, which is exactly
  // width + 2.
  for (int k = 0; k < 6; ++k) bytes[k] = load_bytes<Columns>(p + (k - 2) * step);
  words<Columns> out;
  for (int h = 0; h < Columns / 8; ++h) {
    auto widen = [&](int k) { return h ? _mm_unpackhi_epi8(bytes[k], zero) : _mm_unpacklo_epi8(bytes[k], zero); };
    const __m128i outer = _mm_add_epi16(widen(0), widen(5));
    const __m128i middle = _mm_add_epi16(widen(1), widen(4));
    const __m128i inner = _mm_add_epi16(widen(2), widen(3));
    // 20 inner - 5 middle + outer as 5 (4 inner - middle) + outer, by shifts.
    const __m128i t = _mm_sub_epi16(_mm_slli_epi16(inner, 2), middle);
    // Sixteen bits suffice: with byte samples the sum lies between -10 x 255 = -2550 and 42 x 255
    // = 10710, and the partial results stay in range as well.
    out.half[h] = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(t, 2), t), outer);
  }
  return out;
}

// A row's `Columns` samples as 16-bit values.
template <int Columns>
[[gnu::always_inline]] inline words<Columns> widen_row(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128(), bytes = load_bytes<Columns>(p);
  words<Columns> out;
  out.half[0] = _mm_unpacklo_epi8(bytes, zero);
  if constexpr (Columns == 16) out.half[1] = _mm_unpackhi_epi8(bytes, zero);
  return out;
}

// Unrounded vertical 6-tap sums from six consecutive widened rows.
template <int Columns>
[[gnu::always_inline]] inline words<Columns> tap6_rows(const words<Columns>& r0, const words<Columns>& r1,
                                                       const words<Columns>& r2, const words<Columns>& r3,
                                                       const words<Columns>& r4, const words<Columns>& r5) {
  words<Columns> out;
  for (int h = 0; h < Columns / 8; ++h) {
    // r2 and r3 are the rows on either side of the half position, so the weights 1, -5, 20, 20,
    // -5, 1 fall on r0 .. r5 in order. The result matches `tap6` with the row stride as its step,
    // without loading and widening the bytes again.
    const __m128i outer = _mm_add_epi16(r0.half[h], r5.half[h]);
    const __m128i middle = _mm_add_epi16(r1.half[h], r4.half[h]);
    const __m128i inner = _mm_add_epi16(r2.half[h], r3.half[h]);
    const __m128i t = _mm_sub_epi16(_mm_slli_epi16(inner, 2), middle);
    out.half[h] = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(t, 2), t), outer);
  }
  return out;
}

// Packs 16-bit values to bytes with Clip1 (the unsigned saturating pack).
template <int Columns>
[[gnu::always_inline]] inline __m128i pack(const __m128i* half) {
  // For 8 columns the index is 0 and the same register fills both halves; only the low eight bytes
  // count then.
  return _mm_packus_epi16(half[0], half[Columns / 8 - 1]);
}

// Clip1((sum + 16) >> 5) as bytes.
template <int Columns>
[[gnu::always_inline]] inline __m128i round_half(const words<Columns>& sums) {
  __m128i value[Columns / 8];
  // The shift must be arithmetic because sums can be negative: -40 becomes (-40 + 16) >> 5 = -1,
  // which the pack clips to 0. At the other end 10710 becomes 335 and is clipped to 255.
  for (int h = 0; h < Columns / 8; ++h) value[h] = _mm_srai_epi16(_mm_add_epi16(sums.half[h], _mm_set1_epi16(16)), 5);
  return pack<Columns>(value);
}

// Clip1((j1 + 512) >> 10) of six rows of unrounded horizontal sums, j1 in 32 bits.
template <int Columns>
[[gnu::always_inline]] inline __m128i centre(const words<Columns>* rows) {
  // Each 32-bit constant is two 16-bit weights, the low one meeting the earlier row of a pair.
  // Multiply-add then yields row0 - 5 row1, 20 row2 + 20 row3 and -5 row4 + row5 in 32 bits, which
  // are needed because j1 can reach 475320.
  const __m128i outer_inner = _mm_set1_epi32((-5 << 16) | 1);  // pairs (1, -5)
  const __m128i middle = _mm_set1_epi32((20 << 16) | 20);
  const __m128i inner_outer = _mm_set1_epi32((1 << 16) | 0xFFFB);  // pairs (-5, 1)
  __m128i value[Columns / 8];
  for (int h = 0; h < Columns / 8; ++h) {
    __m128i quarter[2];
    for (int part = 0; part < 2; ++part) {
      auto pair = [&](int k) {
        return part ? _mm_unpackhi_epi16(rows[k].half[h], rows[k + 1].half[h])
                    : _mm_unpacklo_epi16(rows[k].half[h], rows[k + 1].half[h]);
      };
      __m128i sum = _mm_add_epi32(_mm_madd_epi16(pair(0), outer_inner), _mm_madd_epi16(pair(2), middle));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(pair(4), inner_outer));
      // Each pass has a gain of 32, so both together are undone by a shift of 10. In a flat area
      // of value 100 the horizontal sums are 3200, j1 is 102400, and (102400 + 512) >> 10 gives
      // 100 again.
      quarter[part] = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(512)), 10);
    }
    // The low and high interleaves split the eight columns into 0-3 and 4-7, and packing them in
    // that order restores the row. Values here lie well within 16 bits, so this pack loses nothing
    // and the clipping is left to the final one.
    value[h] = _mm_packs_epi32(quarter[0], quarter[1]);
  }
  return pack<Columns>(value);
}

// Adapter that hands the free functions above to h264_qpel_strip as its Isa parameter. The ::
// qualifiers are required, since inside the struct the member names hide the functions of the same
// name.
template <int Columns>
struct sse2 {
  using words = ::words<Columns>;
  static words tap6(const uint8_t* p, ptrdiff_t step) { return ::tap6<Columns>(p, step); }
  static words widen_row(const uint8_t* p) { return ::widen_row<Columns>(p); }
  // Selects the h264_qpel_column that widens all height + 5 rows into a stack array, whose size
  // limits a strip to 16 rows.
  static constexpr bool keeps_column_rows = false;
  static words tap6_rows(const words& r0, const words& r1, const words& r2, const words& r3, const words& r4,
                         const words& r5) {
    return ::tap6_rows<Columns>(r0, r1, r2, r3, r4, r5);
  }
  static __m128i round_half(const words& sums) { return ::round_half<Columns>(sums); }
  static __m128i centre(const words* rows) { return ::centre<Columns>(rows); }
  static __m128i load(const uint8_t* at) { return load_bytes<Columns>(at); }
  static void store(uint8_t* at, __m128i value) { store_bytes<Columns>(at, value); }
  static __m128i average(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }
};

// Widths 8 and 16: one strip of 16 columns or of 8.
template <int XFrac, int YFrac>
void qpel_sse2(const uint8_t* src, ptrdiff_t src_stride, int, int, uint8_t* dst, ptrdiff_t dst_stride, int width,
               int height) {
  // Every width other than 16 is treated as 8, so this body belongs only in the slots of those two
  // classes. The fractions come from the template arguments, and the runtime ones are ignored.
  if (width == 16)
    h264_qpel_strip<sse2<16>, XFrac, YFrac>(src, src_stride, dst, dst_stride, height);
  else
    h264_qpel_strip<sse2<8>, XFrac, YFrac>(src, src_stride, dst, dst_stride, height);
}

// Slot numbers unfold as y_frac * 4 + x_frac: slot 7 gets XFrac 3 and YFrac 1.
template <size_t... Slots>
void fill(h264_interp_block** slots, std::index_sequence<Slots...>) {
  ((slots[Slots] = &qpel_sse2<Slots % 4, Slots / 4>), ...);
}

// memcpy reads exactly four bytes at any alignment; an 8-byte load would run past a 4-column
// block.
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
  // The filter would give the same samples here, as (64 s + 32) >> 6 = s, but it would also read
  // the extra column and row that a copy does not need.
  if (x_frac == 0 && y_frac == 0) {
    for (int y = 0; y < height; ++y) store(dst + y * dst_stride, W == 8 ? load8(src + y * src_stride)
                                                                        : load32(src + y * src_stride));
    return;
  }
  // The weights always add up to 64. For x_frac 3 and y_frac 2 they are 30, 18, 10 and 6.
  const __m128i w00 = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * (8 - y_frac)));
  const __m128i w10 = _mm_set1_epi16(static_cast<int16_t>(x_frac * (8 - y_frac)));
  const __m128i w01 = _mm_set1_epi16(static_cast<int16_t>((8 - x_frac) * y_frac));
  const __m128i w11 = _mm_set1_epi16(static_cast<int16_t>(x_frac * y_frac));
  // `top` carries the weighted upper row from one output row to the next, so each source row is
  // loaded only once.
  __m128i top = _mm_add_epi16(_mm_mullo_epi16(row(src), w00), _mm_mullo_epi16(row(src + 1), w10));
  for (int y = 0; y < height; ++y) {
    const uint8_t* below = src + (y + 1) * src_stride;
    const __m128i s01 = row(below), s11 = row(below + 1);
    __m128i sum = _mm_add_epi16(top, _mm_add_epi16(_mm_mullo_epi16(s01, w01), _mm_mullo_epi16(s11, w11)));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
    store(dst + y * dst_stride, _mm_packus_epi16(sum, sum));
    // The row just used as the lower one becomes the upper one of the next output row, so its
    // samples are weighted again with w00 and w10.
    top = _mm_add_epi16(_mm_mullo_epi16(s01, w00), _mm_mullo_epi16(s11, w10));
  }
}

}  // namespace

// Without the SSE2 flag the table keeps its reference bodies, even if the AVX2 flag is set. Luma
// of width 4 and chroma of width 2 are not replaced at any level.
void h264_mc_init_x86(h264_mc_table* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  fill(table->qpel.kernel[h264_mc_width_class(8)], std::make_index_sequence<h264_qpel_positions>());
  fill(table->qpel.kernel[h264_mc_width_class(16)], std::make_index_sequence<h264_qpel_positions>());
  table->chroma[h264_chroma_width_class(4)] = &chroma_block_sse2<4>;
  table->chroma[h264_chroma_width_class(8)] = &chroma_block_sse2<8>;
  // Must come last: the AVX2 level overwrites the 16-column luma and 8-column chroma slots just
  // filled, while 8-column luma and 4-column chroma stay with SSE2.
  if (cpu_flags & platform_cpu_avx2) h264_mc_init_avx2(table);
}
#endif
