/*
 * Turns the platform layer's processor flags into one feature word, publishes 0-or-1 flags from
 * it, and ends the process when the required extensions are missing. cpu_read_cpuid fills the word
 * and the vendor text, and detect_once must call it before testing any bit. std::call_once makes
 * concurrent callers wait until the flags are set.
 */
#include "media/base/cpu.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/base/custom_format.h"
#include "media/base/dbg.h"
#include "platform/cpu.h"

uint32_t cpu_feature_word = 0;
char cpu_vendor[13] = {};
uint32_t cpu_has_mmx = 0;
uint32_t cpu_has_sse = 0;
uint32_t cpu_has_sse2 = 0;
uint32_t cpu_has_3dnow = 0;
uint32_t cpu_has_3dnow_ext = 0;

namespace {

struct feature_mapping {
  uint32_t platform_flag;
  uint32_t feature_bits;
};

constexpr feature_mapping kLeaf1Features[] = {
    {platform_cpu_mmx, cpu_feature_mmx},
    {platform_cpu_cmov, cpu_feature_cmov},
    {platform_cpu_sse, cpu_feature_sse},
    {platform_cpu_sse2, cpu_feature_sse2},
};

struct published_flag {
  uint32_t* flag;
  uint32_t feature_bit;
};

constexpr published_flag kPublishedFlags[] = {
    {&cpu_has_mmx, cpu_feature_mmx},
    {&cpu_has_sse, 0x200},  // either SSE bit
    {&cpu_has_sse2, cpu_feature_sse2},
    {&cpu_has_3dnow, cpu_feature_3dnow},
    {&cpu_has_3dnow_ext, cpu_feature_3dnow_ext},
};

const char* yes_no(uint32_t flag) {
  return flag ? "Y" : "N";
}

void detect_once() {
  cpu_read_cpuid();
  for (const published_flag& entry : kPublishedFlags)
    *entry.flag = (cpu_feature_word & entry.feature_bit) ? 1 : 0;
  if (dbg_print_enabled())
    dbg_printf("*** CPU Vendor=%s MMX=%s 3D_NOW=%s 3DNOW_EXT=%s SSE=%s SSE2=%s\n", cpu_vendor,
               yes_no(cpu_has_mmx), yes_no(cpu_has_3dnow), yes_no(cpu_has_3dnow_ext),
               yes_no(cpu_has_sse), yes_no(cpu_has_sse2));
  // Nothing here sets the 3DNow! bits, so in effect both MMX and SSE are needed.
  if (cpu_has_mmx && (cpu_has_sse || cpu_has_3dnow_ext)) return;
  std::fputs(
      "This application requires a processor with MMX and either SSE or extended 3d-now "
      "support\n",
      stdout);
  // _exit does not flush stdio buffers, so without this the message could be lost.
  std::fflush(stdout);
  // _exit: this can run after media threads have started (media_set_allocator), and exit's
  // destructors would race them.
  _exit(-1);
}

}  // namespace

// With all four mapped flags present the word is 0x2663. Without leaf 1 no extension bit is set,
// and detect_once then refuses the processor.
void cpu_read_cpuid() {
  uint32_t flags = platform_cpu_flags();
  uint32_t word = 0;
  if (flags & platform_cpu_cpuid) {
    word |= cpu_feature_cpuid;
    if (platform_cpu_highest_leaf() != 0) {
      word |= cpu_feature_leaf1;
      for (const feature_mapping& entry : kLeaf1Features)
        if (flags & entry.platform_flag) word |= entry.feature_bits;
    }
  }
  cpu_feature_word = word;
  custom_strlcpy(cpu_vendor, sizeof cpu_vendor, platform_cpu_vendor());
}

void cpu_detect_features() {
  static std::once_flag once;
  std::call_once(once, detect_once);
}
