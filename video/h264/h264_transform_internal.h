// video/h264/h264_transform_internal.h: the hook through which h264_transform_init reaches the
// SIMD bodies, and arithmetic the reference and SIMD bodies share.
#pragma once
#include <cstdint>

#include "video/h264/h264_transform.h"

// Replaces slots of tables holding the reference bodies by the bodies of every x86 level that
// `cpu_flags` holds, in rising order.
void h264_transform_init_x86(h264_transform_common* table, uint32_t cpu_flags);
void h264_transform_init_x86(h264_enc_transform_table* table, uint32_t cpu_flags);

// Moves a block's levels to the current output slot and advances it; shared by the forward
// quantiser's bodies so that the slot rule is written once. Returns the new slot.
inline int16_t* h264_transform_store_slot(int16_t* slot, const int16_t* levels, bool nonzero, h264_pack pack) {
  if (slot != levels)
    for (int i = 0; i < h264_block_values; ++i) slot[i] = levels[i];
  return nonzero || pack == h264_pack::no ? slot + h264_block_values : slot;
}
