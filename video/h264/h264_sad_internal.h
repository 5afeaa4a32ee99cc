// video/h264/h264_sad_internal.h: the hook through which h264_sad_init reaches the SIMD bodies.
#pragma once
#include "video/h264/h264_sad.h"

// Replaces slots of a table holding the reference bodies by the bodies of every x86 level
// that `cpu_flags` holds, in rising order.
void h264_sad_init_x86(h264_enc_sad_kernels* table, uint32_t cpu_flags);
// The AVX2 level (h264_sad_avx2.cpp); h264_sad_init_x86 calls it when the flag word holds AVX2.
void h264_sad_init_avx2(h264_enc_sad_kernels* table);

// The search's approximation of the sample at quarter offset (XFrac, YFrac) from the whole
// sample A, shared by the bodies: `load(dx, dy)` gives A (0, 0), B (1, 0), C (0, 1) or D
// (1, 1), `average` the rounding-up average. Samples the position does not need are not
// loaded, so a kernel reads no further than its footprint.
template <int XFrac, int YFrac, typename Load, typename Average>
auto h264_subpel_approximate(Load load, Average average) {
  const auto a = load(0, 0);
  if constexpr (XFrac == 0 && YFrac == 0) {
    return a;
  } else if constexpr (YFrac == 0) {
    const auto b = load(1, 0), h0 = average(a, b);
    if constexpr (XFrac == 1) return average(a, h0);
    if constexpr (XFrac == 2) return h0;
    if constexpr (XFrac == 3) return average(b, h0);
  } else if constexpr (XFrac == 0) {
    const auto c = load(0, 1), v0 = average(a, c);
    if constexpr (YFrac == 1) return average(a, v0);
    if constexpr (YFrac == 2) return v0;
    if constexpr (YFrac == 3) return average(c, v0);
  } else {
    const auto b = load(1, 0), c = load(0, 1), d = load(1, 1);
    const auto h0 = average(a, b), h1 = average(c, d), v0 = average(a, c), v1 = average(b, d);
    constexpr int slot = YFrac * 4 + XFrac;
    if constexpr (slot == 5) return average(h0, v0);
    if constexpr (slot == 6) return average(h0, average(h0, h1));
    if constexpr (slot == 7) return average(h0, v1);
    if constexpr (slot == 9) return average(v0, average(v0, v1));
    if constexpr (slot == 10) return average(h0, h1);
    if constexpr (slot == 11) return average(v1, average(v0, v1));
    if constexpr (slot == 13) return average(h1, v0);
    if constexpr (slot == 14) return average(h1, average(h0, h1));
    if constexpr (slot == 15) return average(v1, h1);
  }
}
