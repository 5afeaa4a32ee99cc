// video/vutil/vutil_scale_rows.h: the scaler's AVX2 and AVX-VNNI bodies: the doubling kernel,
// and the general kernel's per-row bodies with the column layout they share with its SSSE3 body:
// columns in groups of four whose 4-sample windows lie within 16 bytes, gathered by one byte
// shuffle and filtered with byte taps.
#pragma once
#include <cstdint>

#include "video/vutil/vutil_scale_internal.h"

vutil_scale_kernel_fn vutil_scale_double_avx2;
// One line of the exact doubling: out[2k] mixes mixed sample k with k - 1, out[2k + 1] with
// k + 1 (3/4 : 1/4), where mixed sample k mixes near_line[k] with far_line[k] and the
// samples past either end repeat the end ones. `width` is a multiple of 4; the lines are
// never read past it, and `out` takes 2 x width bytes and up to 62 more (garbage).
void vutil_scale_double_row_avx2(const uint8_t* near_line, const uint8_t* far_line, int width,
                                 uint8_t* out);

constexpr int vutil_scale_columns_max = 512;

struct vutil_scale_groups {
  int bases[vutil_scale_columns_max / 4];
  alignas(32) uint8_t shuffles[vutil_scale_columns_max / 4][16];
  alignas(32) int8_t taps[vutil_scale_columns_max / 4][16];
  // Where every run of 8 columns also lies within 16 bytes (enlargements and mild
  // reductions), one window per pair of groups: its start and the two groups' shuffles.
  bool pairs_fit;
  // Where no column's positive or negative taps sum beyond 128 in size, every column's sum
  // fits 16 bits before the shift.
  bool sums_fit_words;
  int pair_bases[vutil_scale_columns_max / 8];
  alignas(32) uint8_t pair_shuffles[vutil_scale_columns_max / 8][32];
  // Where every run of 16 columns lies within 16 bytes (enlargements beyond about 1.25), one
  // window per two pairs: its start and each pair's shuffle from it.
  bool quads_fit;
  int quad_bases[vutil_scale_columns_max / 16];
  alignas(32) uint8_t quad_shuffles[vutil_scale_columns_max / 8][32];
};

// Horizontal 4-tap pass of one source row, out[j] = clamp(sum >> 6, 0, 255), over whole
// runs of 16 columns from column `first` (a multiple of 16); returns the column it stopped at.
int vutil_scale_filter_row_avx2(const uint8_t* line, const vutil_scale_groups& groups, uint8_t* out,
                                int width, int first);
// The same over whole runs of 32 columns from column 0 where pairs of groups fit one window,
// with byte dot products (AVX-VNNI); returns the column it stopped at.
int vutil_scale_filter_row_avx_vnni(const uint8_t* line, const vutil_scale_groups& groups,
                                    uint8_t* out, int width);
// ((64 - l) * top + l * bottom + 32) >> 6 over the whole width, l in 0..63.
void vutil_scale_mix_rows_avx2(const uint8_t* top, const uint8_t* bottom, int l, uint8_t* out,
                               int width);
