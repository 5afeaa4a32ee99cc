// audio/basic_ops.h: the saturating 16- and 32-bit fixed-point operators of the audio codecs,
// in the manner of the ITU-T software tool library (without complexity counters).
// Threads: pure functions; the overflow indicator is per thread.
#pragma once
#include <cstdint>

// Set to 1 by operators whose 32-bit left shift saturates where a caller asks for it; never
// cleared here. Written by the G.722.1 frame packer and the playout concealment, read by nothing.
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
