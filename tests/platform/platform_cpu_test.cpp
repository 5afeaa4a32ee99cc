/*
 * Compares the processor flags the platform code reports with those the Linux kernel lists, and
 * checks that a mask can hide flags and give them back. The mask outlives a single call, so the
 * fixture restores it after each test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/cpu.h"

namespace {

// The flag words the kernel lists for the first processor: an independent oracle that also
// reflects whether the system saves the AVX registers.
std::set<std::string> cpuinfo_flags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // With position 0, rfind matches at the start of the line only, so this is a prefix test.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string word; words >> word;) flags.insert(word);
    return flags;
  }
  // Reached when the file can't be read or has no flags line; the caller asserts that the set is
  // not empty.
  return {};
}

// Pairs a flag bit with the kernel's word for it. The two may differ: SSE3 is listed as pni.
struct FlagName {
  uint32_t flag;
  const char* cpuinfo_name;
};

constexpr FlagName kFlagNames[] = {
    {platform_cpu_mmx, "mmx"},       {platform_cpu_cmov, "cmov"},
    {platform_cpu_sse, "sse"},       {platform_cpu_sse2, "sse2"},
    {platform_cpu_sse3, "pni"},      {platform_cpu_ssse3, "ssse3"},
    {platform_cpu_sse4_1, "sse4_1"}, {platform_cpu_sse4_2, "sse4_2"},
    {platform_cpu_popcnt, "popcnt"}, {platform_cpu_avx, "avx"},
    {platform_cpu_avx2, "avx2"},     {platform_cpu_avx_vnni, "avx_vnni"},
};

class PlatformCpu : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, so a narrowed mask can't reach the next
  // test.
  void TearDown() override { platform_cpu_set_flags_mask(platform_cpu_all); }
};

TEST_F(PlatformCpu, flags_agree_with_the_kernel) {
  std::set<std::string> expected = cpuinfo_flags();
  ASSERT_FALSE(expected.empty());
  uint32_t flags = platform_cpu_flags();
  EXPECT_TRUE(flags & platform_cpu_cpuid);
  for (const FlagName& name : kFlagNames)
    EXPECT_EQ((flags & name.flag) != 0, expected.count(name.cpuinfo_name) == 1)
        << name.cpuinfo_name;
  EXPECT_GE(platform_cpu_highest_leaf(), 1u);
  // CPUID gives the vendor as three registers of four bytes, hence 12 characters.
  EXPECT_EQ(std::string(platform_cpu_vendor()).size(), 12u);
}

TEST_F(PlatformCpu, mask_narrows_and_restores) {
  // Read before narrowing, as the value both later comparisons start from.
  uint32_t all = platform_cpu_flags();
  platform_cpu_set_flags_mask(~(platform_cpu_avx | platform_cpu_avx2 | platform_cpu_sse4_2));
  EXPECT_EQ(platform_cpu_flags(),
            all & ~(platform_cpu_avx | platform_cpu_avx2 | platform_cpu_sse4_2));
  platform_cpu_set_flags_mask(platform_cpu_all);
  EXPECT_EQ(platform_cpu_flags(), all);
}

}  // namespace
