/*
 * Reads the processor's features, highest identification leaf and vendor text through CPUID on
 * first use, and answers later queries from the stored result. Only the feature flags pass through
 * a mask, which can hide detected features but not add any. On processors other than x86 the
 * result is empty.
 */
#include "platform/cpu.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

struct cpu_identity {
  uint32_t flags = 0;
  uint32_t highest_leaf = 0;
  char vendor[13] = {};
};

#if defined(__x86_64__) || defined(__i386__)

// Feature bits of identification leaf 1.
struct leaf1_bit {
  enum { edx, ecx } reg;
  uint32_t bit;
  uint32_t flag;
};

constexpr leaf1_bit kLeaf1Bits[] = {
    {leaf1_bit::edx, 23, platform_cpu_mmx},    {leaf1_bit::edx, 15, platform_cpu_cmov},
    {leaf1_bit::edx, 25, platform_cpu_sse},    {leaf1_bit::edx, 26, platform_cpu_sse2},
    {leaf1_bit::ecx, 0, platform_cpu_sse3},    {leaf1_bit::ecx, 9, platform_cpu_ssse3},
    {leaf1_bit::ecx, 19, platform_cpu_sse4_1}, {leaf1_bit::ecx, 20, platform_cpu_sse4_2},
    {leaf1_bit::ecx, 23, platform_cpu_popcnt},
};

// AVX registers are usable only when the system saves them (XCR0 bits 1 and 2).
bool avx_state_saved(uint32_t leaf1_ecx) {
  constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28;
  // The OSXSAVE bit must be checked before xgetbv, which is an invalid instruction without it.
  if ((leaf1_ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 6u) == 6u;
}

cpu_identity detect() {
  cpu_identity identity;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return identity;
  identity.flags = platform_cpu_cpuid;
  identity.highest_leaf = a;
  // The vendor text comes in the order ebx, edx, ecx; the thirteenth byte stays zero and ends it.
  std::memcpy(identity.vendor, &b, 4);
  std::memcpy(identity.vendor + 4, &d, 4);
  std::memcpy(identity.vendor + 8, &c, 4);
  if (identity.highest_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    for (const leaf1_bit& entry : kLeaf1Bits)
      if ((entry.reg == leaf1_bit::edx ? d : c) & (1u << entry.bit)) identity.flags |= entry.flag;
    if (avx_state_saved(c)) {
      identity.flags |= platform_cpu_avx;
      // AVX2 and AVX-VNNI use the same registers, so they are looked at only once the AVX state is
      // known to be saved.
      if (identity.highest_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (b & (1u << 5)) identity.flags |= platform_cpu_avx2;
        if (a >= 1) {  // the highest sub-leaf of leaf 7
          __cpuid_count(7, 1, a, b, c, d);
          if (a & (1u << 4)) identity.flags |= platform_cpu_avx_vnni;
        }
      }
    }
  }
#if defined(__x86_64__)
  // These belong to the x86-64 baseline.
  identity.flags |= platform_cpu_mmx | platform_cpu_cmov | platform_cpu_sse | platform_cpu_sse2;
#endif
  return identity;
}

#else

cpu_identity detect() {
  return {};
}

#endif

const cpu_identity& identity() {
  // A local static is initialized once even when threads race here, and the vendor pointer stays
  // valid afterwards.
  static const cpu_identity detected = detect();
  return detected;
}

std::atomic<uint32_t> flags_mask{platform_cpu_all};

}  // namespace

uint32_t platform_cpu_flags() {
  return identity().flags & flags_mask.load();
}

void platform_cpu_set_flags_mask(uint32_t mask) {
  flags_mask.store(mask);
}

uint32_t platform_cpu_flags_mask() {
  return flags_mask.load();
}

uint32_t platform_cpu_highest_leaf() {
  return identity().highest_leaf;
}

const char* platform_cpu_vendor() {
  return identity().vendor;
}
