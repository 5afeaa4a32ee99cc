// video/vutil/enhance_internal.h: arithmetic shared by the post-filter and the upscalers.
#pragma once
#include <cstddef>
#include <cstdint>

// Sum of coefficient x input over `taps` taps, plus 32, over 64, limited to 0..255.
inline uint8_t enh_apply_row(const int8_t* coefficients, const uint8_t* inputs, int taps) {
  int32_t sum = 32;
  for (int k = 0; k < taps; ++k) sum += coefficients[k] * inputs[k];
  sum >>= 6;
  return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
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

// The table the filters use: built from platform_cpu_flags() on first use; tests narrow it.
const enh_kernels* enh_active_kernels();
void enh_select_kernels(uint32_t cpu_flags);
