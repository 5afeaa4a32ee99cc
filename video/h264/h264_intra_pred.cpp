#include "video/h264/h264_intra_pred.h"

#include <algorithm>

namespace {

uint8_t clip1(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }
uint8_t filter3(int a, int b, int c) { return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2); }
uint8_t filter2(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

bool has(unsigned available, unsigned flags) { return (available & flags) == flags; }

void fill(uint8_t* destination, ptrdiff_t stride, int width, int height, uint8_t value) {
  for (int y = 0; y < height; ++y) std::fill(destination + y * stride, destination + y * stride + width, value);
}

int sum(const uint8_t* samples, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += samples[i];
  return total;
}

// DC of a square block of n samples a side from n top and n left samples.
uint8_t dc_value(const uint8_t* top, const uint8_t* left, bool has_top, bool has_left, int n, int log2_n) {
  if (has_top && has_left) return static_cast<uint8_t>((sum(top, n) + sum(left, n) + n) >> (log2_n + 1));
  if (has_top) return static_cast<uint8_t>((sum(top, n) + n / 2) >> log2_n);
  if (has_left) return static_cast<uint8_t>((sum(left, n) + n / 2) >> log2_n);
  return 128;
}

// The neighbours of a 4x4 block after substitution, on one line: edge[0..3] = left column from
// the bottom up, edge[4] = top-left, edge[5..12] = top and top-right. So p[x, -1] is
// edge[5 + x] and p[-1, y] is edge[3 - y], both including the top-left sample at -1.
struct edge4 {
  int edge[13];
  int top(int x) const { return edge[5 + x]; }
  int left(int y) const { return edge[3 - y]; }
};

edge4 substitute(const uint8_t* top, const uint8_t* left, unsigned available) {
  edge4 e;
  for (int x = 0; x < 4; ++x) e.edge[5 + x] = has(available, h264_intra_top) ? top[x] : 128;
  for (int x = 4; x < 8; ++x) e.edge[5 + x] = has(available, h264_intra_top_right) ? top[x] : e.edge[5 + 3];
  for (int y = 0; y < 4; ++y) e.edge[3 - y] = has(available, h264_intra_left) ? left[y] : 128;
  e.edge[4] = has(available, h264_intra_top_left) ? top[-1] : 128;
  return e;
}

// The sample of Intra_4x4 `mode` (3..8) at (x, y).
uint8_t directional(const edge4& e, int mode, int x, int y) {
  switch (mode) {
    case 3:  // diagonal down-left
      return x == 3 && y == 3 ? static_cast<uint8_t>((e.top(6) + 3 * e.top(7) + 2) >> 2)
                              : filter3(e.top(x + y), e.top(x + y + 1), e.top(x + y + 2));
    case 4: {  // diagonal down-right: along the edge line, centred on x - y
      const int centre = 4 + x - y;
      return filter3(e.edge[centre - 1], e.edge[centre], e.edge[centre + 1]);
    }
    case 5: {  // vertical-right
      const int z = 2 * x - y;
      if (z >= 0 && z % 2 == 0) return filter2(e.top(x - (y >> 1) - 1), e.top(x - (y >> 1)));
      if (z > 0) return filter3(e.top(x - (y >> 1) - 2), e.top(x - (y >> 1) - 1), e.top(x - (y >> 1)));
      if (z == -1) return filter3(e.left(0), e.left(-1), e.top(0));
      return filter3(e.left(y - 1), e.left(y - 2), e.left(y - 3));
    }
    case 6: {  // horizontal-down
      const int z = 2 * y - x;
      if (z >= 0 && z % 2 == 0) return filter2(e.left(y - (x >> 1) - 1), e.left(y - (x >> 1)));
      if (z > 0) return filter3(e.left(y - (x >> 1) - 2), e.left(y - (x >> 1) - 1), e.left(y - (x >> 1)));
      if (z == -1) return filter3(e.left(0), e.left(-1), e.top(0));
      return filter3(e.top(x - 1), e.top(x - 2), e.top(x - 3));
    }
    case 7:  // vertical-left
      return y % 2 == 0 ? filter2(e.top(x + (y >> 1)), e.top(x + (y >> 1) + 1))
                        : filter3(e.top(x + (y >> 1)), e.top(x + (y >> 1) + 1), e.top(x + (y >> 1) + 2));
    default: {  // 8, horizontal-up
      const int z = x + 2 * y;
      if (z > 5) return static_cast<uint8_t>(e.left(3));
      if (z == 5) return static_cast<uint8_t>((e.left(2) + 3 * e.left(3) + 2) >> 2);
      if (z % 2 == 0) return filter2(e.left(y + (x >> 1)), e.left(y + (x >> 1) + 1));
      return filter3(e.left(y + (x >> 1)), e.left(y + (x >> 1) + 1), e.left(y + (x >> 1) + 2));
    }
  }
}

// Neighbours each Intra_4x4 mode needs (the decoder reports their absence).
constexpr unsigned kNeeds4x4[9] = {
    h264_intra_top, h264_intra_left, 0, h264_intra_top,
    h264_intra_top | h264_intra_left | h264_intra_top_left, h264_intra_top | h264_intra_left | h264_intra_top_left,
    h264_intra_top | h264_intra_left | h264_intra_top_left, h264_intra_top, h264_intra_left};
constexpr unsigned kNeeds16x16[4] = {h264_intra_top, h264_intra_left, 0,
                                     h264_intra_top | h264_intra_left | h264_intra_top_left};
constexpr unsigned kAllThree = h264_intra_top | h264_intra_left | h264_intra_top_left;

// Plane prediction of an n x n block (n 16 or 8) from its gradients; `scale` and `shift` turn
// the raw gradient into b and c (5, 6 for luma; 34, 6 for chroma).
void plane(const uint8_t* top, const uint8_t* left, uint8_t* destination, ptrdiff_t stride, int n, int scale) {
  const int half = n / 2;
  auto p_top = [&](int x) { return x < 0 ? top[-1] : top[x]; };
  auto p_left = [&](int y) { return y < 0 ? top[-1] : left[y]; };
  int h = 0, v = 0;
  for (int k = 0; k < half; ++k) {
    h += (k + 1) * (p_top(half + k) - p_top(half - 2 - k));
    v += (k + 1) * (p_left(half + k) - p_left(half - 2 - k));
  }
  const int a = 16 * (left[n - 1] + top[n - 1]);
  const int b = (scale * h + 32) >> 6, c = (scale * v + 32) >> 6;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      destination[y * stride + x] = clip1((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5);
}

}  // namespace

template <h264_side Side>
int h264_intra_4x4_ref(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination, int mode) {
  if (mode < 0 || mode > 8) return 1;
  constexpr ptrdiff_t stride = h264_intra_4x4_stride;
  if (mode == 0) {
    for (int y = 0; y < 4; ++y) std::copy(top, top + 4, destination + y * stride);
  } else if (mode == 1) {
    for (int y = 0; y < 4; ++y) std::fill(destination + y * stride, destination + y * stride + 4, left[y]);
  } else if (mode == 2) {
    fill(destination, stride, 4, 4,
         dc_value(top, left, has(available, h264_intra_top), has(available, h264_intra_left), 4, 2));
  } else {
    const edge4 e = substitute(top, left, available);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) destination[y * stride + x] = directional(e, mode, x, y);
  }
  if constexpr (Side == h264_side::decoder) return has(available, kNeeds4x4[mode]) ? 0 : 1;
  return 0;
}

template <h264_side Side>
int h264_intra_16x16_ref(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination,
                         ptrdiff_t stride, int mode) {
  const int kind = std::clamp(mode, 0, 3);
  if (kind == 0) {
    for (int y = 0; y < 16; ++y) std::copy(top, top + 16, destination + y * stride);
  } else if (kind == 1) {
    for (int y = 0; y < 16; ++y) std::fill(destination + y * stride, destination + y * stride + 16, left[y]);
  } else if (kind == 2) {
    fill(destination, stride, 16, 16,
         dc_value(top, left, has(available, h264_intra_top), has(available, h264_intra_left), 16, 4));
  } else if (has(available, kAllThree)) {
    plane(top, left, destination, stride, 16, 5);
  }
  if constexpr (Side == h264_side::decoder) return has(available, kNeeds16x16[kind]) ? 0 : 1;
  return 0;
}

void h264_intra_chroma_dc_ref(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination,
                              ptrdiff_t stride) {
  const bool has_top = has(available, h264_intra_top), has_left = has(available, h264_intra_left);
  // Blocks (1, 0) and (0, 1) prefer the neighbour they lie along.
  const uint8_t dc00 = dc_value(top, left, has_top, has_left, 4, 2);
  const uint8_t dc11 = dc_value(top + 4, left + 4, has_top, has_left, 4, 2);
  const uint8_t dc10 = has_top ? dc_value(top + 4, left, true, false, 4, 2) : dc_value(top, left, false, has_left, 4, 2);
  const uint8_t dc01 = has_left ? dc_value(top, left + 4, false, true, 4, 2) : dc_value(top, left, has_top, false, 4, 2);
  fill(destination, stride, 4, 4, dc00);
  fill(destination + 4, stride, 4, 4, dc10);
  fill(destination + 4 * stride, stride, 4, 4, dc01);
  fill(destination + 4 * stride + 4, stride, 4, 4, dc11);
}

void h264_intra_chroma_plane_ref(const uint8_t* top, const uint8_t* left, unsigned available, uint8_t* destination,
                                 ptrdiff_t stride) {
  if (has(available, kAllThree)) plane(top, left, destination, stride, 8, 34);
}

void h264_intra_pred_init(h264_intra_pred_table* table, h264_side side, uint32_t cpu_flags) {
  (void)cpu_flags;  // FIXME: no SIMD bodies yet; the reference serves every level.
  const bool encoder = side == h264_side::encoder;
  table->intra_4x4 = encoder ? &h264_intra_4x4_ref<h264_side::encoder> : &h264_intra_4x4_ref<h264_side::decoder>;
  table->intra_16x16 =
      encoder ? &h264_intra_16x16_ref<h264_side::encoder> : &h264_intra_16x16_ref<h264_side::decoder>;
  table->chroma_dc = &h264_intra_chroma_dc_ref;
  table->chroma_plane = &h264_intra_chroma_plane_ref;
}

void h264_intra_chroma(const h264_intra_pred_table* table, int mode, const uint8_t* cb_top, const uint8_t* cb_left,
                       const uint8_t* cr_top, const uint8_t* cr_left, unsigned available, uint8_t* cb_destination,
                       uint8_t* cr_destination, ptrdiff_t stride) {
  struct plane_args {
    const uint8_t* top;
    const uint8_t* left;
    uint8_t* destination;
  };
  const plane_args planes[2] = {{cb_top, cb_left, cb_destination}, {cr_top, cr_left, cr_destination}};
  for (const plane_args& p : planes) {
    switch (mode) {
      case 0:
        table->chroma_dc(p.top, p.left, available, p.destination, stride);
        break;
      case 1:
        if (has(available, h264_intra_left))
          for (int y = 0; y < 8; ++y) std::fill(p.destination + y * stride, p.destination + y * stride + 8, p.left[y]);
        break;
      case 2:
        if (has(available, h264_intra_top))
          for (int y = 0; y < 8; ++y) std::copy(p.top, p.top + 8, p.destination + y * stride);
        break;
      case 3:
        table->chroma_plane(p.top, p.left, available, p.destination, stride);
        break;
      default:
        break;
    }
  }
}
