/*
 * Checks the processor's vendor name and feature word against /proc/cpuinfo and against narrowed
 * flag masks, then the detection that publishes single flags or ends the program. The mask is
 * state of the whole process, so FlagsMask puts it back after each test. Tests that call
 * cpu_detect_features run it in a child process, because it can exit and because its result is
 * fixed by the first call.
 */
#include "media/base/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "media/base/dbg.h"
#include "platform/cpu.h"
#include "tests/support/stdout_to_stderr.h"

namespace {

class CpuDeath : public ::testing::Test {
 protected:
  // In this style the child runs the test program afresh instead of continuing from a fork, so
  // each statement starts with detection not yet done and the mask unchanged.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The system's own view of the processor, as an independent oracle.
std::string cpuinfo_value(const std::string& key) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind(key, 0) != 0) continue;
    size_t colon = line.find(':');
    // Skips the colon and the blank after it: a line such as "key : value" yields "value". A key
    // that is not found gives an empty string.
    return colon == std::string::npos ? "" : line.substr(colon + 2);
  }
  return "";
}

class FlagsMask : public ::testing::Test {
 protected:
  void TearDown() override { platform_cpu_set_flags_mask(platform_cpu_all); }
};

TEST_F(FlagsMask, feature_word_and_vendor_describe_this_processor) {
  cpu_read_cpuid();
  EXPECT_EQ(std::string(cpu_vendor), cpuinfo_value("vendor_id"));
  // An x86-64 processor has all of these.
  EXPECT_EQ(cpu_feature_word, 0x1u | 0x2u | 0x20u | 0x40u | 0x200u | 0x400u | 0x2000u);
}

TEST_F(FlagsMask, a_narrowed_mask_reaches_the_feature_word) {
  // Clears one flag and leaves the others, so the word must lose 0x2000 but keep 0x200 and 0x400,
  // the two bits in 0x600.
  platform_cpu_set_flags_mask(~platform_cpu_sse2);
  cpu_read_cpuid();
  EXPECT_EQ(cpu_feature_word & 0x2000u, 0u);
  EXPECT_EQ(cpu_feature_word & 0x600u, 0x600u);
  // Without the cpuid flag no other feature is reported, so the whole word becomes 0.
  platform_cpu_set_flags_mask(~platform_cpu_cpuid);
  cpu_read_cpuid();
  EXPECT_EQ(cpu_feature_word, 0u);
}

// The death test matches only standard error, so the child first redirects its standard output
// there; the detection line and the values printed afterwards are then checked as one text.
TEST_F(CpuDeath, processor_with_mmx_and_sse_passes_and_prints_its_flags_when_asked) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        dbg_set_print_enable(1);
        cpu_detect_features();
        std::fprintf(stderr, "has mmx=%u sse=%u sse2=%u 3dnow=%u 3dnow_ext=%u", cpu_has_mmx,
                     cpu_has_sse, cpu_has_sse2, cpu_has_3dnow, cpu_has_3dnow_ext);
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "\\*\\*\\* CPU Vendor=" + cpuinfo_value("vendor_id") +
          " MMX=Y 3D_NOW=N 3DNOW_EXT=N SSE=Y SSE2=Y\nhas mmx=1 sse=1 sse2=1 3dnow=0 3dnow_ext=0");
}

// An exit status keeps only its low eight bits, so -1 arrives in the parent as 255.
TEST_F(CpuDeath, processor_with_mmx_but_without_sse_stops_with_exit_code_minus_1) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        platform_cpu_set_flags_mask(~platform_cpu_sse);
        cpu_detect_features();
      },
      testing::ExitedWithCode(255),
      "This application requires a processor with MMX and either SSE or extended 3d-now support\n");
}

TEST_F(CpuDeath, detection_runs_once) {
  EXPECT_EXIT(
      {
        cpu_detect_features();
        // A narrower mask now changes nothing: the flags were published already.
        platform_cpu_set_flags_mask(0);
        cpu_detect_features();
        _exit(cpu_has_sse == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
