// media/base/cpu.h: the media library's processor check. Detects the vector extensions
// once (from platform/cpu.h, so a narrowed mask is seen here too), refuses to run without
// MMX and SSE, and publishes the flags that kernels test to choose their variant.
// Threads: cpu_detect_features may be called from any thread (it runs once); the flags are
// written only inside it, and readers run after it (vs_init and media_set_allocator call it
// before any kernel runs).
#pragma once
#include <cstdint>

// Bits of cpu_feature_word.
constexpr uint32_t cpu_feature_cpuid = 0x1;  // the identification instruction works
constexpr uint32_t cpu_feature_leaf1 = 0x2;  // leaf 1 is available
constexpr uint32_t cpu_feature_mmx = 0x20;
constexpr uint32_t cpu_feature_cmov = 0x40;
constexpr uint32_t cpu_feature_3dnow = 0x80;         // never set: extended leaves are not read
constexpr uint32_t cpu_feature_3dnow_ext = 0x100;    // never set
constexpr uint32_t cpu_feature_sse = 0x200 | 0x400;  // both bits
constexpr uint32_t cpu_feature_sse2 = 0x2000;

extern uint32_t cpu_feature_word;
extern char cpu_vendor[13];
// 1 or 0, from bits 0x20, 0x200, 0x2000, 0x80 and 0x100 of the feature word.
extern uint32_t cpu_has_mmx;
extern uint32_t cpu_has_sse;
extern uint32_t cpu_has_sse2;
extern uint32_t cpu_has_3dnow;
extern uint32_t cpu_has_3dnow_ext;

// Builds cpu_feature_word and cpu_vendor.
void cpu_read_cpuid();
// Runs once: reads the processor, sets the five flags, prints them when the start-up debug
// print flag is set, and without MMX and either SSE or extended 3DNow! prints "This
// application requires a processor with MMX and either SSE or extended 3d-now support" and
// ends the process with exit code -1.
void cpu_detect_features();
