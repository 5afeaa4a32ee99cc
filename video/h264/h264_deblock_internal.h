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
