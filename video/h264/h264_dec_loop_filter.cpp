// video/h264/h264_dec_loop_filter.cpp: the decoder's standard loop-filter driver (clause
// 8.7): per macroblock which edges are filtered, their boundary strengths from the macroblock
// records and vectors, and their quantisers; the edge queue of h264_deblock.h filters them.
#include <algorithm>
#include <cstdlib>

#include "media/engine/os.h"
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

// Four bS of one edge: `edge` 0..3, vertical (columns) or horizontal (rows).
uint32_t edge_strengths(const lf_side& p_side, const lf_side& q_side, int edge, bool vertical) {
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) {
    const int q = vertical ? k * 4 + edge : edge * 4 + k;
    const int p = edge > 0 ? (vertical ? q - 1 : q - 4) : (vertical ? k * 4 + 3 : 12 + k);
    word |= uint32_t(strength(edge > 0 ? q_side : p_side, p, q_side, q, edge == 0)) << (8 * k);
  }
  return word;
}

void deblock_mb(h264_decoder* d, int32_t mx, int32_t my) {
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
  if (idc == 1) return;
  const lf_side q = side_of(d, address);
  const bool left = mx > 0 && (idc != 2 || d->mb_slice[address - 1] == d->mb_slice[address]);
  const bool top = my > 0 && (idc != 2 || d->mb_slice[address - width_mbs] == d->mb_slice[address]);
  const bool internal = q.kind != h264_mb_skip && (q.qp > 15 || offset_a != 0 || offset_b != 0);
  storable_picture* p = d->current;
  uint8_t* luma = p->y + my * 16 * p->stride + mx * 16;
  uint8_t* cb = p->u + my * 8 * p->chroma_stride + mx * 8;
  uint8_t* cr = p->v + my * 8 * p->chroma_stride + mx * 8;
  const int32_t chroma_offset = d->sets.active_pps != nullptr ? d->sets.active_pps->chroma_qp_index_offset : 0;
  h264_deblock_set_offsets(&d->deblock, offset_a * 2, offset_b * 2);
  for (const bool vertical : {true, false}) {
    const h264_edge direction = vertical ? h264_edge::vertical : h264_edge::horizontal;
    const bool outer = vertical ? left : top;
    uint32_t words[4] = {};
    int mb_qp = q.qp, chroma_qp = h264_dec_chroma_qp(q.qp, chroma_offset);
    if (outer) {
      const lf_side n = side_of(d, vertical ? address - 1 : address - width_mbs);
      words[0] = edge_strengths(n, q, 0, vertical);
      mb_qp = (n.qp + q.qp + 1) >> 1;
      chroma_qp = (h264_dec_chroma_qp(n.qp, chroma_offset) + h264_dec_chroma_qp(q.qp, chroma_offset) + 1) >> 1;
    }
    if (internal)
      for (int e = 1; e < 4; ++e) words[e] = edge_strengths(q, q, e, vertical);
    // bS 4 comes from a macroblock's kind, so it covers a whole edge; the queue's strong
    // kernels rely on that.
    if ((words[0] & 0x04040404u) != 0 && words[0] != 0x04040404u)
      os_exitf("h264 loop filter: edge mixes bS 4 with others %x\n", words[0]);
    for (int e = 0; e < 4; ++e) {
      if (words[e] == 0) continue;
      uint8_t* at = vertical ? luma + 4 * e : luma + 4 * e * p->stride;
      h264_deblock_queue_luma(&d->deblock, at, words[e], e == 0 ? mb_qp : q.qp, direction);
    }
    for (int e = 0; e < 4; e += 2) {
      if (words[e] == 0) continue;
      const int shift = e == 0 ? 0 : 4;
      uint8_t* at_cb = vertical ? cb + shift : cb + shift * p->chroma_stride;
      uint8_t* at_cr = vertical ? cr + shift : cr + shift * p->chroma_stride;
      h264_deblock_queue_chroma(&d->deblock, at_cb, at_cr, words[e],
                                e == 0 ? chroma_qp : h264_dec_chroma_qp(q.qp, chroma_offset), direction);
    }
  }
  h264_deblock_flush(&d->deblock);
}

}  // namespace

void h264_deblock_frame_std(h264_decoder* d) {
  storable_picture* p = d->current;
  if (p == nullptr || p->y == nullptr) return;
  const h264dec_frame_slices& frame = d->context.frame;
  bool any = false;
  for (int32_t s = 0; s <= frame.highest_slice_number && !any; ++s)
    any = frame.loop_filter[std::min(s, h264_loop_filter_entries - 1)][0] != 1;
  if (!any) return;
  h264_deblock_set_strides(&d->deblock, p->stride, p->chroma_stride);
  for (int32_t my = 0; my < d->sets.height_in_mbs; ++my)
    for (int32_t mx = 0; mx < d->sets.width_in_mbs; ++mx) deblock_mb(d, mx, my);
}
