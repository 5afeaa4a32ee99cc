// platform/cpu.h: the processor's feature flags. Kernels are chosen from these flags, passed
// in by their callers; tests and fuzzers narrow the flags through a mask so that the plain
// variants run (and can be compared) on a machine that has more.
// On x86-64, CPUID is always there and MMX, SSE and SSE2 are part of the architecture: they
// are reported whatever the identification says. AVX and AVX2 are reported only when the
// operating system saves their registers.
// Threads: any thread.
#pragma once
#include <cstdint>

constexpr uint32_t platform_cpu_cpuid = 1u << 0;  // the identification instruction works
constexpr uint32_t platform_cpu_mmx = 1u << 1;
constexpr uint32_t platform_cpu_cmov = 1u << 2;
constexpr uint32_t platform_cpu_sse = 1u << 3;
constexpr uint32_t platform_cpu_sse2 = 1u << 4;
constexpr uint32_t platform_cpu_sse3 = 1u << 5;
constexpr uint32_t platform_cpu_ssse3 = 1u << 6;
constexpr uint32_t platform_cpu_sse4_1 = 1u << 7;
constexpr uint32_t platform_cpu_sse4_2 = 1u << 8;
constexpr uint32_t platform_cpu_popcnt = 1u << 9;
constexpr uint32_t platform_cpu_avx = 1u << 10;
constexpr uint32_t platform_cpu_avx2 = 1u << 11;
// Byte dot products into 32-bit sums on AVX registers (VEX-encoded VPDPBUSD).
constexpr uint32_t platform_cpu_avx_vnni = 1u << 12;
constexpr uint32_t platform_cpu_all = 0xFFFFFFFFu;

// The detected flags, narrowed by the mask.
uint32_t platform_cpu_flags();
// Narrows every later platform_cpu_flags(); platform_cpu_all restores the detected set.
void platform_cpu_set_flags_mask(uint32_t mask);
uint32_t platform_cpu_flags_mask();

// The highest basic identification leaf (0 without CPUID).
uint32_t platform_cpu_highest_leaf();
// The 12-character vendor text ("GenuineIntel", "AuthenticAMD", ...), empty without CPUID.
const char* platform_cpu_vendor();
