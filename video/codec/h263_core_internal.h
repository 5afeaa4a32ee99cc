// video/codec/h263_core_internal.h: internals of h263_core shared by the plain references and
// the SIMD bodies (private).
// The two transforms are written once, over a lane type L: the plain references run them on
// one 32-bit value at a time, the SSE2 bodies on four. Every operation is 32-bit two's
// complement with wrap-around (add, subtract, multiply by a constant, arithmetic shift right,
// shift left), so both give the same bits for every input: a damaged stream may wrap
// intermediates, but never differently in the two.
#pragma once
#include "video/codec/h263_core.h"

// Replaces the kernel slots with SSE2 bodies.
void h263_core_init_sse2(h263_core_table* table);

namespace h263_transform {

// Chen-Wang constants: 2048 sqrt(2) cos(k pi / 16).
constexpr int w1 = 2841, w2 = 2676, w3 = 2408, w5 = 1609, w6 = 1108, w7 = 565;

// One pass of the inverse DCT over 8 lanes. Inputs in natural order x[0..7] (coefficients
// 0..7 of a row or a column); outputs in out[0..7]. Rows: x0 enters as (c0 << 11) + 128 and c4
// as c4 << 11, no rounding of the first products; columns: c0 << 8 + 8192, c4 << 8, the first
// products rounded by (v + 4) >> 3.
template <bool Column, typename L>
void idct_pass(const L* in, L* out) {
  const int bias = Column ? 4 : 0;
  const int shift = Column ? 3 : 0;
  L x0 = Column ? (in[0] << 8) + 8192 : (in[0] << 11) + 128;
  L x1 = Column ? in[4] << 8 : in[4] << 11;
  L x2 = in[6], x3 = in[2], x4 = in[1], x5 = in[7], x6 = in[5], x7 = in[3];
  L x8 = (x4 + x5) * w7 + bias;
  x4 = (x8 + x4 * (w1 - w7)) >> shift;
  x5 = (x8 - x5 * (w1 + w7)) >> shift;
  x8 = (x6 + x7) * w3 + bias;
  x6 = (x8 - x6 * (w3 - w5)) >> shift;
  x7 = (x8 - x7 * (w3 + w5)) >> shift;
  x8 = x0 + x1;
  x0 = x0 - x1;
  x1 = (x3 + x2) * w6 + bias;
  x2 = (x1 - x2 * (w2 + w6)) >> shift;
  x3 = (x1 + x3 * (w2 - w6)) >> shift;
  x1 = x4 + x6;
  x4 = x4 - x6;
  x6 = x5 + x7;
  x5 = x5 - x7;
  x7 = x8 + x3;
  x8 = x8 - x3;
  x3 = x0 + x2;
  x0 = x0 - x2;
  x2 = ((x4 + x5) * 181 + 128) >> 8;
  x4 = ((x4 - x5) * 181 + 128) >> 8;
  const int final_shift = Column ? 14 : 8;
  out[0] = (x7 + x1) >> final_shift;
  out[1] = (x3 + x2) >> final_shift;
  out[2] = (x0 + x4) >> final_shift;
  out[3] = (x8 + x6) >> final_shift;
  out[4] = (x8 - x6) >> final_shift;
  out[5] = (x0 - x4) >> final_shift;
  out[6] = (x3 - x2) >> final_shift;
  out[7] = (x7 - x1) >> final_shift;
}

// One pass of the Loeffler-Ligtenberg-Moschytz forward DCT over 8 lanes (13-bit constants).
// Rows keep outputs 0 and 4 scaled by 4 and round the others by 11 bits; columns round 0 and
// 4 by 2 bits and the others by 15.
template <bool Column, typename L>
void fdct_pass(const L* x, L* y) {
  const L t0 = x[0] + x[7], t1 = x[1] + x[6], t2 = x[2] + x[5], t3 = x[3] + x[4];
  const L t4 = x[3] - x[4], t5 = x[2] - x[5], t6 = x[1] - x[6], t7 = x[0] - x[7];
  const L e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;
  const int shift = Column ? 15 : 11;
  const int round = 1 << (shift - 1);
  if (Column) {
    y[0] = (e0 + e1 + 2) >> 2;
    y[4] = (e0 - e1 + 2) >> 2;
  } else {
    y[0] = (e0 + e1) << 2;
    y[4] = (e0 - e1) << 2;
  }
  const L z = (e2 + e3) * 4433;
  y[2] = (z + e3 * 6270 + round) >> shift;
  y[6] = (z - e2 * 15137 + round) >> shift;
  const L z5 = (t4 + t5 + t6 + t7) * 9633;
  const L z1 = (t4 + t7) * -7373;
  const L z2 = (t5 + t6) * -20995;
  const L z3 = (t4 + t6) * -16069 + z5;
  const L z4 = (t5 + t7) * -3196 + z5;
  y[7] = (t4 * 2446 + z1 + z3 + round) >> shift;
  y[5] = (t5 * 16819 + z2 + z4 + round) >> shift;
  y[3] = (t6 * 25172 + z2 + z3 + round) >> shift;
  y[1] = (t7 * 12299 + z1 + z4 + round) >> shift;
}

// The plain lane: one 32-bit value with wrap-around arithmetic.
struct lane32 {
  uint32_t v;
  lane32() = default;
  constexpr lane32(int32_t value) : v(static_cast<uint32_t>(value)) {}
  constexpr int32_t value() const { return static_cast<int32_t>(v); }
  friend constexpr lane32 operator+(lane32 a, lane32 b) { return from(a.v + b.v); }
  friend constexpr lane32 operator-(lane32 a, lane32 b) { return from(a.v - b.v); }
  friend constexpr lane32 operator+(lane32 a, int b) { return from(a.v + static_cast<uint32_t>(b)); }
  friend constexpr lane32 operator*(lane32 a, int b) { return from(a.v * static_cast<uint32_t>(b)); }
  friend constexpr lane32 operator>>(lane32 a, int n) { return lane32(a.value() >> n); }
  friend constexpr lane32 operator<<(lane32 a, int n) { return from(a.v << n); }
  static constexpr lane32 from(uint32_t raw) {
    lane32 l{};
    l.v = raw;
    return l;
  }
};

}  // namespace h263_transform
