// video/vutil/enhance_internal.h: arithmetic shared by the post-filter and the upscalers.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "video/vutil/enhance.h"

// Sum of coefficient x input over `taps` taps, plus 32, over 64, limited to 0..255.
inline uint8_t enh_apply_row(const int8_t* coefficients, const uint8_t* inputs, int taps) {
  int32_t sum = 32;
  for (int k = 0; k < taps; ++k) sum += coefficients[k] * inputs[k];
  sum >>= 6;
  return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
}

inline uint8_t enh_median3(uint8_t a, uint8_t b, uint8_t c) {
  return static_cast<uint8_t>(a + b + c - std::max({a, b, c}) - std::min({a, b, c}));
}

// The 3 x 3 neighbourhood of row[x] (rows above and below at -stride and +stride) in tap
// order, then the three medians: the upscalers' input vector, which their training collects
// in the same order.
inline void enh_upscale_gather(const uint8_t* row, int32_t x, ptrdiff_t stride,
                               uint8_t (&n)[enh_upscale_taps]) {
  const uint8_t* above = row - stride;
  const uint8_t* below = row + stride;
  n[0] = above[x - 1], n[1] = above[x], n[2] = above[x + 1];
  n[3] = row[x - 1], n[4] = row[x], n[5] = row[x + 1];
  n[6] = below[x - 1], n[7] = below[x], n[8] = below[x + 1];
  n[9] = enh_median3(n[1], n[3], n[4]);
  n[10] = enh_median3(n[1], n[4], n[5]);
  n[11] = enh_median3(n[3], n[4], n[7]);
}

// Class of a neighbourhood (taps 0-8): the default class (enh_upscale_classes) when flat
// (max - min below 6) or unclassified, else the pattern of samples above the mid level,
// inverted when BR is above it. The upscalers and their training classifier share it, so a
// class selects the coefficients trained for it.
inline int32_t enh_upscale_class_rule(const uint8_t* n, bool classified) {
  int high = n[0], low = n[0];
  for (int k = 1; k < 9; ++k) {
    high = n[k] > high ? n[k] : high;
    low = n[k] < low ? n[k] : low;
  }
  if (high - low < 6 || !classified) return enh_upscale_classes;
  int mid = (high + low) >> 1;
  int32_t pattern = 0;
  for (int k = 0; k < 8; ++k) pattern |= (n[k] > mid) << k;
  return n[8] > mid ? pattern ^ 255 : pattern;
}

// Orientations of the 3/2 filter's neighbourhoods: tap k of the mirrored neighbourhood is
// tap mirror[k] of the original.
constexpr int enh_mirror_none[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int enh_mirror_left_right[9] = {2, 1, 0, 5, 4, 3, 8, 7, 6};
constexpr int enh_mirror_top_bottom[9] = {6, 7, 8, 3, 4, 5, 0, 1, 2};
constexpr int enh_mirror_both[9] = {8, 7, 6, 5, 4, 3, 2, 1, 0};

inline void enh_mirror(const uint8_t* n, const int (&mirror)[9], uint8_t* out) {
  for (int k = 0; k < 9; ++k) out[k] = n[mirror[k]];
}

// The filters' hot loops, chosen by processor features; every variant gives the plain
// loops' bytes exactly (tests compare them on random and extreme inputs).
struct enh_kernels {
  // Horizontal pass of the post-filter over one row: the segments x-4..x+3 for x = 8, 16, ...
  // while x + 4 <= width, from `from` into `to` (which already holds a copy of the row).
  void (*row_segments)(const uint8_t* from, uint8_t* to, int32_t width, int32_t t, int32_t group,
                       bool classify);
  // Vertical pass in place over the 8 rows from `top` (the edge lies between rows 3 and 4),
  // every column 0..width-1.
  void (*column_segments)(uint8_t* top, int32_t stride, int32_t width, int32_t t, int32_t group,
                          bool classify);
  // Readies the post-filter rows of quantiser group `group` (and the default class) for the
  // two passes above, in thread-local memory until the next call on the thread; null where
  // the passes read the table as it is.
  void (*prepare_segments)(int32_t group);
  // Readies `table` ([class][positions][12], positions 2 or 4) for `doubling`; the result
  // lives in thread-local memory until the next call on the thread.
  const void* (*prepare)(const int8_t* table, int positions);
  // Classified columns 1..length-2 of a doubling row into positions / 2 output rows.
  void (*doubling)(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                   int32_t out_stride, const int8_t* table, const void* prepared, int positions,
                   bool classified);
};

// Plain bodies (the reference), also used by the other variants for their tails.
void enh_row_segments_plain(const uint8_t* from, uint8_t* to, int32_t width, int32_t t,
                            int32_t group, bool classify);
void enh_column_segments_plain(uint8_t* top, int32_t stride, int32_t width, int32_t t,
                               int32_t group, bool classify);
void enh_doubling_span_plain(const uint8_t* row, int32_t from, int32_t to, int32_t stride,
                             uint8_t* out, int32_t out_stride, const int8_t* table, int positions,
                             bool classified);
void enh_kernels_init_sse2(enh_kernels* kernels);
void enh_kernels_init_ssse3(enh_kernels* kernels);
void enh_kernels_init_avx2(enh_kernels* kernels);
void enh_kernels_init_avx_vnni(enh_kernels* kernels);

// The table readied for the SIMD doubling kernels (enh_kernels::prepare of the SSE2 level).
// Words: per class and tap pair j, 32-bit lane p holds the 16-bit coefficients of taps 2j and
// 2j + 1 of position p (zero for positions the table lacks), so one pmaddwd against a pair of
// samples gives the four positions' partial sums. Bytes: per class and tap quad q, the 32-bit
// lane p holds taps 4q..4q + 3 of position p, for pmaddubsw; used only when `bytes_exact`: no
// pair of taps can saturate its 16-bit sum (positive parts at most 128 and negative parts at
// least -128: 255 x 128 fits). Quads (AVX2): per class and tap quad q, 32 bytes whose 16-bit
// lanes 8h + 4d + 2e + w hold tap 4q + 2e + w of position 2h + d, so that pmaddwd against the
// quad's four samples (as 16-bit values, repeated) leaves the sums of positions 0, 1 in the
// low half and 2, 3 in the high half, two partial sums each.
// Halves (AVX-VNNI): per class 64 bytes, two rows of eight 32-bit lanes; lane 2p + h of the
// first holds taps 4h..4h + 3 of position p, lane 2p of the second taps 8-11 (its odd lanes
// zero), so that dot products against a pixel's first two sample quads (repeated) and its
// third (repeated) leave each position's sum in a lane pair.
constexpr int enh_prepared_classes = enh_upscale_classes + 1;
constexpr int enh_tap_pairs = enh_upscale_taps / 2;
constexpr int enh_tap_quads = enh_upscale_taps / 4;
struct enh_prepared_doubling {
  alignas(16) int16_t words[enh_prepared_classes * enh_tap_pairs][8];
  alignas(16) int8_t bytes[enh_prepared_classes * enh_tap_quads][16];
  alignas(32) int16_t quads[enh_prepared_classes * enh_tap_quads][16];
  alignas(32) int8_t halves[enh_prepared_classes][64];
  bool bytes_exact;
};
// The SSSE3 doubling body: the AVX2 one hands it rows too short for its blocks and tables
// that are not byte-exact.
void enh_doubling_ssse3(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                        int32_t out_stride, const int8_t* table, const void* prepared,
                        int positions, bool classified);

// The table the filters use: built from platform_cpu_flags() on first use; tests narrow it.
const enh_kernels* enh_active_kernels();
void enh_select_kernels(uint32_t cpu_flags);
