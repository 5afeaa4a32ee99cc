// video/h264/h264_dec_loop_filter.cpp: the decoder's standard loop-filter driver (clause
// 8.7): per macroblock which edges are filtered, their boundary strengths from the macroblock
// records and vectors, and their quantisers; the whole-edge bodies of h264_deblock.h filter
// each edge as it comes.
#include <algorithm>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "video/h264/h264_alt.h"
#include "video/h264/h264_dec_picture.h"

namespace {

struct lf_side {
  int kind;
  int qp;
  uint16_t coded;
  const uint32_t* vectors;
};

lf_side side_of(const h264_decoder* d, int32_t address) {
  const mb_info& info = d->mbs[address];
  return {info.status >> 6, info.status & 63, info.coded, d->mb_vectors.get() + size_t(address) * 16};
}

// Whether two blocks' vector words name other references or lie four quarter samples or more
// apart in a component.
bool vectors_apart(uint32_t a, uint32_t b) {
  const mv_word_native v{a}, w{b};
  return v.extra() != w.extra() || std::abs(v.x() - w.x()) >= 4 || std::abs(v.y() - w.y()) >= 4;
}

// The slice rules shared by both filters: whether the macroblock is filtered at all, its
// slice's offsets (offset_div2 values) and which of its outer edges are.
struct lf_mb {
  int32_t address;
  int offset_a, offset_b;
  bool left, top;
};

bool mb_rules(const h264_decoder* d, int32_t mx, int32_t my, lf_mb* out) {
  const int32_t width_mbs = d->sets.width_in_mbs;
  const int32_t address = my * width_mbs + mx;
  const mb_info& info = d->mbs[address];
  const h264dec_frame_slices& frame = d->context.frame;
  int idc = 0, offset_a = 0, offset_b = 0;
  if (info.slice != h264_mb_not_decoded) {
    const uint8_t* entry = frame.loop_filter[std::min<int>(info.slice, h264_loop_filter_entries - 1)];
    idc = entry[0];
    offset_a = int8_t(entry[1]) >> 4;
    offset_b = int8_t(uint8_t(entry[1] << 4)) >> 4;
  }
  if (idc == 1) return false;
  out->address = address;
  out->offset_a = offset_a;
  out->offset_b = offset_b;
  out->left = mx > 0 && (idc != 2 || d->mb_slice[address - 1] == d->mb_slice[address]);
  out->top = my > 0 && (idc != 2 || d->mb_slice[address - width_mbs] == d->mb_slice[address]);
  return true;
}

// --- Standard filter ------------------------------------------------------------------------------
// The strengths of a whole edge come as one word, a byte per 4-sample segment (first segment in
// the low byte), built from masks rather than segment by segment: an intra side gives 4 on the
// macroblock edge and 3 inside, coefficients on either side give 2, and otherwise the vectors
// give 1 where they differ.

constexpr uint32_t kByteOnes = 0x01010101u;
constexpr uint32_t kAllFour = 0x04040404u;
constexpr uint32_t kAllThree = 0x03030303u;

// Bit k of a nibble to bit 1 of byte k: bS 2 on the segments whose blocks hold coefficients.
constexpr uint32_t coded_word(uint32_t nibble) { return ((nibble * 0x00204081u) & kByteOnes) << 1; }

// The 4x4 bit matrix of a 16-bit mask (bit 4 x row + column) mirrored about its diagonal.
constexpr uint32_t transpose_bits(uint32_t m) {
  uint32_t t = (m ^ (m >> 3)) & 0x0A0Au;
  m ^= t ^ (t << 3);
  t = (m ^ (m >> 6)) & 0x00CCu;
  return m ^ t ^ (t << 6);
}

// Where the blocks on either side of each segment hold coefficients, edge-major (bit 4 x edge +
// segment): a macroblock's own pairs, and on edge 0 its neighbour's last column (row) against
// its first. `neighbour` is 0 when edge 0 is not filtered.
template <bool Vertical>
uint32_t either_coded(uint32_t neighbour, uint32_t own) {
  if constexpr (Vertical)
    return transpose_bits(own | ((own << 1) & 0xEEEEu) | ((neighbour >> 3) & 0x1111u));
  return (own | (own << 4) | (neighbour >> 12)) & 0xFFFFu;
}

// The four vector words beside one edge, one per segment.
#if defined(__SSE2__)
using lf_four = __m128i;

lf_four four_of(const uint32_t* v, int first, int step) {
  return _mm_setr_epi32(int(v[first]), int(v[first + step]), int(v[first + 2 * step]), int(v[first + 3 * step]));
}

// The rows of a macroblock's sixteen vector words, or with Vertical its columns.
template <bool Vertical>
void lines_of(const uint32_t* v, lf_four lines[4]) {
  for (int k = 0; k < 4; ++k) lines[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4 * k));
  if (!Vertical) return;
  const __m128i low01 = _mm_unpacklo_epi32(lines[0], lines[1]), high01 = _mm_unpackhi_epi32(lines[0], lines[1]);
  const __m128i low23 = _mm_unpacklo_epi32(lines[2], lines[3]), high23 = _mm_unpackhi_epi32(lines[2], lines[3]);
  lines[0] = _mm_unpacklo_epi64(low01, low23);
  lines[1] = _mm_unpackhi_epi64(low01, low23);
  lines[2] = _mm_unpacklo_epi64(high01, high23);
  lines[3] = _mm_unpackhi_epi64(high01, high23);
}

// 1 in the byte of each segment whose two blocks have other references or vectors four
// quarter samples or more apart in a component.
uint32_t moved_word(lf_four p, lf_four q) {
  const __m128i dx = _mm_sub_epi32(_mm_srai_epi32(_mm_slli_epi32(p, 16), 16), _mm_srai_epi32(_mm_slli_epi32(q, 16), 16));
  const __m128i dy = _mm_sub_epi32(_mm_srai_epi32(_mm_slli_epi32(p, 4), 20), _mm_srai_epi32(_mm_slli_epi32(q, 4), 20));
  const __m128i three = _mm_set1_epi32(3), minus_three = _mm_set1_epi32(-3);
  const __m128i far = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(dx, three), _mm_cmplt_epi32(dx, minus_three)),
                                   _mm_or_si128(_mm_cmpgt_epi32(dy, three), _mm_cmplt_epi32(dy, minus_three)));
  const __m128i same_reference = _mm_cmpeq_epi32(_mm_srli_epi32(p, 28), _mm_srli_epi32(q, 28));
  const __m128i still = _mm_andnot_si128(far, same_reference);
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(still, still), still);
  return ~uint32_t(_mm_cvtsi128_si32(bytes)) & kByteOnes;
}
#else
struct lf_four {
  uint32_t lane[4];
};

lf_four four_of(const uint32_t* v, int first, int step) {
  return {{v[first], v[first + step], v[first + 2 * step], v[first + 3 * step]}};
}

template <bool Vertical>
void lines_of(const uint32_t* v, lf_four lines[4]) {
  for (int k = 0; k < 4; ++k) lines[k] = Vertical ? four_of(v, k, 4) : four_of(v, 4 * k, 1);
}

uint32_t moved_word(lf_four p, lf_four q) {
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) word |= uint32_t(vectors_apart(p.lane[k], q.lane[k])) << (8 * k);
  return word;
}
#endif

// The same for two sides of one vector each: one comparison for the whole edge.
uint32_t moved_word(uint32_t p, uint32_t q) { return vectors_apart(p, q) ? kByteOnes : 0u; }

// bS 1 where the vectors moved on the segments not already at 2.
constexpr uint32_t with_moved(uint32_t coded, uint32_t moved) { return coded | (moved & ~(coded >> 1)); }

// The four words of one direction of a macroblock (index: edge). `n` is the neighbour across
// edge 0 when that edge is filtered, else null; `internal` whether edges 1-3 are.
template <bool Vertical>
void direction_strengths(const lf_side* n, const lf_side& q, bool internal, uint32_t words[4]) {
  if (q.kind == h264_mb_intra) {
    words[0] = n != nullptr ? kAllFour : 0u;
    words[1] = words[2] = words[3] = internal ? kAllThree : 0u;
    return;
  }
  const bool outer_inter = n != nullptr && n->kind != h264_mb_intra;
  const uint32_t coded = either_coded<Vertical>(outer_inter ? n->coded : 0u, q.coded);
  for (int e = 0; e < 4; ++e) words[e] = coded_word((coded >> (4 * e)) & 15u);
  if (n == nullptr) words[0] = 0u;
  else if (!outer_inter) words[0] = kAllFour;
  if (!internal) words[1] = words[2] = words[3] = 0u;
  // Vectors differ only inside a partitioned macroblock or across the edge to one.
  const bool partitioned = q.kind == h264_mb_inter;
  if (!partitioned && !(outer_inter && n->kind == h264_mb_inter)) {
    if (outer_inter) words[0] = with_moved(words[0], moved_word(n->vectors[0], q.vectors[0]));
    return;
  }
  lf_four lines[4];
  lines_of<Vertical>(q.vectors, lines);
  if (outer_inter)
    words[0] = with_moved(words[0], moved_word(four_of(n->vectors, Vertical ? 3 : 12, Vertical ? 4 : 1), lines[0]));
  if (internal && partitioned)
    for (int e = 1; e < 4; ++e) words[e] = with_moved(words[e], moved_word(lines[e - 1], lines[e]));
}

// What the standard filter keeps for a whole picture.
struct lf_picture {
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  ptrdiff_t stride, chroma_stride;
  uint8_t chroma_qp[64];  // by luma QP, for the picture's chroma_qp_index_offset
};

// The slice's offsets, doubled (FilterOffsetA and FilterOffsetB).
struct lf_offsets {
  int a, b;
};

// Filters one edge at quantiser `qp` through `kernel` (a luma or a chroma edge body): not at
// all where alpha' or beta' is 0, which no line then passes.
template <typename Kernel, typename... Planes>
void filter_edge(Kernel* kernel, ptrdiff_t stride, uint32_t bs_word, int qp, lf_offsets offsets, Planes... q0) {
  const int index_a = std::clamp(qp + offsets.a, 0, 51), index_b = std::clamp(qp + offsets.b, 0, 51);
  if (h264_deblock_alpha[index_a] == 0 || h264_deblock_beta[index_b] == 0) return;
  kernel(q0..., stride, bs_word, index_a, index_b);
}

// The decoder's edge queue holds one edge at a time: an edge goes to its direction's whole-edge
// kernel as it is queued (the kernel takes the edge's lines as one batch), so nothing waits for
// a flush. One luma edge at `position`, its four bS bytes in one word.
template <h264_edge Direction>
inline void h264_dec_deblock_queue_luma(const h264_deblock_edge_table& kernels, uint8_t* position,
                                        uint32_t bs_word, int qp, ptrdiff_t stride, lf_offsets offsets) {
  filter_edge(kernels.luma[int(Direction)], stride, bs_word, qp, offsets, position);
}

// One chroma edge of both planes at the Cb and Cr positions, at the chroma quantiser `qp`.
template <h264_edge Direction>
inline void h264_dec_deblock_queue_chroma(const h264_deblock_edge_table& kernels, uint8_t* cb_position,
                                          uint8_t* cr_position, uint32_t bs_word, int qp, ptrdiff_t stride,
                                          lf_offsets offsets) {
  filter_edge(kernels.chroma[int(Direction)], stride, bs_word, qp, offsets, cb_position, cr_position);
}

// One direction's edges of a macroblock: luma edges 0-3, then chroma edges 0 and 2. Edge 0 is
// filtered at the average of both macroblocks' quantisers.
template <h264_edge Direction>
void filter_direction(const h264_deblock_edge_table& kernels, const lf_picture& pic, uint8_t* luma, uint8_t* cb,
                      uint8_t* cr, const uint32_t words[4], int qp, int outer_qp, int chroma_qp, int outer_chroma_qp,
                      lf_offsets offsets) {
  constexpr bool vertical = Direction == h264_edge::vertical;
  const ptrdiff_t luma_step = vertical ? 4 : 4 * pic.stride, chroma_step = vertical ? 4 : 4 * pic.chroma_stride;
  for (int e = 0; e < 4; ++e)
    if (words[e] != 0)
      h264_dec_deblock_queue_luma<Direction>(kernels, luma + e * luma_step, words[e], e == 0 ? outer_qp : qp,
                                             pic.stride, offsets);
  if (words[0] != 0)
    h264_dec_deblock_queue_chroma<Direction>(kernels, cb, cr, words[0], outer_chroma_qp, pic.chroma_stride, offsets);
  if (words[2] != 0)
    h264_dec_deblock_queue_chroma<Direction>(kernels, cb + chroma_step, cr + chroma_step, words[2], chroma_qp,
                                             pic.chroma_stride, offsets);
}

// The standard filter over one macroblock: its left edges, then its top edges (clause 8.7).
void h264_deblock_mb_std(h264_decoder* d, const lf_picture& pic, int32_t mx, int32_t my) {
  lf_mb rules{};
  if (!mb_rules(d, mx, my, &rules)) return;
  const lf_side q = side_of(d, rules.address);
  const bool internal = q.kind != h264_mb_skip && (q.qp > 15 || rules.offset_a != 0 || rules.offset_b != 0);
  // A skipped macroblock with no outer edge to filter has nothing to filter.
  if (!internal && !rules.left && !rules.top) return;
  // The strengths of both directions first: a macroblock whose edges all have bS 0 needs
  // neither its quantisers nor its planes.
  const lf_side left = rules.left ? side_of(d, rules.address - 1) : lf_side{};
  const lf_side top = rules.top ? side_of(d, rules.address - d->sets.width_in_mbs) : lf_side{};
  uint32_t vertical[4], horizontal[4];
  direction_strengths<true>(rules.left ? &left : nullptr, q, internal, vertical);
  direction_strengths<false>(rules.top ? &top : nullptr, q, internal, horizontal);
  if ((vertical[0] | vertical[1] | vertical[2] | vertical[3] | horizontal[0] | horizontal[1] | horizontal[2] |
       horizontal[3]) == 0)
    return;
  uint8_t* luma = pic.luma + my * 16 * pic.stride + mx * 16;
  uint8_t* cb = pic.cb + my * 8 * pic.chroma_stride + mx * 8;
  uint8_t* cr = pic.cr + my * 8 * pic.chroma_stride + mx * 8;
  const int chroma_qp = pic.chroma_qp[q.qp];
  const lf_offsets offsets{rules.offset_a * 2, rules.offset_b * 2};
  const h264_deblock_edge_table& kernels = d->deblock.edges;
  filter_direction<h264_edge::vertical>(kernels, pic, luma, cb, cr, vertical, q.qp, (left.qp + q.qp + 1) >> 1,
                                        chroma_qp, (pic.chroma_qp[left.qp] + chroma_qp + 1) >> 1, offsets);
  filter_direction<h264_edge::horizontal>(kernels, pic, luma, cb, cr, horizontal, q.qp, (top.qp + q.qp + 1) >> 1,
                                          chroma_qp, (pic.chroma_qp[top.qp] + chroma_qp + 1) >> 1, offsets);
}

// Alternative filter: whether one 8-sample half of luma edge `edge` is filtered: either side
// intra, coefficients in either 4x4 block on either side, or the first block pair's reference
// or vector difference.
bool alt_half_on(const lf_side& p_side, const lf_side& q_side, int edge, bool vertical, int half) {
  if (p_side.kind == h264_mb_intra || q_side.kind == h264_mb_intra) return true;
  int first_p = 0, first_q = 0;
  for (int k = 2 * half + 1; k >= 2 * half; --k) {
    const int q = vertical ? k * 4 + edge : edge * 4 + k;
    const int p = edge > 0 ? (vertical ? q - 1 : q - 4) : (vertical ? k * 4 + 3 : 12 + k);
    if ((p_side.coded >> p & 1) || (q_side.coded >> q & 1)) return true;
    first_p = p;
    first_q = q;
  }
  return vectors_apart(p_side.vectors[first_p], q_side.vectors[first_q]);
}

int alt_index(int qp) { return std::clamp(qp, 0, 51); }

// The alternative filter over one macroblock, left edges then top edges.
void h264_deblock_mb_alt(h264_decoder* d, int32_t mx, int32_t my) {
  lf_mb rules{};
  if (!mb_rules(d, mx, my, &rules)) return;
  const int32_t width_mbs = d->sets.width_in_mbs;
  const lf_side q = side_of(d, rules.address);
  const uint8_t* clip_table = d->alt_threshold_b ? h264_alt_clip_table_raised : h264_alt_clip_table;
  const int fa = rules.offset_a * 2, fb = rules.offset_b * 2;
  storable_picture* pic = d->current;
  uint8_t* luma = pic->y + my * 16 * pic->stride + mx * 16;
  uint8_t* cb = pic->u + my * 8 * pic->chroma_stride + mx * 8;
  uint8_t* cr = pic->v + my * 8 * pic->chroma_stride + mx * 8;
  const bool q_intra = q.kind == h264_mb_intra;
  const int own_clip = clip_table[alt_index(q.qp + fa)], own_limit = h264_alt_limit_table[alt_index(q.qp + fb)];
  const int qpc = h264_dec_chroma_qp(alt_index(q.qp), 0);
  const h264_alt_loop_filter& filter = h264_alt_loop_filter_members;
  for (const bool vertical : {true, false}) {
    h264_alt_luma_filter_fn* luma_filter = filter.luma[vertical ? 0 : 1];
    bool chroma_outer = false;
    int chroma_clips[2] = {0, 0};
    if (vertical ? rules.left : rules.top) {
      const lf_side n = side_of(d, vertical ? rules.address - 1 : rules.address - width_mbs);
      const int average = (n.qp + q.qp + 1) >> 1;
      const int clip = clip_table[alt_index((d->alt_threshold_a ? q.qp : average) + fa)];
      const int limit = h264_alt_limit_table[alt_index(average + fb)];
      if (clip > 0 && limit > 0) {
        const bool on[2] = {alt_half_on(n, q, 0, vertical, 0), alt_half_on(n, q, 0, vertical, 1)};
        luma_filter(true, luma, pic->stride, 0, clip, limit, on);
      }
      if (n.kind == h264_mb_intra || q_intra) {
        const int qpc_n = h264_dec_chroma_qp(alt_index(n.qp), 0);
        chroma_clips[0] = clip_table[alt_index((qpc_n + qpc + 1) >> 1)];
        chroma_outer = chroma_clips[0] > 0;
      }
    }
    if (q.kind != h264_mb_skip && own_clip > 0 && own_limit > 0)
      for (int e = 1; e < 4; ++e) {
        const bool on[2] = {alt_half_on(q, q, e, vertical, 0), alt_half_on(q, q, e, vertical, 1)};
        luma_filter(false, luma, pic->stride, e, own_clip, own_limit, on);
      }
    const int inner_clip = q_intra ? clip_table[qpc] : 0;
    h264_alt_chroma_filter_fn* chroma_filter = filter.chroma[vertical ? 0 : 1];
    const ptrdiff_t four = vertical ? 4 : 4 * ptrdiff_t(pic->chroma_stride);
    if (chroma_outer) {
      chroma_clips[1] = inner_clip;
      chroma_filter(cb, cr, pic->chroma_stride, inner_clip > 0, chroma_clips);
    } else if (inner_clip > 0) {
      const int clips[2] = {inner_clip, 0};
      chroma_filter(cb + four, cr + four, pic->chroma_stride, false, clips);
    }
  }
}

// The queue's strides: the picture's.
inline void h264_dec_deblock_set_strides(h264_decoder* d, const storable_picture* p) {
  h264_deblock_set_strides(&d->deblock, p->stride, p->chroma_stride);
}

// Whether the current picture has planes and a slice with its filter on; then the queue's
// strides are the picture's.
bool picture_filtered(h264_decoder* d) {
  const storable_picture* p = d->current;
  if (p == nullptr || p->y == nullptr) return false;
  const h264dec_frame_slices& frame = d->context.frame;
  bool any = false;
  for (int32_t s = 0; s <= frame.highest_slice_number && !any; ++s)
    any = frame.loop_filter[std::min(s, h264_loop_filter_entries - 1)][0] != 1;
  if (any) h264_dec_deblock_set_strides(d, p);
  return any;
}

lf_picture std_picture_of(const h264_decoder* d) {
  const storable_picture* p = d->current;
  lf_picture pic{p->y, p->u, p->v, p->stride, p->chroma_stride, {}};
  const int32_t chroma_offset = d->sets.active_pps != nullptr ? d->sets.active_pps->chroma_qp_index_offset : 0;
  for (int qp = 0; qp < 64; ++qp) pic.chroma_qp[qp] = uint8_t(h264_dec_chroma_qp(qp, chroma_offset));
  return pic;
}

}  // namespace

void h264_deblock_frame_std(h264_decoder* d) {
  if (!picture_filtered(d)) return;
  const lf_picture pic = std_picture_of(d);
  for (int32_t my = 0; my < d->sets.height_in_mbs; ++my)
    for (int32_t mx = 0; mx < d->sets.width_in_mbs; ++mx) h264_deblock_mb_std(d, pic, mx, my);
}

void h264_deblock_frame_alt(h264_decoder* d) {
  if (!picture_filtered(d)) return;
  for (int32_t my = 0; my < d->sets.height_in_mbs; ++my)
    for (int32_t mx = 0; mx < d->sets.width_in_mbs; ++mx) h264_deblock_mb_alt(d, mx, my);
}
