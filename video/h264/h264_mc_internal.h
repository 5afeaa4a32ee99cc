// video/h264/h264_mc_internal.h: the hook through which h264_mc_init reaches the SIMD bodies.
#pragma once
#include "video/h264/h264_mc.h"

// Replaces slots of a table holding the reference bodies by the bodies of every x86 level that
// `cpu_flags` holds, in rising order.
void h264_mc_init_x86(h264_mc_table* table, uint32_t cpu_flags);
// The AVX2 level (h264_mc_avx2.cpp); h264_mc_init_x86 calls it when the flag word holds AVX2.
void h264_mc_init_avx2(h264_mc_table* table);
