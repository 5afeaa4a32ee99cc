// SSE2 bodies of the deblocking kernels (luma below, chroma further down). Two neighbouring entries of a batch that lie side
// by side along the edge are filtered together in eight 16-bit lanes (their samples are
// disjoint, so the order between them does not matter); an entry without such a neighbour is
// filtered alone. Vertical edges are transposed in and out through an 8x8 byte transpose.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstring>

#include "platform/cpu.h"
#include "video/h264/h264_deblock_internal.h"

namespace {

struct lines8 {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

__m128i blend(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
__m128i absolute_difference(__m128i a, __m128i b) {
  const __m128i d = _mm_sub_epi16(a, b);
  return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
}
__m128i less(__m128i a, __m128i b) { return _mm_cmplt_epi16(a, b); }
__m128i clamp(__m128i value, __m128i limit) {
  return _mm_min_epi16(_mm_max_epi16(value, _mm_sub_epi16(_mm_setzero_si128(), limit)), limit);
}

// The bS-4 values of one side of the edge (x0 next to it, y0 and y1 across it): the strong
// x0, x1, x2 and the weak x0. The p and q sides are mirror images.
struct side {
  __m128i strong0, strong1, strong2, weak0;
};
side strong_side(__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i y0, __m128i y1) {
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  const __m128i x1x0y0 = _mm_add_epi16(x1, _mm_add_epi16(x0, y0));
  return {_mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(x2, _mm_add_epi16(x1x0y0, x1x0y0)), y1), four), 3),
          _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x2, x1x0y0), two), 2),
          _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(x3, x3), _mm_mullo_epi16(x2, _mm_set1_epi16(3))),
                                                     x1x0y0),
                                       four),
                         3),
          _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(x1, x1), _mm_add_epi16(x0, y1)), two), 2)};
}

// The standard's luma filters on eight lines; results may leave 0..255 only where the final
// unsigned saturating pack is Clip1.
template <bool Strong>
void filter(lines8& s, __m128i alpha, __m128i beta, __m128i clip0) {
  const __m128i mask = _mm_and_si128(less(absolute_difference(s.p0, s.q0), alpha),
                                     _mm_and_si128(less(absolute_difference(s.p1, s.p0), beta),
                                                   less(absolute_difference(s.q1, s.q0), beta)));
  const __m128i p_smooth = _mm_and_si128(mask, less(absolute_difference(s.p2, s.p0), beta));
  const __m128i q_smooth = _mm_and_si128(mask, less(absolute_difference(s.q2, s.q0), beta));
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  if constexpr (Strong) {
    const __m128i small_gap =
        less(absolute_difference(s.p0, s.q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
    const __m128i p_strong = _mm_and_si128(p_smooth, small_gap), q_strong = _mm_and_si128(q_smooth, small_gap);
    const side p = strong_side(s.p0, s.p1, s.p2, s.p3, s.q0, s.q1);
    const side q = strong_side(s.q0, s.q1, s.q2, s.q3, s.p0, s.p1);
    s.p0 = blend(mask, blend(p_strong, p.strong0, p.weak0), s.p0);
    s.p1 = blend(p_strong, p.strong1, s.p1);
    s.p2 = blend(p_strong, p.strong2, s.p2);
    s.q0 = blend(mask, blend(q_strong, q.strong0, q.weak0), s.q0);
    s.q1 = blend(q_strong, q.strong1, s.q1);
    s.q2 = blend(q_strong, q.strong2, s.q2);
  } else {
    // The smooth masks are -1 where set: subtracting them adds 1 each.
    const __m128i clip = _mm_sub_epi16(_mm_sub_epi16(clip0, p_smooth), q_smooth);
    const __m128i step = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(s.q0, s.p0), 2), _mm_sub_epi16(s.p1, s.q1));
    const __m128i delta = clamp(_mm_srai_epi16(_mm_add_epi16(step, four), 3), clip);
    const __m128i half = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(s.p0, s.q0), _mm_set1_epi16(1)), 1);
    const __m128i p1_delta =
        clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(s.p2, half), _mm_slli_epi16(s.p1, 1)), 1), clip0);
    const __m128i q1_delta =
        clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(s.q2, half), _mm_slli_epi16(s.q1, 1)), 1), clip0);
    s.p1 = blend(p_smooth, _mm_add_epi16(s.p1, p1_delta), s.p1);
    s.q1 = blend(q_smooth, _mm_add_epi16(s.q1, q1_delta), s.q1);
    s.p0 = blend(mask, _mm_add_epi16(s.p0, delta), s.p0);
    s.q0 = blend(mask, _mm_sub_epi16(s.q0, delta), s.q0);
  }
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

void luma_normal_horizontal_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  run<false, false>(entries, count, stride, kind);
}
void luma_normal_vertical_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  run<true, false>(entries, count, stride, kind);
}
void luma_strong_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  if (kind & h264_deblock_kind_vertical)
    run<true, true>(entries, count, stride, kind);
  else
    run<false, true>(entries, count, stride, kind);
}

// Chroma: an entry is two sample lines. Four entries travel together in eight lanes when they
// are two pairs of neighbours along the edge (entries i and i + 2, i + 1 and i + 3, as the
// drivers queue Cb and Cr segments) whose pairs lie apart, so that no sample is shared and the
// order between them does not matter; any other entry is filtered by the reference body.
template <bool Strong>
void chroma_filter(__m128i& p1, __m128i& p0, __m128i& q0, __m128i& q1, __m128i alpha, __m128i beta, __m128i clip) {
  const __m128i mask = _mm_and_si128(less(absolute_difference(p0, q0), alpha),
                                     _mm_and_si128(less(absolute_difference(p1, p0), beta),
                                                   less(absolute_difference(q1, q0), beta)));
  const __m128i two = _mm_set1_epi16(2);
  if constexpr (Strong) {
    const __m128i new_p0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p1, p1), _mm_add_epi16(p0, q1)), two), 2);
    const __m128i new_q0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q1, q1), _mm_add_epi16(q0, p1)), two), 2);
    p0 = blend(mask, new_p0, p0);
    q0 = blend(mask, new_q0, q0);
  } else {
    const __m128i step = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    const __m128i delta = clamp(_mm_srai_epi16(_mm_add_epi16(step, _mm_set1_epi16(4)), 3), clip);
    p0 = blend(mask, _mm_add_epi16(p0, delta), p0);
    q0 = blend(mask, _mm_sub_epi16(q0, delta), q0);
  }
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

void chroma_normal_horizontal_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                   deblock_kind kind) {
  chroma_run<false, h264_deblock_normal_horizontal>(entries, count, stride, kind);
}
void chroma_normal_vertical_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  chroma_run<false, h264_deblock_normal_vertical>(entries, count, stride, kind);
}
void chroma_strong_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind) {
  chroma_run<true, h264_deblock_strong>(entries, count, stride, kind);
}

}  // namespace

void h264_deblock_init_x86(h264_deblock_table* table, uint32_t cpu_flags) {
  if (!(cpu_flags & platform_cpu_sse2)) return;
  table->luma[h264_deblock_normal_horizontal] = &luma_normal_horizontal_sse2;
  table->luma[h264_deblock_normal_vertical] = &luma_normal_vertical_sse2;
  table->luma[h264_deblock_strong] = &luma_strong_sse2;
  table->chroma[h264_deblock_normal_horizontal] = &chroma_normal_horizontal_sse2;
  table->chroma[h264_deblock_normal_vertical] = &chroma_normal_vertical_sse2;
  table->chroma[h264_deblock_strong] = &chroma_strong_sse2;
}
#endif
