// video/h264/h264_intra_pred_internal.h: the Intra_16x16 and chroma bodies that every level
// shares. A level supplies only how samples are written (a Fills type: copies of the top row,
// of the left column, flat fills, and plane ramps); the mode dispatch, the DC values, the plane
// gradients and what each side reports are written once here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video/h264/h264_intra_pred.h"

// Replaces slots of a table holding the reference bodies of `side` by the bodies of every x86
// level that `cpu_flags` holds, in rising order.
void h264_intra_pred_init_x86(h264_intra_pred_table* table, h264_side side, uint32_t cpu_flags);
// The AVX2 level (h264_intra_pred_avx2.cpp); h264_intra_pred_init_x86 calls it when the flag
// word holds AVX2.
void h264_intra_pred_init_avx2(h264_intra_pred_table* table);

namespace h264_intra_detail {

constexpr unsigned kAllThree = h264_intra_top | h264_intra_left | h264_intra_top_left;
constexpr unsigned kNeeds16x16[4] = {h264_intra_top, h264_intra_left, 0, kAllThree};

inline bool has(unsigned available, unsigned flags) { return (available & flags) == flags; }

inline int sum(const uint8_t* samples, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += samples[i];
  return total;
}

// DC of a square block of n samples a side from the sums of its n top and n left samples (a
// sum is read only when its neighbour is there).
inline uint8_t dc_of_sums(int top_sum, int left_sum, bool has_top, bool has_left, int n, int log2_n) {
  if (has_top && has_left) return static_cast<uint8_t>((top_sum + left_sum + n) >> (log2_n + 1));
  if (has_top) return static_cast<uint8_t>((top_sum + n / 2) >> log2_n);
  if (has_left) return static_cast<uint8_t>((left_sum + n / 2) >> log2_n);
  return 128;
}
// DC of a square block of n samples a side from n top and n left samples.
inline uint8_t dc_value(const uint8_t* top, const uint8_t* left, bool has_top, bool has_left, int n, int log2_n) {
  return dc_of_sums(has_top ? sum(top, n) : 0, has_left ? sum(left, n) : 0, has_top, has_left, n, log2_n);
}

// The plane of an n x n block (n 16 or 8): pred[x, y] = Clip1((a + b (x - k) + c (y - k) + 16)
// >> 5) with k = n / 2 - 1; `scale` turns the raw gradients into b and c (5 for luma, 34 for
// chroma, both then (scale * H + 32) >> 6).
struct plane_parameters {
  int a, b, c;
};
// The plane from its raw gradients H (along the top row) and V (down the left column).
inline plane_parameters plane_of_gradients(const uint8_t* top, const uint8_t* left, int n, int scale, int h, int v) {
  return {16 * (left[n - 1] + top[n - 1]), (scale * h + 32) >> 6, (scale * v + 32) >> 6};
}
inline plane_parameters plane_of(const uint8_t* top, const uint8_t* left, int n, int scale) {
  const int half = n / 2;
  auto p_top = [&](int x) { return x < 0 ? top[-1] : top[x]; };
  auto p_left = [&](int y) { return y < 0 ? top[-1] : left[y]; };
  int h = 0, v = 0;
  for (int k = 0; k < half; ++k) {
    h += (k + 1) * (p_top(half + k) - p_top(half - 2 - k));
    v += (k + 1) * (p_left(half + k) - p_left(half - 2 - k));
  }
  return plane_of_gradients(top, left, n, scale, h, v);
}

template <h264_side Side, typename Fills>
int intra_16x16(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination, ptrdiff_t stride,
                int mode) {
  const int kind = mode < 0 ? 0 : mode > 3 ? 3 : mode;
  if (kind == 0) {
    Fills::copy_top(top, destination, stride, 16);
  } else if (kind == 1) {
    Fills::copy_left(left, destination, stride, 16);
  } else if (kind == 2) {
    Fills::flat(destination, stride, 16, 16,
                dc_value(top, left, has(available, h264_intra_top), has(available, h264_intra_left), 16, 4));
  } else if (has(available, kAllThree)) {
    Fills::plane(plane_of(top, left, 16, 5), destination, stride, 16);
  }
  if constexpr (Side == h264_side::decoder) return has(available, kNeeds16x16[kind]) ? 0 : 1;
  return 0;
}

// Blocks (1, 0) and (0, 1) prefer the neighbour they lie along.
template <typename Fills>
void chroma_dc(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination, ptrdiff_t stride) {
  const bool has_top = has(available, h264_intra_top), has_left = has(available, h264_intra_left);
  const uint8_t dc00 = dc_value(top, left, has_top, has_left, 4, 2);
  const uint8_t dc11 = dc_value(top + 4, left + 4, has_top, has_left, 4, 2);
  const uint8_t dc10 = has_top ? dc_value(top + 4, left, true, false, 4, 2) : dc_value(top, left, false, has_left, 4, 2);
  const uint8_t dc01 = has_left ? dc_value(top, left + 4, false, true, 4, 2) : dc_value(top, left, has_top, false, 4, 2);
  Fills::flat(destination, stride, 4, 4, dc00);
  Fills::flat(destination + 4, stride, 4, 4, dc10);
  Fills::flat(destination + 4 * stride, stride, 4, 4, dc01);
  Fills::flat(destination + 4 * stride + 4, stride, 4, 4, dc11);
}

template <typename Fills>
void chroma_plane(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination,
                  ptrdiff_t stride) {
  if (has(available, kAllThree)) Fills::plane(plane_of(top, left, 8, 34), destination, stride, 8);
}

}  // namespace h264_intra_detail
