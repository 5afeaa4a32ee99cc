// audio/as_l40.h: the 40-bit accumulator operations and the fractional division of the
// playout concealment (in the manner of the ITU-T software tool library's 40-bit operators).
// A 40-bit value is held in an int64_t and kept within [-2^39, 2^39 - 1].
// Threads: pure functions; saturation sets the per-thread overflow indicator, read by nothing.
// FIXME(a4): these belong in audio/basic_ops.h, which the G.722.1 decoder's branch brings; fold
// them (and as_l40_overflow into basic_ops_overflow) there once both have landed.
#pragma once
#include <cstdint>

inline thread_local int16_t as_l40_overflow = 0;

constexpr int64_t as_l40_max = (int64_t{1} << 39) - 1;
constexpr int64_t as_l40_min = -(int64_t{1} << 39);

// `value` within [low, high]; a clamp sets the overflow indicator.
inline int64_t as_l40_clamp(int64_t value, int64_t low, int64_t high) {
  if (value > high || value < low) {
    as_l40_overflow = 1;
    return value > high ? high : low;
  }
  return value;
}
inline int64_t as_l40_saturate(int64_t value) {
  return as_l40_clamp(value, as_l40_min, as_l40_max);
}
inline int64_t as_l40_from_l32(int32_t value) {
  return value;
}
// The doubled product of two 16-bit values (never saturates in 40 bits).
inline int64_t as_l40_mult(int16_t a, int16_t b) {
  return int64_t{2} * a * b;
}
inline int64_t as_l40_add(int64_t a, int64_t b) {
  return as_l40_saturate(a + b);
}
inline int64_t as_l40_sub(int64_t a, int64_t b) {
  return as_l40_saturate(a - b);
}
inline int64_t as_l40_mac(int64_t sum, int16_t a, int16_t b) {
  return as_l40_add(sum, as_l40_mult(a, b));
}
inline int64_t as_l40_shift_right(int64_t value, int count) {
  return count >= 40 ? (value < 0 ? -1 : 0) : value >> count;
}
inline int64_t as_l40_shift_left(int64_t value, int count) {
  if (value == 0 || count <= 0) return value;
  if (count >= 40 || value > (as_l40_max >> count) || value < (as_l40_min >> count))
    return as_l40_saturate(value < 0 ? as_l40_min - 1 : as_l40_max + 1);
  return value * (int64_t{1} << count);
}
// Saturating conversions back to 32 bits.
inline int32_t as_l40_to_l32(int64_t value) {
  return static_cast<int32_t>(as_l40_clamp(value, INT32_MIN, INT32_MAX));
}
inline int32_t as_l40_shift_right_l32(int64_t value, int count) {
  return as_l40_to_l32(as_l40_shift_right(value, count));
}

// Q15 quotient of two positive 32-bit values, numerator below denominator. Outside that
// contract it neither stops nor prints: a numerator or denominator of 0 or less gives 0, a
// numerator at or above the denominator gives 32767 (equal values do so within the contract).
inline int16_t as_div_s(int32_t numerator, int32_t denominator) {
  if (numerator <= 0 || denominator <= 0) return 0;
  if (numerator >= denominator) return 32767;
  return static_cast<int16_t>((int64_t{numerator} << 15) / denominator);
}
