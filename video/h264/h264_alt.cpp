// video/h264/h264_alt.cpp: the alternative reconstruction mode's kernels (see h264_alt.h).
// Every rounding constant and sample choice here is what the sending encoder used; changing
// any of them breaks agreement with it.
#include "video/h264/h264_alt.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cstdlib>

namespace {

inline int clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// Halves round up here, unlike in hb, vb and position 10: 10 and 13 give 12. Two sample values
// average within 0..255 already, so the clip never changes their result.
inline int avg(int a, int b) { return clip1((a + b + 1) >> 1); }

// Filtered half samples: the 6-tap horizontal one rounded with +6 and the 4-tap
// (-1, 5, 5, -1) vertical one rounded with +1.
inline int hf(const uint8_t* p, ptrdiff_t) {
  // The taps add up to 32, so a flat area keeps its value. The sum can go below 0 or past 255
  // beside a sharp step, which is why it is clipped after the shift.
  return clip1((p[-2] - 5 * p[-1] + 20 * p[0] + 20 * p[1] - 5 * p[2] + p[3] + 6) >> 5);
}
// The taps add up to 8. The outer ones reach one row up and two rows down, which sets the border
// needed above and below the reference.
inline int vf(const uint8_t* p, ptrdiff_t s) { return clip1((5 * p[0] + 5 * p[s] - p[-s] - p[2 * s] + 1) >> 3); }
// Bilinear half samples, truncating.
inline int hb(const uint8_t* p, ptrdiff_t) { return (p[0] + p[1]) >> 1; }
inline int vb(const uint8_t* p, ptrdiff_t s) { return (p[0] + p[s]) >> 1; }

using half_fn = int(const uint8_t*, ptrdiff_t);

// One position of the table for the half-sample pair (H, V). Positions 6, 9, 10, 11 and 14
// use neighbouring whole samples instead of a centre sample.
template <half_fn H, half_fn V, int Index>
uint8_t pixel(const uint8_t* p, ptrdiff_t s) {
  // Whole samples around the position: g here, h to the right, m below, n diagonally below. With
  // the bilinear pair no position reads beyond these four.
  const int g = p[0], h = p[1], m = p[s], n = p[s + 1];
  int v = 0;
  switch (Index) {
    case 0: v = g; break;
    case 1: v = avg(g, H(p, s)); break;
    case 2: v = H(p, s); break;
    case 3: v = avg(h, H(p, s)); break;
    case 4: v = avg(g, V(p, s)); break;
    // The four diagonal quarter positions 5, 7, 13 and 15 average the nearest horizontal half
    // sample with the nearest vertical one: the row below once yq is 3, the column to the right
    // once xq is 3.
    case 5: v = avg(H(p, s), V(p, s)); break;
    case 6: v = avg(g, V(p + 1, s)); break;
    case 7: v = avg(H(p, s), V(p + 1, s)); break;
    case 8: v = V(p, s); break;
    case 9: v = avg(m, H(p, s)); break;
    // Neither H nor V takes part, so both sets give the same centre value. It truncates: h = 10
    // and m = 13 give 11, where avg would give 12.
    case 10: v = (h + m) >> 1; break;
    case 11: v = avg(h, H(p + s, s)); break;
    case 12: v = avg(m, V(p, s)); break;
    case 13: v = avg(V(p, s), H(p + s, s)); break;
    case 14: v = avg(n, V(p, s)); break;
    default: v = avg(V(p + 1, s), H(p + s, s)); break;
  }
  return uint8_t(v);
}

template <half_fn H, half_fn V, int... I>
constexpr auto set_of(std::integer_sequence<int, I...>) {
  // An entry's place in the array is its Index, so the sequence has to run 0 to 15 in order for yq
  // * 4 + xq to find the right formula.
  return std::array<h264_interp_pixel*, 16>{&pixel<H, V, I>...};
}

constexpr auto filtered_set = set_of<hf, vf>(std::make_integer_sequence<int, 16>{});
constexpr auto bilinear_set = set_of<hb, vb>(std::make_integer_sequence<int, 16>{});

// The same positions over a whole block, one loop per entry so the sample's formula is inlined
// (a call per sample through the table cost most of the mode's prediction time).
using block_fn = void(const uint8_t* base, ptrdiff_t stride, uint8_t* dst, ptrdiff_t dst_stride, int width,
                      int height);
template <half_fn H, half_fn V, int Index>
void block_of(const uint8_t* base, ptrdiff_t stride, uint8_t* dst, ptrdiff_t dst_stride, int width, int height) {
  // Each sample is stored as soon as it is computed, so dst must not overlap the reference samples
  // still to be read; predicted values would otherwise enter the later ones.
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) dst[i * dst_stride + j] = pixel<H, V, Index>(base + i * stride + j, stride);
}
template <int... I>
constexpr std::array<block_fn*, h264_interp_pixel_entries> blocks_of(std::integer_sequence<int, I...>) {
  // The filtered half comes first, so h264_interp_bilinear (16) added to a position selects the
  // same position of the bilinear half.
  return {&block_of<hf, vf, I>..., &block_of<hb, vb, I>...};
}
// The sequence length must stay 16: a shorter one would still compile, but would shift the
// bilinear half and leave null entries at the end.
constexpr auto block_table = blocks_of(std::make_integer_sequence<int, 16>{});

// One 8-line half of a luma edge: `q` at q0 of its first line, `across` the step from p0 to
// q0, `along` the step between lines.
void luma_half(bool mb_edge, uint8_t* q, ptrdiff_t across, ptrdiff_t along, int clip, int limit) {
  int activity = 0;
  for (const int line : {2, 5}) {
    const uint8_t* s = q + line * along;
    const int q0 = s[0], q1 = s[across], q2 = s[2 * across];
    const int p0 = s[-across], p1 = s[-2 * across], p2 = s[-3 * across];
    activity += std::abs(q0 - 2 * q1 + q2) + (mb_edge ? std::abs(p1 - p0) : std::abs(p2 - 2 * p1 + p0));
  }
  // The limit itself is excluded: with limit 6, activity 5 is filtered and 6 is not. A limit of 0
  // therefore turns the half off whatever the samples are.
  if (activity >= limit) return;
  for (int line = 0; line < 8; ++line) {
    uint8_t* s = q + line * along;
    const int q0 = s[0], q1 = s[across], q2 = s[2 * across];
    const int p0 = s[-across], p1 = s[-2 * across], p2 = s[-3 * across];
    // At a macroblock edge the p side enters the correction through p0 alone. The missing terms
    // lower qs and ps alike, so flat sides still give about half the step: p = 80 and q = 96 give
    // 72 - 64 = 8, and an inner edge gives 92 - 84 = 8.
    const int u = mb_edge ? q1 : p2 + q1;
    const int w = mb_edge ? q2 : p1 + q2;
    const int qs = ((u >> 1) + q0) >> 1, ps = ((w >> 1) + p0) >> 1;
    const int d = std::clamp(qs - ps, -clip, clip);
    const int d2 = d / 2;  // truncates towards zero
    // With p = 80, q = 96 and clip 4, d is 4 and d2 is 2, so p1, p0, q0, q1 become 82, 84, 92, 94.
    // The changed q1 is p2 of the edge four samples further on, so the order in which edges are
    // filtered affects the result.
    s[-across] = uint8_t(clip1(p0 + d));
    s[0] = uint8_t(clip1(q0 - d));
    s[-2 * across] = uint8_t(clip1(p1 + d2));
    s[across] = uint8_t(clip1(q1 - d2));
  }
}

void luma_edge(bool mb_edge, uint8_t* q, ptrdiff_t across, ptrdiff_t along, int clip, int limit, const bool on[2]) {
  // A clip of 0 could change nothing, and a negative one would break std::clamp, which needs its
  // lower bound not above its upper.
  if (clip <= 0) return;
  // Each half measures its own activity, so one can be filtered while the other is left alone.
  for (int half = 0; half < 2; ++half)
    if (on[half]) luma_half(mb_edge, q + 8 * half * along, across, along, clip, limit);
}

// One 8-sample chroma edge of one plane.
void chroma_edge(uint8_t* q, ptrdiff_t across, ptrdiff_t along, int clip) {
  for (int line = 0; line < 8; ++line) {
    uint8_t* s = q + line * along;
    const int p1 = s[-2 * across], p0 = s[-across], q0 = s[0], q1 = s[across];
    // There is no activity test here; only the clip restrains the change, and it must not be
    // negative. For p = 80 and q = 96 the value is (64 - 16 + 4) >> 3 = 6 before clipping. Clip 0
    // leaves the line as it was.
    const int d = std::clamp((((q0 - p0) << 2) + p1 - q1 + 4) >> 3, -clip, clip);
    s[-across] = uint8_t(clip1(p0 + d));
    s[0] = uint8_t(clip1(q0 - d));
  }
}

void chroma_edges(uint8_t* cb, uint8_t* cr, ptrdiff_t across, ptrdiff_t along, bool two_edges, const int clips[2]) {
  // Both planes share an edge's clip, and clips[1] is read only with two_edges.
  for (int e = 0; e < (two_edges ? 2 : 1); ++e)
    for (uint8_t* plane : {cb, cr}) chroma_edge(plane + 4 * e * across, across, along, clips[e]);
}

}  // namespace

// The order has to match block_table, since both are indexed by the same position number.
h264_interp_pixel* const h264dec_pixel_table[h264_interp_pixel_entries] = {
    filtered_set[0],  filtered_set[1],  filtered_set[2],  filtered_set[3],  filtered_set[4],  filtered_set[5],
    filtered_set[6],  filtered_set[7],  filtered_set[8],  filtered_set[9],  filtered_set[10], filtered_set[11],
    filtered_set[12], filtered_set[13], filtered_set[14], filtered_set[15], bilinear_set[0],  bilinear_set[1],
    bilinear_set[2],  bilinear_set[3],  bilinear_set[4],  bilinear_set[5],  bilinear_set[6],  bilinear_set[7],
    bilinear_set[8],  bilinear_set[9],  bilinear_set[10], bilinear_set[11], bilinear_set[12], bilinear_set[13],
    bilinear_set[14], bilinear_set[15]};

// The zeros at indices 0 to 15 make luma_edge return at once.
const uint8_t h264_alt_clip_table[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2,
                                         2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8,
                                         9, 9, 11, 12, 13, 13, 16, 18};
// Equal to the table above from index 16 on. The raised entries let chroma edges change by 1 at
// low indices; a luma half still needs a limit above 0.
const uint8_t h264_alt_clip_table_raised[52] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4,
                                                4, 4, 5, 5, 6, 6, 7, 8, 9, 9, 11, 12, 13, 13, 16, 18};
// Zero up to index 15, so luma_half filters nothing there; then 6 at index 16, rising by 1 to 18
// at index 28 and by 2 from there to 64.
const uint8_t h264_alt_limit_table[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  6,  7,
                                          8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30, 32,
                                          34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64};

void h264_mc_pixel_loop(const uint8_t* ref, ptrdiff_t stride, int mv_x, int mv_y, uint8_t* dst, ptrdiff_t dst_stride,
                        int width, int height) {
  // The shift rounds down and the mask below keeps the remainder, so negative vectors work too:
  // mv_x = -5 gives whole step -2 and quarter 3, which is -1.25.
  const uint8_t* base = ref + (mv_y >> 2) * stride + (mv_x >> 2);
  block_table[size_t((mv_y & 3) * 4 + (mv_x & 3))](base, stride, dst, dst_stride, width, height);
}

void h264_alt_chroma_block(uint32_t r, const uint8_t* ref, ptrdiff_t ref_stride, int x, int y, uint8_t* dst,
                           ptrdiff_t dst_stride, int width, int height) {
  // Adding r before dropping the eighth-sample bit alternates the rounding with frame_num.
  const int xr = x + int(r & 1), yr = y + int(r & 1);
  // The whole step comes from the adjusted position, so a carry is kept: x = 7 with r odd becomes
  // 8, the next whole sample at quarter 0. Even x is unaffected by r, while x = 3 moves from
  // quarter 1 to quarter 2.
  const uint8_t* base = ref + (yr >> 3) * ref_stride + (xr >> 3);
  block_table[size_t(h264_interp_bilinear + ((yr >> 1) & 3) * 4 + ((xr >> 1) & 3))](base, ref_stride, dst, dst_stride,
                                                                                   width, height);
}

namespace {
void alt_chroma_both(uint32_t r, const h264_chroma_planes& pl, int ox, int oy, int x, int y, int size) {
  // The block sits at the same (ox, oy) in both pictures, but each has its own stride, so the
  // offsets are worked out separately.
  const ptrdiff_t src = oy * pl.ref_stride + ox, dst = oy * pl.dst_stride + ox;
  h264_alt_chroma_block(r, pl.ref_cb + src, pl.ref_stride, x, y, pl.dst_cb + dst, pl.dst_stride, size, size);
  h264_alt_chroma_block(r, pl.ref_cr + src, pl.ref_stride, x, y, pl.dst_cr + dst, pl.dst_stride, size, size);
}
}  // namespace

void h264_alt_chroma_mc_8x8(uint32_t r, const h264_chroma_planes& planes, mv_word_xy vector) {
  alt_chroma_both(r, planes, 0, 0, vector.x(), vector.y(), 8);
}

void h264_alt_chroma_mc_4x4(uint32_t r, const h264_chroma_planes& planes, const mv_word_xy* vectors) {
  // Vectors are taken in raster order: 0 and 1 for the upper two blocks, 2 and 3 for the lower.
  for (int b = 0; b < 4; ++b) alt_chroma_both(r, planes, 4 * (b & 1), 4 * (b >> 1), vectors[b].x(), vectors[b].y(), 4);
}

void h264_alt_chroma_mc_2x2(uint32_t r, const h264_chroma_planes& planes, const mv_word_native* vectors, int pitch) {
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      // Sixteen vectors cover the 8x8 chroma block. `pitch` counts vectors, not bytes, and can
      // exceed 4 when the rows lie in a wider array.
      const mv_word_native v = vectors[row * pitch + col];
      alt_chroma_both(r, planes, 2 * col, 2 * row, v.x(), v.y(), 2);
    }
}

void h264_alt_loop_filter_luma_v(bool mb_edge, uint8_t* mb, ptrdiff_t stride, int edge, int clip, int limit,
                                 const bool on[2]) {
  // Edge 0 reads three samples to the left of the macroblock and may change two of them, so the
  // left neighbour must exist.
  luma_edge(mb_edge, mb + 4 * edge, 1, stride, clip, limit, on);
}

void h264_alt_loop_filter_luma_h(bool mb_edge, uint8_t* mb, ptrdiff_t stride, int edge, int clip, int limit,
                                 const bool on[2]) {
  // The two steps swap roles: across the edge goes down by rows, along it by columns. Edge 0
  // reaches into the three rows above.
  luma_edge(mb_edge, mb + 4 * edge * stride, stride, 1, clip, limit, on);
}

void h264_alt_loop_filter_chroma_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, bool two_edges, const int clips[2]) {
  // Both planes are walked with the one stride, so Cb and Cr must be laid out alike.
  chroma_edges(cb, cr, 1, stride, two_edges, clips);
}

void h264_alt_loop_filter_chroma_h(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, bool two_edges, const int clips[2]) {
  chroma_edges(cb, cr, stride, 1, two_edges, clips);
}
