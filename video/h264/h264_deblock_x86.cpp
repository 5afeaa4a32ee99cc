// SSE2 bodies of the deblocking kernels (luma below, chroma further down). Two neighbouring entries of a batch that lie side
// by side along the edge are filtered together in eight 16-bit lanes (their samples are
// disjoint, so the order between them does not matter); an entry without such a neighbour is
// filtered alone. Vertical edges are transposed in and out through an 8x8 byte transpose. The
// AVX2 level (h264_deblock_avx2.cpp) hands these bodies the entries that make no whole edge.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstring>

#include "platform/cpu.h"
#include "video/h264/h264_deblock_internal.h"
#include "video/h264/h264_deblock_x86_internal.h"

namespace {

// Eight 16-bit lanes.
struct sse2 {
  using words = __m128i;
  static words zero() { return _mm_setzero_si128(); }
  static words set1(int value) { return _mm_set1_epi16(static_cast<int16_t>(value)); }
  static words add(words a, words b) { return _mm_add_epi16(a, b); }
  static words sub(words a, words b) { return _mm_sub_epi16(a, b); }
  static words min(words a, words b) { return _mm_min_epi16(a, b); }
  static words max(words a, words b) { return _mm_max_epi16(a, b); }
  static words less(words a, words b) { return _mm_cmplt_epi16(a, b); }
  static words bit_and(words a, words b) { return _mm_and_si128(a, b); }
  static words bit_or(words a, words b) { return _mm_or_si128(a, b); }
  static words and_not(words a, words b) { return _mm_andnot_si128(a, b); }
  static words shift_left(words a, int bits) { return _mm_slli_epi16(a, bits); }
  static words shift_right(words a, int bits) { return _mm_srli_epi16(a, bits); }
  static words shift_right_signed(words a, int bits) { return _mm_srai_epi16(a, bits); }
};

using lines8 = h264_deblock_lines<sse2>;

template <bool Strong>
void filter(lines8& s, __m128i alpha, __m128i beta, __m128i clip0) {
  h264_deblock_filter_luma<sse2, Strong>(s, alpha, beta, clip0);
}

__m128i load32(const uint8_t* at) {
  int value;
  std::memcpy(&value, at, 4);
  return _mm_cvtsi32_si128(value);
}
__m128i load64(const uint8_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); }

__m128i pack(__m128i value) { return _mm_packus_epi16(value, value); }
void store32(uint8_t* at, __m128i bytes) {
  const int value = _mm_cvtsi128_si32(bytes);
  std::memcpy(at, &value, 4);
}

// Lanes 0-3 belong to entry a, 4-7 to entry b (a again when alone).
__m128i row_pair(const uint8_t* a, const uint8_t* b) {
  return _mm_unpacklo_epi8(_mm_unpacklo_epi32(load32(a), load32(b)), _mm_setzero_si128());
}

template <bool Strong>
void horizontal_pair(const deblock_edge_entry& a, const deblock_edge_entry* b, ptrdiff_t stride, __m128i alpha,
                     __m128i beta, __m128i clip0) {
  const uint8_t* ra = a.read;
  const uint8_t* rb = b ? b->read : a.read;
  lines8 s;
  __m128i* rows[8] = {&s.p3, &s.p2, &s.p1, &s.p0, &s.q0, &s.q1, &s.q2, &s.q3};
  for (int k = Strong ? 0 : 1; k < (Strong ? 8 : 7); ++k) *rows[k] = row_pair(ra + (k - 4) * stride, rb + (k - 4) * stride);
  filter<Strong>(s, alpha, beta, clip0);
  uint8_t* wa = Strong ? a.write : a.read;
  uint8_t* wb = b ? (Strong ? b->write : b->read) : nullptr;
  for (int k = Strong ? 1 : 2; k < (Strong ? 7 : 6); ++k) {
    const __m128i bytes = pack(*rows[k]);
    store32(wa + (k - 4) * stride, bytes);
    if (wb) store32(wb + (k - 4) * stride, _mm_srli_si128(bytes, 4));
  }
}

// Transposes an 8x8 block of bytes held in the low halves of `in`; out[k] gets row k of the
// transpose in its low half.
void transpose8x8(const __m128i in[8], __m128i out[8]) {
  const __m128i a0 = _mm_unpacklo_epi8(in[0], in[1]), a1 = _mm_unpacklo_epi8(in[2], in[3]);
  const __m128i a2 = _mm_unpacklo_epi8(in[4], in[5]), a3 = _mm_unpacklo_epi8(in[6], in[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                        _mm_unpackhi_epi32(b1, b3)};
  for (int k = 0; k < 4; ++k) {
    out[2 * k] = c[k];
    out[2 * k + 1] = _mm_srli_si128(c[k], 8);
  }
}

template <bool Strong>
void vertical_pair(const deblock_edge_entry& a, const deblock_edge_entry* b, ptrdiff_t stride, __m128i alpha,
                   __m128i beta, __m128i clip0) {
  const uint8_t* rb = b ? b->read : a.read;
  __m128i rows[8], columns[8];
  for (int k = 0; k < 4; ++k) {
    rows[k] = load64(a.read + k * stride - 4);
    rows[k + 4] = load64(rb + k * stride - 4);
  }
  transpose8x8(rows, columns);
  const __m128i zero = _mm_setzero_si128();
  lines8 s;
  __m128i* lines[8] = {&s.p3, &s.p2, &s.p1, &s.p0, &s.q0, &s.q1, &s.q2, &s.q3};
  for (int k = 0; k < 8; ++k) *lines[k] = _mm_unpacklo_epi8(columns[k], zero);
  filter<Strong>(s, alpha, beta, clip0);
  for (int k = 0; k < 8; ++k) columns[k] = pack(*lines[k]);
  transpose8x8(columns, rows);
  // Only the samples the filter may change are written: p2..q2 (strong) or p1..q1 (normal).
  constexpr int first = Strong ? 1 : 2, length = Strong ? 6 : 4;
  uint8_t* wa = Strong ? a.write : a.read;
  uint8_t* wb = b ? (Strong ? b->write : b->read) : nullptr;
  for (int k = 0; k < 8; ++k) {
    uint8_t* target = k < 4 ? wa + k * stride : (wb ? wb + (k - 4) * stride : nullptr);
    if (!target) break;
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), rows[k]);
    std::memcpy(target - 4 + first, bytes + first, length);
  }
}

template <bool Vertical, bool Strong>
void run(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  const int index_a = h264_deblock_index_a(kind);
  const __m128i alpha = _mm_set1_epi16(h264_deblock_alpha[index_a]);
  const __m128i beta = _mm_set1_epi16(h264_deblock_beta[h264_deblock_index_b(kind)]);
  const ptrdiff_t along = Vertical ? 4 * stride : 4;
  for (int i = 0; i < count;) {
    const deblock_edge_entry& a = entries[i];
    const deblock_edge_entry* b = nullptr;
    if (i + 1 < count && entries[i + 1].read == a.read + along && entries[i + 1].write == a.write + along)
      b = &entries[i + 1];
    const int clip_a = h264_deblock_clip0[index_a * 5 + a.bs];
    const int clip_b = b ? h264_deblock_clip0[index_a * 5 + b->bs] : clip_a;
    const __m128i clip0 = _mm_setr_epi16(static_cast<int16_t>(clip_a), static_cast<int16_t>(clip_a),
                                         static_cast<int16_t>(clip_a), static_cast<int16_t>(clip_a),
                                         static_cast<int16_t>(clip_b), static_cast<int16_t>(clip_b),
                                         static_cast<int16_t>(clip_b), static_cast<int16_t>(clip_b));
    if constexpr (Vertical)
      vertical_pair<Strong>(a, b, stride, alpha, beta, clip0);
    else
      horizontal_pair<Strong>(a, b, stride, alpha, beta, clip0);
    i += b ? 2 : 1;
  }
}

// Chroma: an entry is two sample lines. Four entries travel together in eight lanes when they
// are two pairs of neighbours along the edge (entries i and i + 2, i + 1 and i + 3, as the
// drivers queue Cb and Cr segments) whose pairs lie apart, so that no sample is shared and the
// order between them does not matter; any other entry is filtered by the reference body.
template <bool Strong>
void chroma_filter(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha, __m128i beta, __m128i clip) {
  h264_deblock_filter_chroma<sse2, Strong>(p1, p0, q0, q1, alpha, beta, clip);
}

// Four entries' lines as eight 16-bit lanes (lines of entries i, i + 2, i + 1, i + 3) from two
// 4-byte loads.
__m128i two_words(const uint8_t* a, const uint8_t* b) {
  return _mm_unpacklo_epi8(_mm_unpacklo_epi32(load32(a), load32(b)), _mm_setzero_si128());
}

template <bool Strong>
void chroma_horizontal_four(const deblock_edge_entry* e, ptrdiff_t stride, __m128i alpha, __m128i beta,
                            __m128i clip) {
  uint8_t* a = e[0].read;
  uint8_t* b = e[1].read;
  __m128i p1 = two_words(a - 2 * stride, b - 2 * stride), p0 = two_words(a - stride, b - stride);
  __m128i q0 = two_words(a, b), q1 = two_words(a + stride, b + stride);
  chroma_filter<Strong>(p1, p0, q0, q1, alpha, beta, clip);
  const __m128i p = _mm_packus_epi16(p0, p0), q = _mm_packus_epi16(q0, q0);
  store32(a - stride, p);
  store32(b - stride, _mm_srli_si128(p, 4));
  store32(a, q);
  store32(b, _mm_srli_si128(q, 4));
}

template <bool Strong>
void chroma_vertical_four(const deblock_edge_entry* e, ptrdiff_t stride, __m128i alpha, __m128i beta, __m128i clip) {
  uint8_t* a = e[0].read;
  uint8_t* b = e[1].read;
  // Lines 0-3 (entries i and i + 2) and 4-7 (i + 1 and i + 3): bytes p1 p0 q0 q1 of each.
  const __m128i lines_a = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load32(a - 2), load32(a + stride - 2)),
                                             _mm_unpacklo_epi32(load32(a + 2 * stride - 2), load32(a + 3 * stride - 2)));
  const __m128i lines_b = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load32(b - 2), load32(b + stride - 2)),
                                             _mm_unpacklo_epi32(load32(b + 2 * stride - 2), load32(b + 3 * stride - 2)));
  // Transpose: byte k of every line together, lines in order 0..7.
  const __m128i t0 = _mm_unpacklo_epi8(lines_a, lines_b), t1 = _mm_unpackhi_epi8(lines_a, lines_b);
  const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
  const __m128i w0 = _mm_unpacklo_epi8(u0, u1), w1 = _mm_unpackhi_epi8(u0, u1);
  // Lanes hold a's four lines, then b's: the order of the horizontal case.
  const __m128i zero = _mm_setzero_si128();
  __m128i p1 = _mm_unpacklo_epi8(w0, zero), p0 = _mm_unpackhi_epi8(w0, zero);
  __m128i q0 = _mm_unpacklo_epi8(w1, zero), q1 = _mm_unpackhi_epi8(w1, zero);
  chroma_filter<Strong>(p1, p0, q0, q1, alpha, beta, clip);
  // Words (p0, q0) per line, in the lane order above.
  const __m128i pairs = _mm_unpacklo_epi8(_mm_packus_epi16(p0, p0), _mm_packus_epi16(q0, q0));
  alignas(16) uint16_t words[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(words), pairs);
  for (int line = 0; line < 4; ++line) {
    std::memcpy(a + line * stride - 1, &words[line], 2);
    std::memcpy(b + line * stride - 1, &words[4 + line], 2);
  }
}

template <bool Strong, h264_deblock_kernel_slot Slot>
void chroma_run(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  const bool vertical = Strong ? (kind & h264_deblock_kind_vertical) != 0 : Slot == h264_deblock_normal_vertical;
  const int index_a = h264_deblock_index_a(kind);
  const __m128i alpha = _mm_set1_epi16(h264_deblock_alpha[index_a]);
  const __m128i beta = _mm_set1_epi16(h264_deblock_beta[h264_deblock_index_b(kind)]);
  const ptrdiff_t along = vertical ? 2 * stride : 2;
  // Apart: no sample within three lines and three samples across of the other pair.
  const ptrdiff_t reach = 3 * (stride < 0 ? -stride : stride) + 3;
  for (int i = 0; i < count;) {
    const deblock_edge_entry* e = entries + i;
    bool four = i + 4 <= count;
    for (int k = 0; four && k < 4; ++k) four = e[k].write == e[k].read;
    if (four) {
      const ptrdiff_t apart = e[1].read - e[0].read;
      four = e[2].read == e[0].read + along && e[3].read == e[1].read + along && (apart > reach || apart < -reach);
    }
    if (!four) {
      h264_deblock_ref<true, Slot>(e, 1, stride, kind);
      ++i;
      continue;
    }
    // Lanes, two lines each: entries i, i + 2, i + 1, i + 3.
    int clips[4];
    for (int k = 0; k < 4; ++k) clips[k] = h264_deblock_clip0[index_a * 5 + e[k].bs] + 1;
    const __m128i clip = _mm_setr_epi16(int16_t(clips[0]), int16_t(clips[0]), int16_t(clips[2]), int16_t(clips[2]),
                                        int16_t(clips[1]), int16_t(clips[1]), int16_t(clips[3]), int16_t(clips[3]));
    if (vertical)
      chroma_vertical_four<Strong>(e, stride, alpha, beta, clip);
    else
      chroma_horizontal_four<Strong>(e, stride, alpha, beta, clip);
    i += 4;
  }
}

}  // namespace

void h264_deblock_luma_normal_horizontal_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                              deblock_kind kind) {
  run<false, false>(entries, count, stride, kind);
}
void h264_deblock_luma_normal_vertical_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                            deblock_kind kind) {
  run<true, false>(entries, count, stride, kind);
}
void h264_deblock_luma_strong_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                   deblock_kind kind) {
  if (kind & h264_deblock_kind_vertical)
    run<true, true>(entries, count, stride, kind);
  else
    run<false, true>(entries, count, stride, kind);
}

void h264_deblock_chroma_normal_horizontal_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                                deblock_kind kind) {
  chroma_run<false, h264_deblock_normal_horizontal>(entries, count, stride, kind);
}
void h264_deblock_chroma_normal_vertical_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                              deblock_kind kind) {
  chroma_run<false, h264_deblock_normal_vertical>(entries, count, stride, kind);
}
void h264_deblock_chroma_strong_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                     deblock_kind kind) {
  chroma_run<true, h264_deblock_strong>(entries, count, stride, kind);
}

void h264_deblock_init_x86(h264_deblock_table* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  table->luma[h264_deblock_normal_horizontal] = &h264_deblock_luma_normal_horizontal_sse2;
  table->luma[h264_deblock_normal_vertical] = &h264_deblock_luma_normal_vertical_sse2;
  table->luma[h264_deblock_strong] = &h264_deblock_luma_strong_sse2;
  table->chroma[h264_deblock_normal_horizontal] = &h264_deblock_chroma_normal_horizontal_sse2;
  table->chroma[h264_deblock_normal_vertical] = &h264_deblock_chroma_normal_vertical_sse2;
  table->chroma[h264_deblock_strong] = &h264_deblock_chroma_strong_sse2;
  if (cpu_flags & platform_cpu_avx2) h264_deblock_init_avx2(table);
}

void h264_deblock_edge_init_x86(h264_deblock_edge_table* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  constexpr h264_edge vertical = h264_edge::vertical, horizontal = h264_edge::horizontal;
  table->luma[int(vertical)] = &h264_deblock_luma_edge_by_batch<vertical, &h264_deblock_luma_normal_vertical_sse2,
                                                                &h264_deblock_luma_strong_sse2>;
  table->luma[int(horizontal)] =
      &h264_deblock_luma_edge_by_batch<horizontal, &h264_deblock_luma_normal_horizontal_sse2,
                                       &h264_deblock_luma_strong_sse2>;
  table->chroma[int(vertical)] =
      &h264_deblock_chroma_edge_by_batch<vertical, &h264_deblock_chroma_normal_vertical_sse2,
                                         &h264_deblock_chroma_strong_sse2>;
  table->chroma[int(horizontal)] =
      &h264_deblock_chroma_edge_by_batch<horizontal, &h264_deblock_chroma_normal_horizontal_sse2,
                                         &h264_deblock_chroma_strong_sse2>;
  if (cpu_flags & platform_cpu_avx2) h264_deblock_edge_init_avx2(table);
}
#endif
