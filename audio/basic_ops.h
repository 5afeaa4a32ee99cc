// audio/basic_ops.h: the saturating 16-, 32- and 40-bit fixed-point operators of the audio
// codecs and the playout concealment, in the manner of the ITU-T software tool library (without
// complexity counters), with the G.729 reference's logarithm, power and inverse square root.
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

// Rounding right shift: the bit shifted out last is added back (a negative count shifts left).
inline int32_t L_shr_r(int32_t a, int16_t count) {
  if (count > 31) return 0;
  int32_t shifted = L_shr(a, count);
  if (count > 0 && (a & (int32_t{1} << (count - 1))) != 0) ++shifted;
  return shifted;
}
inline int32_t L_deposit_h(int16_t a) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) << 16);
}

// --- Logarithm, power and inverse square root, as in the ITU-T G.729 reference ---

// log2(1 + i / 32) in Q15 for i = 0..32. Not the rounded formula: sixteen entries are one
// off it, and the reference's values are the ones results must match.
inline constexpr int16_t as_log2_table[33] = {
    0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
    13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
    24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767};
// round(16384 x 2^(i / 32)) for i = 0..32, the last entry held to 32767.
inline constexpr int16_t as_pow2_table[33] = {
    16384, 16743, 17109, 17484, 17867, 18258, 18658, 19066, 19484, 19911, 20347,
    20792, 21247, 21713, 22188, 22674, 23170, 23678, 24196, 24726, 25268, 25821,
    26386, 26964, 27554, 28158, 28774, 29405, 30048, 30706, 31379, 32066, 32767};
// round(32768 / sqrt(1 + i / 16)) for i = 0..48, the first entry held to 32767.
inline constexpr int16_t as_inv_sqrt_table[49] = {
    32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330, 26755, 26214, 25705, 25225, 24770,
    24339, 23930, 23541, 23170, 22817, 22479, 22155, 21845, 21548, 21263, 20988, 20724, 20470,
    20225, 19988, 19760, 19539, 19326, 19119, 18919, 18725, 18536, 18354, 18176, 18004, 17837,
    17674, 17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514, 16384};

// log2(value) = exponent + fraction / 32768 for value > 0; 0 and 0 for value <= 0. The
// normalised value's bits 25-30 index the table, bits 10-24 interpolate.
inline void as_log2(int32_t value, int16_t* exponent, int16_t* fraction) {
  if (value <= 0) {
    *exponent = 0;
    *fraction = 0;
    return;
  }
  const int16_t shift = norm_l(value);
  int32_t x = L_shl(value, shift);
  *exponent = sub(30, shift);
  x = L_shr(x, 9);
  const int16_t index = sub(extract_h(x), 32);
  x = L_shr(x, 1);
  const int16_t step = static_cast<int16_t>(extract_l(x) & 0x7fff);
  int32_t y = L_deposit_h(as_log2_table[index]);
  y = L_msu(y, sub(as_log2_table[index], as_log2_table[index + 1]), step);
  *fraction = extract_h(y);
}

// 2^(exponent + fraction / 32768) (exponent 0..30, fraction Q15), rounded.
inline int32_t as_pow2(int16_t exponent, int16_t fraction) {
  int32_t x = L_mult(fraction, 32);
  const int16_t index = extract_h(x);
  x = L_shr(x, 1);
  const int16_t step = static_cast<int16_t>(extract_l(x) & 0x7fff);
  x = L_deposit_h(as_pow2_table[index]);
  x = L_msu(x, sub(as_pow2_table[index], as_pow2_table[index + 1]), step);
  return L_shr_r(x, sub(30, exponent));
}

// 1 / sqrt(value) in Q30 for value > 0 (value taken in Q0 .. Q31 with the result's Q
// following); 0x3fffffff for value <= 0.
inline int32_t as_inv_sqrt(int32_t value) {
  if (value <= 0) return 0x3fffffff;
  int16_t exponent = norm_l(value);
  int32_t x = L_shl(value, exponent);
  exponent = sub(30, exponent);
  if ((exponent & 1) == 0) x = L_shr(x, 1);
  exponent = add(shr(exponent, 1), 1);
  x = L_shr(x, 9);
  const int16_t index = sub(extract_h(x), 16);
  x = L_shr(x, 1);
  const int16_t step = static_cast<int16_t>(extract_l(x) & 0x7fff);
  int32_t y = L_deposit_h(as_inv_sqrt_table[index]);
  y = L_msu(y, sub(as_inv_sqrt_table[index], as_inv_sqrt_table[index + 1]), step);
  return L_shr(y, exponent);
}
