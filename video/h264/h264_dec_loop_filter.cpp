// video/h264/h264_dec_loop_filter.cpp: the decoder's standard loop-filter driver (clause
// 8.7): per macroblock which edges are filtered, their boundary strengths from the macroblock
// records and vectors, and their quantisers; the edge queue of h264_deblock.h filters them.
#include <algorithm>
#include <cstdlib>

#include "media/engine/os.h"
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

// bS of the edge between block p of `a` and block q of `b` (raster indices).
int strength(const lf_side& a, int p, const lf_side& b, int q, bool mb_edge) {
  if (a.kind == h264_mb_intra || b.kind == h264_mb_intra) return mb_edge ? 4 : 3;
  if ((a.coded >> p & 1) || (b.coded >> q & 1)) return 2;
  const mv_word_native v{a.vectors[p]}, w{b.vectors[q]};
  if (v.extra() != w.extra() || std::abs(v.x() - w.x()) >= 4 || std::abs(v.y() - w.y()) >= 4) return 1;
  return 0;
}

// Whether every block of the macroblock has the same vector and reference (P_Skip, 16x16).
bool single_vector(const lf_side& s) { return s.kind == h264_mb_skip || s.kind == h264_mb_inter_16x16; }

// Four bS of one edge: `edge` 0..3, vertical (columns) or horizontal (rows).
uint32_t edge_strengths(const lf_side& p_side, const lf_side& q_side, int edge, bool vertical) {
  // Whole-edge answers first: an intra side fixes all four values, and between two sides of
  // one vector each (inside a 16x16 macroblock, or two such macroblocks) one comparison of the
  // vectors holds for the edge, so only the coded flags vary.
  if (p_side.kind == h264_mb_intra || q_side.kind == h264_mb_intra) return edge == 0 ? 0x04040404u : 0x03030303u;
  const lf_side& p_mb = edge > 0 ? q_side : p_side;
  const bool uniform = edge > 0 ? q_side.kind == h264_mb_inter_16x16 : single_vector(p_side) && single_vector(q_side);
  if (uniform) {
    const mv_word_native v{p_mb.vectors[0]}, w{q_side.vectors[0]};
    const uint32_t moved =
        edge > 0 || (v.extra() == w.extra() && std::abs(v.x() - w.x()) < 4 && std::abs(v.y() - w.y()) < 4) ? 0 : 1;
    if (edge == 0) {
      // The macroblock edge from the coded bits at once: the blocks of the neighbour's last
      // column (row) beside the macroblock's first, gathered into a nibble, each bit to bit 1
      // of its byte; bS 1 from the vectors where neither is coded.
      uint32_t nibble;
      if (vertical) {
        const uint32_t column = ((uint32_t(p_mb.coded) >> 3) | q_side.coded) & 0x1111u;
        nibble = (column | column >> 3 | column >> 6 | column >> 9) & 15u;
      } else {
        nibble = ((uint32_t(p_mb.coded) >> 12) | q_side.coded) & 15u;
      }
      const uint32_t coded = ((nibble * 0x00204081u) & 0x01010101u) << 1;
      return coded | (moved != 0 ? 0x01010101u & ~(coded >> 1) : 0u);
    }
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) {
      const int q = vertical ? k * 4 + edge : edge * 4 + k;
      const int p = edge > 0 ? (vertical ? q - 1 : q - 4) : (vertical ? k * 4 + 3 : 12 + k);
      word |= ((p_mb.coded >> p & 1) || (q_side.coded >> q & 1) ? 2u : moved) << (8 * k);
    }
    return word;
  }
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) {
    const int q = vertical ? k * 4 + edge : edge * 4 + k;
    const int p = edge > 0 ? (vertical ? q - 1 : q - 4) : (vertical ? k * 4 + 3 : 12 + k);
    word |= uint32_t(strength(p_mb, p, q_side, q, edge == 0)) << (8 * k);
  }
  return word;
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

// The four bS of an internal edge of a macroblock of one vector: 2 where either block holds
// coefficients, else 0. `edge` 1..3; the coded bits are raster (bit 4 x row + column).
uint32_t uniform_internal_strengths(uint32_t coded, int edge, bool vertical) {
  uint32_t nibble;
  if (vertical) {
    // Bit 4k + e: block (k, e) or its left neighbour (k, e - 1) coded; gather the column.
    const uint32_t column = ((coded | coded << 1) >> edge) & 0x1111u;
    nibble = (column | column >> 3 | column >> 6 | column >> 9) & 15u;
  } else {
    nibble = ((coded | coded << 4) >> (4 * edge)) & 15u;
  }
  // Bit k of the nibble to bit 1 of byte k.
  return ((nibble * 0x00204081u) & 0x01010101u) << 1;
}

void deblock_mb(h264_decoder* d, int32_t mx, int32_t my) {
  lf_mb rules{};
  if (!mb_rules(d, mx, my, &rules)) return;
  const int32_t width_mbs = d->sets.width_in_mbs;
  const int32_t address = rules.address;
  const int offset_a = rules.offset_a, offset_b = rules.offset_b;
  const bool left = rules.left, top = rules.top;
  const lf_side q = side_of(d, address);
  const bool internal = q.kind != h264_mb_skip && (q.qp > 15 || offset_a != 0 || offset_b != 0);
  // A skipped macroblock with no outer edge to filter has nothing queued.
  if (!internal && !left && !top) return;
  // The strengths of both directions first (index 0 vertical): a macroblock whose edges all
  // have bS 0 queues nothing, so it needs neither its quantisers nor a flush.
  uint32_t words[2][4] = {};
  int neighbour_qp[2] = {0, 0};
  for (int dir = 0; dir < 2; ++dir) {
    const bool vertical = dir == 0;
    if (vertical ? left : top) {
      const lf_side n = side_of(d, vertical ? address - 1 : address - width_mbs);
      words[dir][0] = edge_strengths(n, q, 0, vertical);
      neighbour_qp[dir] = n.qp;
    }
    if (internal) {
      // Whole-macroblock answers: intra gives 3 on every internal edge, one vector only the
      // coded bits; partitioned macroblocks compare their blocks.
      if (q.kind == h264_mb_intra)
        words[dir][1] = words[dir][2] = words[dir][3] = 0x03030303u;
      else if (q.kind == h264_mb_inter_16x16)
        for (int e = 1; e < 4; ++e) words[dir][e] = uniform_internal_strengths(q.coded, e, vertical);
      else
        for (int e = 1; e < 4; ++e) words[dir][e] = edge_strengths(q, q, e, vertical);
    }
    // bS 4 comes from a macroblock's kind, so it covers a whole edge; the queue's strong
    // kernels rely on that.
    if ((words[dir][0] & 0x04040404u) != 0 && words[dir][0] != 0x04040404u)
      os_exitf("h264 loop filter: edge mixes bS 4 with others %x\n", words[dir][0]);
  }
  if ((words[0][0] | words[0][1] | words[0][2] | words[0][3] | words[1][0] | words[1][1] | words[1][2] |
       words[1][3]) == 0)
    return;
  storable_picture* p = d->current;
  uint8_t* luma = p->y + my * 16 * p->stride + mx * 16;
  uint8_t* cb = p->u + my * 8 * p->chroma_stride + mx * 8;
  uint8_t* cr = p->v + my * 8 * p->chroma_stride + mx * 8;
  const int32_t chroma_offset = d->sets.active_pps != nullptr ? d->sets.active_pps->chroma_qp_index_offset : 0;
  const int own_chroma_qp = h264_dec_chroma_qp(q.qp, chroma_offset);
  h264_deblock_set_offsets(&d->deblock, offset_a * 2, offset_b * 2);
  for (int dir = 0; dir < 2; ++dir) {
    const bool vertical = dir == 0;
    const h264_edge direction = vertical ? h264_edge::vertical : h264_edge::horizontal;
    int mb_qp = q.qp, chroma_qp = own_chroma_qp;
    if (vertical ? left : top) {
      mb_qp = (neighbour_qp[dir] + q.qp + 1) >> 1;
      chroma_qp = (h264_dec_chroma_qp(neighbour_qp[dir], chroma_offset) + own_chroma_qp + 1) >> 1;
    }
    for (int e = 0; e < 4; ++e) {
      if (words[dir][e] == 0) continue;
      uint8_t* at = vertical ? luma + 4 * e : luma + 4 * e * p->stride;
      h264_deblock_queue_luma(&d->deblock, at, words[dir][e], e == 0 ? mb_qp : q.qp, direction);
    }
    for (int e = 0; e < 4; e += 2) {
      if (words[dir][e] == 0) continue;
      const int shift = e == 0 ? 0 : 4;
      uint8_t* at_cb = vertical ? cb + shift : cb + shift * p->chroma_stride;
      uint8_t* at_cr = vertical ? cr + shift : cr + shift * p->chroma_stride;
      h264_deblock_queue_chroma(&d->deblock, at_cb, at_cr, words[dir][e], e == 0 ? chroma_qp : own_chroma_qp,
                                direction);
    }
  }
  h264_deblock_flush(&d->deblock);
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
  const mv_word_native v{p_side.vectors[first_p]}, w{q_side.vectors[first_q]};
  return v.extra() != w.extra() || std::abs(v.x() - w.x()) >= 4 || std::abs(v.y() - w.y()) >= 4;
}

int alt_index(int qp) { return std::clamp(qp, 0, 51); }

void deblock_mb_alt(h264_decoder* d, int32_t mx, int32_t my) {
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
  for (const bool vertical : {true, false}) {
    auto luma_filter = vertical ? h264_alt_loop_filter_luma_v : h264_alt_loop_filter_luma_h;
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
    auto chroma_filter = vertical ? h264_alt_loop_filter_chroma_v : h264_alt_loop_filter_chroma_h;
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

template <void (*Mb)(h264_decoder*, int32_t, int32_t)>
void deblock_frame(h264_decoder* d) {
  storable_picture* p = d->current;
  if (p == nullptr || p->y == nullptr) return;
  const h264dec_frame_slices& frame = d->context.frame;
  bool any = false;
  for (int32_t s = 0; s <= frame.highest_slice_number && !any; ++s)
    any = frame.loop_filter[std::min(s, h264_loop_filter_entries - 1)][0] != 1;
  if (!any) return;
  h264_deblock_set_strides(&d->deblock, p->stride, p->chroma_stride);
  for (int32_t my = 0; my < d->sets.height_in_mbs; ++my)
    for (int32_t mx = 0; mx < d->sets.width_in_mbs; ++mx) Mb(d, mx, my);
}

}  // namespace

void h264_deblock_frame_std(h264_decoder* d) { deblock_frame<deblock_mb>(d); }
void h264_deblock_frame_alt(h264_decoder* d) { deblock_frame<deblock_mb_alt>(d); }
