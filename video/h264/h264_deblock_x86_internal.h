// video/h264/h264_deblock_x86_internal.h: the loop filter's arithmetic on sample lines held in
// 16-bit lanes, shared by the x86 bodies of every level, and the SSE2 batch bodies that a
// higher level hands the entries it does not take itself. An Isa type gives the lane
// operations on its `words` (eight lanes for SSE2, sixteen for AVX2). The templates have
// internal linkage, so each translation unit (compiled for its own instruction set) keeps its
// own copy.
#pragma once
#include <cstddef>

#include "video/h264/h264_deblock.h"

// The SSE2 batch bodies (h264_deblock_x86.cpp): neighbouring pairs of entries or single ones.
void h264_deblock_luma_normal_horizontal_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                              deblock_kind kind);
void h264_deblock_luma_normal_vertical_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                            deblock_kind kind);
void h264_deblock_luma_strong_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride, deblock_kind kind);
void h264_deblock_chroma_normal_horizontal_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                                deblock_kind kind);
void h264_deblock_chroma_normal_vertical_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                              deblock_kind kind);
void h264_deblock_chroma_strong_sse2(const deblock_edge_entry* entries, int count, ptrdiff_t stride,
                                     deblock_kind kind);

// The AVX2 level (h264_deblock_avx2.cpp); h264_deblock_init_x86 calls it when the flag word
// holds AVX2.
void h264_deblock_init_avx2(h264_deblock_table* table);
void h264_deblock_edge_init_avx2(h264_deblock_edge_table* table);

namespace {

// p3 .. q3 of one lane per sample line.
template <typename Isa>
struct h264_deblock_lines {
  typename Isa::words p3, p2, p1, p0, q0, q1, q2, q3;
};

template <typename Isa>
typename Isa::words h264_deblock_blend(typename Isa::words mask, typename Isa::words yes, typename Isa::words no) {
  return Isa::bit_or(Isa::bit_and(mask, yes), Isa::and_not(mask, no));
}
template <typename Isa>
typename Isa::words h264_deblock_absolute_difference(typename Isa::words a, typename Isa::words b) {
  const typename Isa::words d = Isa::sub(a, b);
  return Isa::max(d, Isa::sub(Isa::zero(), d));
}
template <typename Isa>
typename Isa::words h264_deblock_clamp(typename Isa::words value, typename Isa::words limit) {
  return Isa::min(Isa::max(value, Isa::sub(Isa::zero(), limit)), limit);
}
// |a - b| < limit in every lane.
template <typename Isa>
typename Isa::words h264_deblock_near(typename Isa::words a, typename Isa::words b, typename Isa::words limit) {
  return Isa::less(h264_deblock_absolute_difference<Isa>(a, b), limit);
}
// The lanes whose line passes the filter condition on p1, p0, q0, q1.
template <typename Isa>
typename Isa::words h264_deblock_condition(typename Isa::words p1, typename Isa::words p0, typename Isa::words q0,
                                           typename Isa::words q1, typename Isa::words alpha,
                                           typename Isa::words beta) {
  return Isa::bit_and(h264_deblock_near<Isa>(p0, q0, alpha),
                      Isa::bit_and(h264_deblock_near<Isa>(p1, p0, beta), h264_deblock_near<Isa>(q1, q0, beta)));
}

// The bS-4 values of one side of the edge (x0 next to it, y0 and y1 across it): the strong
// x0, x1, x2 and the weak x0. The p and q sides are mirror images.
template <typename Isa>
struct h264_deblock_strong_side {
  typename Isa::words strong0, strong1, strong2, weak0;
};
template <typename Isa>
h264_deblock_strong_side<Isa> h264_deblock_strong_values(typename Isa::words x0, typename Isa::words x1,
                                                         typename Isa::words x2, typename Isa::words x3,
                                                         typename Isa::words y0, typename Isa::words y1) {
  using I = Isa;
  const typename I::words two = I::set1(2), four = I::set1(4);
  const typename I::words x1x0y0 = I::add(x1, I::add(x0, y0));
  const typename I::words x2_twice = I::add(x2, x2);
  return {I::shift_right(I::add(I::add(I::add(x2, I::add(x1x0y0, x1x0y0)), y1), four), 3),
          I::shift_right(I::add(I::add(x2, x1x0y0), two), 2),
          I::shift_right(I::add(I::add(I::add(I::add(x3, x3), I::add(x2_twice, x2)), x1x0y0), four), 3),
          I::shift_right(I::add(I::add(I::add(x1, x1), I::add(x0, y1)), two), 2)};
}

// The standard's luma filters on one lane per line; `clip0` per lane. Results may leave 0..255
// only where the final unsigned saturating pack is Clip1.
template <typename Isa, bool Strong>
void h264_deblock_filter_luma(h264_deblock_lines<Isa>& s, typename Isa::words alpha, typename Isa::words beta,
                              typename Isa::words clip0) {
  using I = Isa;
  using words = typename I::words;
  const words mask = h264_deblock_condition<I>(s.p1, s.p0, s.q0, s.q1, alpha, beta);
  const words p_smooth = I::bit_and(mask, h264_deblock_near<I>(s.p2, s.p0, beta));
  const words q_smooth = I::bit_and(mask, h264_deblock_near<I>(s.q2, s.q0, beta));
  if constexpr (Strong) {
    const words small_gap = h264_deblock_near<I>(s.p0, s.q0, I::add(I::shift_right_signed(alpha, 2), I::set1(2)));
    const words p_strong = I::bit_and(p_smooth, small_gap), q_strong = I::bit_and(q_smooth, small_gap);
    const h264_deblock_strong_side<I> p = h264_deblock_strong_values<I>(s.p0, s.p1, s.p2, s.p3, s.q0, s.q1);
    const h264_deblock_strong_side<I> q = h264_deblock_strong_values<I>(s.q0, s.q1, s.q2, s.q3, s.p0, s.p1);
    s.p0 = h264_deblock_blend<I>(mask, h264_deblock_blend<I>(p_strong, p.strong0, p.weak0), s.p0);
    s.p1 = h264_deblock_blend<I>(p_strong, p.strong1, s.p1);
    s.p2 = h264_deblock_blend<I>(p_strong, p.strong2, s.p2);
    s.q0 = h264_deblock_blend<I>(mask, h264_deblock_blend<I>(q_strong, q.strong0, q.weak0), s.q0);
    s.q1 = h264_deblock_blend<I>(q_strong, q.strong1, s.q1);
    s.q2 = h264_deblock_blend<I>(q_strong, q.strong2, s.q2);
  } else {
    // The smooth masks are -1 where set: subtracting them adds 1 each.
    const words clip = I::sub(I::sub(clip0, p_smooth), q_smooth);
    const words step = I::add(I::shift_left(I::sub(s.q0, s.p0), 2), I::sub(s.p1, s.q1));
    const words delta = h264_deblock_clamp<I>(I::shift_right_signed(I::add(step, I::set1(4)), 3), clip);
    const words half = I::shift_right_signed(I::add(I::add(s.p0, s.q0), I::set1(1)), 1);
    const words p1_delta = h264_deblock_clamp<I>(
        I::shift_right_signed(I::sub(I::add(s.p2, half), I::shift_left(s.p1, 1)), 1), clip0);
    const words q1_delta = h264_deblock_clamp<I>(
        I::shift_right_signed(I::sub(I::add(s.q2, half), I::shift_left(s.q1, 1)), 1), clip0);
    s.p1 = h264_deblock_blend<I>(p_smooth, I::add(s.p1, p1_delta), s.p1);
    s.q1 = h264_deblock_blend<I>(q_smooth, I::add(s.q1, q1_delta), s.q1);
    s.p0 = h264_deblock_blend<I>(mask, I::add(s.p0, delta), s.p0);
    s.q0 = h264_deblock_blend<I>(mask, I::sub(s.q0, delta), s.q0);
  }
}

// The chroma filters (p0 and q0 change); `clip` per lane is clip0 + 1.
template <typename Isa, bool Strong>
void h264_deblock_filter_chroma(typename Isa::words p1, typename Isa::words& p0, typename Isa::words& q0,
                                typename Isa::words q1, typename Isa::words alpha, typename Isa::words beta,
                                typename Isa::words clip) {
  using I = Isa;
  using words = typename I::words;
  const words mask = h264_deblock_condition<I>(p1, p0, q0, q1, alpha, beta);
  if constexpr (Strong) {
    const words two = I::set1(2);
    const words new_p0 = I::shift_right(I::add(I::add(I::add(p1, p1), I::add(p0, q1)), two), 2);
    const words new_q0 = I::shift_right(I::add(I::add(I::add(q1, q1), I::add(q0, p1)), two), 2);
    p0 = h264_deblock_blend<I>(mask, new_p0, p0);
    q0 = h264_deblock_blend<I>(mask, new_q0, q0);
  } else {
    const words step = I::add(I::shift_left(I::sub(q0, p0), 2), I::sub(p1, q1));
    const words delta = h264_deblock_clamp<I>(I::shift_right_signed(I::add(step, I::set1(4)), 3), clip);
    p0 = h264_deblock_blend<I>(mask, I::add(p0, delta), p0);
    q0 = h264_deblock_blend<I>(mask, I::sub(q0, delta), q0);
  }
}

}  // namespace
