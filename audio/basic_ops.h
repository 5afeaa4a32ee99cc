// audio/basic_ops.h: the saturating 16-, 32- and 40-bit fixed-point operators of the audio
// codecs and the playout concealment, in the manner of the ITU-T software tool library (without
// complexity counters).
// Threads: pure functions; the overflow indicator is per thread.
#pragma once
#include <cstdint>

// Set to 1 by the saturating 32-bit left shift and by every 40-bit operator that saturates;
// never cleared here. Written by the G.722.1 frame packer and the playout concealment, read by nothing.
inline thread_local int16_t basic_ops_overflow = 0;

inline int16_t saturate16(int32_t value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

inline int32_t saturate32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

inline int16_t add(int16_t a, int16_t b) {
  return saturate16(int32_t{a} + b);
}
inline int16_t sub(int16_t a, int16_t b) {
  return saturate16(int32_t{a} - b);
}
inline int16_t negate(int16_t a) {
  return a == -32768 ? int16_t{32767} : static_cast<int16_t>(-a);
}
inline int16_t abs_s(int16_t a) {
  return a < 0 ? negate(a) : a;
}
inline int16_t extract_h(int32_t a) {
  return static_cast<int16_t>(a >> 16);
}
inline int16_t extract_l(int32_t a) {
  return static_cast<int16_t>(a);
}

inline int16_t shl(int16_t a, int16_t count);
inline int16_t shr(int16_t a, int16_t count) {
  if (count < 0) return shl(a, static_cast<int16_t>(-count));
  if (count >= 15) return a < 0 ? int16_t{-1} : int16_t{0};
  return static_cast<int16_t>(a >> count);
}
inline int16_t shl(int16_t a, int16_t count) {
  if (count < 0) return shr(a, static_cast<int16_t>(-count));
  if (count > 15) return a == 0 ? int16_t{0} : (a > 0 ? int16_t{32767} : int16_t{-32768});
  return saturate16(int32_t{a} * (int32_t{1} << count));
}

// (a * b) >> 15, saturated (-32768 x -32768 gives 32767).
inline int16_t mult(int16_t a, int16_t b) {
  return saturate16((int32_t{a} * b) >> 15);
}
inline int32_t L_mult(int16_t a, int16_t b) {
  return saturate32(int64_t{2} * a * b);
}
inline int32_t L_mult0(int16_t a, int16_t b) {
  return int32_t{a} * b;
}
inline int32_t L_add(int32_t a, int32_t b) {
  return saturate32(int64_t{a} + b);
}
inline int32_t L_sub(int32_t a, int32_t b) {
  return saturate32(int64_t{a} - b);
}
inline int32_t L_mac(int32_t sum, int16_t a, int16_t b) {
  return L_add(sum, L_mult(a, b));
}
inline int32_t L_msu(int32_t sum, int16_t a, int16_t b) {
  return L_sub(sum, L_mult(a, b));
}
inline int32_t L_mac0(int32_t sum, int16_t a, int16_t b) {
  return L_add(sum, L_mult0(a, b));
}

inline int32_t L_shl(int32_t a, int16_t count);
inline int32_t L_shr(int32_t a, int16_t count) {
  if (count < 0) return L_shl(a, static_cast<int16_t>(-count));
  if (count >= 31) return a < 0 ? -1 : 0;
  return a >> count;
}
inline int32_t L_shl(int32_t a, int16_t count) {
  if (count <= 0) return L_shr(a, static_cast<int16_t>(-count));
  if (count > 31) count = 31;
  const int64_t shifted = int64_t{a} * (int64_t{1} << count);
  if (shifted > INT32_MAX || shifted < INT32_MIN) {
    basic_ops_overflow = 1;
    return a > 0 ? INT32_MAX : INT32_MIN;
  }
  return static_cast<int32_t>(shifted);
}

// Adds 0x8000 and keeps the upper half; 32767 at most.
inline int16_t round_l(int32_t a) {
  return extract_h(L_add(a, 0x8000));
}

// Left shifts that normalise a (16-bit: into 0x4000..0x7fff; 32-bit: into 0x40000000..).
inline int16_t norm_s(int16_t a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  int16_t count = 0;
  int32_t value = a < 0 ? ~int32_t{a} : a;
  while (value < 0x4000) {
    value <<= 1;
    ++count;
  }
  return count;
}
inline int16_t norm_l(int32_t a) {
  if (a == 0) return 0;
  if (a == -1) return 31;
  int16_t count = 0;
  int64_t value = a < 0 ? ~int64_t{a} : a;
  while (value < 0x40000000) {
    value <<= 1;
    ++count;
  }
  return count;
}

// 40-bit accumulator: an int64_t kept within [-2^39, 2^39 - 1]; a saturation sets the overflow
// indicator.
constexpr int64_t L40_max = (int64_t{1} << 39) - 1;
constexpr int64_t L40_min = -(int64_t{1} << 39);

// `value` within [low, high]; a clamp sets the overflow indicator.
inline int64_t L40_clamp(int64_t value, int64_t low, int64_t high) {
  if (value > high || value < low) {
    basic_ops_overflow = 1;
    return value > high ? high : low;
  }
  return value;
}
inline int64_t L40_saturate(int64_t value) {
  return L40_clamp(value, L40_min, L40_max);
}
// The doubled product of two 16-bit values (never saturates in 40 bits).
inline int64_t L40_mult(int16_t a, int16_t b) {
  return int64_t{2} * a * b;
}
inline int64_t L40_add(int64_t a, int64_t b) {
  return L40_saturate(a + b);
}
inline int64_t L40_sub(int64_t a, int64_t b) {
  return L40_saturate(a - b);
}
inline int64_t L40_mac(int64_t sum, int16_t a, int16_t b) {
  return L40_add(sum, L40_mult(a, b));
}
inline int64_t L40_shr(int64_t value, int count) {
  return count >= 40 ? (value < 0 ? -1 : 0) : value >> count;
}
inline int64_t L40_shl(int64_t value, int count) {
  if (value == 0 || count <= 0) return value;
  if (count >= 40 || value > (L40_max >> count) || value < (L40_min >> count))
    return L40_saturate(value < 0 ? L40_min - 1 : L40_max + 1);
  return value * (int64_t{1} << count);
}
// Saturating conversions back to 32 bits (these also set the overflow indicator).
inline int32_t L40_to_L32(int64_t value) {
  return static_cast<int32_t>(L40_clamp(value, INT32_MIN, INT32_MAX));
}
inline int32_t L40_shr_L32(int64_t value, int count) {
  return L40_to_L32(L40_shr(value, count));
}

// Q15 quotient of two positive 32-bit values, numerator below denominator. Outside that
// contract it neither stops nor prints: a numerator or denominator of 0 or less gives 0, a
// numerator at or above the denominator gives 32767 (equal values do so within the contract).
inline int16_t div_s(int32_t numerator, int32_t denominator) {
  if (numerator <= 0 || denominator <= 0) return 0;
  if (numerator >= denominator) return 32767;
  return static_cast<int16_t>((int64_t{numerator} << 15) / denominator);
}
