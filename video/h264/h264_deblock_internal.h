// video/h264/h264_deblock_internal.h: the hook through which h264_deblock_init reaches the
// SIMD bodies.
#pragma once
#include "video/h264/h264_deblock.h"

// Replaces slots of a table holding the reference bodies by the bodies of every x86 level that
// `cpu_flags` holds, in rising order.
void h264_deblock_init_x86(h264_deblock_table* table, uint32_t cpu_flags);

// How a kind's lines lie: consecutive lines `line_step` apart, samples across the edge
// `cross_step` apart.
struct h264_deblock_steps {
  ptrdiff_t line_step;
  ptrdiff_t cross_step;
};
inline h264_deblock_steps h264_deblock_steps_of(bool vertical, ptrdiff_t stride) {
  return vertical ? h264_deblock_steps{stride, 1} : h264_deblock_steps{1, stride};
}

// Replaces entries of an edge table holding the bodies over the batch table by the whole-edge
// bodies of every x86 level that `cpu_flags` holds.
void h264_deblock_edge_init_x86(h264_deblock_edge_table* table, uint32_t cpu_flags);

// A whole edge through a level's batch bodies: its segments with bS above 0 as entries, in the
// queue's order (Cb before Cr), in one batch of the edge's kind.
template <h264_edge Edge, h264_deblock_fn* Normal, h264_deblock_fn* Strong>
void h264_deblock_luma_edge_by_batch(uint8_t* q0, ptrdiff_t stride, uint32_t bs_word, int index_a, int index_b) {
  constexpr bool horizontal = Edge == h264_edge::horizontal;
  const bool strong = bs_word == 0x04040404u;
  const ptrdiff_t advance = horizontal ? 4 : 4 * stride;
  deblock_edge_entry entries[4];
  int count = 0;
  for (int segment = 0; segment < 4; ++segment, bs_word >>= 8, q0 += advance)
    if ((bs_word & 0xFF) != 0) entries[count++] = {q0, q0, static_cast<uint8_t>(bs_word & 0xFF)};
  (strong ? Strong : Normal)(entries, count, stride, h264_deblock_kind(horizontal, strong, index_a, index_b));
}

template <h264_edge Edge, h264_deblock_fn* Normal, h264_deblock_fn* Strong>
void h264_deblock_chroma_edge_by_batch(uint8_t* cb_q0, uint8_t* cr_q0, ptrdiff_t stride, uint32_t bs_word,
                                       int index_a, int index_b) {
  constexpr bool horizontal = Edge == h264_edge::horizontal;
  const bool strong = bs_word == 0x04040404u;
  const ptrdiff_t advance = horizontal ? 2 : 2 * stride;
  deblock_edge_entry entries[8];
  int count = 0;
  for (int segment = 0; segment < 4; ++segment, bs_word >>= 8, cb_q0 += advance, cr_q0 += advance) {
    const uint8_t bs = static_cast<uint8_t>(bs_word & 0xFF);
    if (bs == 0) continue;
    entries[count++] = {cb_q0, cb_q0, bs};
    entries[count++] = {cr_q0, cr_q0, bs};
  }
  (strong ? Strong : Normal)(entries, count, stride, h264_deblock_kind(horizontal, strong, index_a, index_b));
}
