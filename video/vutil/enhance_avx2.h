// video/vutil/enhance_avx2.h: what the doubling upscalers' AVX2 and AVX-VNNI bodies share:
// a block of 32 pixels with their neighbourhoods and classes. Include only from sources built
// for AVX2.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"

constexpr int enh_block_pixels = 32;

// A block of 32 pixels from column x: their neighbourhoods with the medians (taps 0-11) and
// per pixel the byte offset of its class in a prepared table of `class_bytes` per class.
struct enh_pixel_block {
  __m256i n[enh_upscale_taps];
  alignas(32) uint16_t offset[enh_block_pixels];
};

// Classes as the plain classifier (the default class where flat or unclassified);
// enh_upscale_classes x class_bytes must fit 16 bits.
void enh_load_block_avx2(const uint8_t* row, int32_t stride, int32_t x, bool classified,
                         int class_bytes, enh_pixel_block& block);
// grouped[q][j]: taps 4q..4q + 3 as bytes of pixels 4j..4j + 3 (low half) and
// 16 + 4j..16 + 4j + 3 (high half), one 32-bit word per pixel.
void enh_group_quads_avx2(const enh_pixel_block& block, __m256i (&grouped)[enh_tap_quads][4]);
