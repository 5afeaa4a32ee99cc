// audio/audio_codec_flags.cpp: see audio_codec_flags.h.
#include "audio/audio_codec_flags.h"

namespace {

// Tested in order; the first row whose bits are all set decides. A rate of 0 means the row's
// own sub-rule below.
struct clock_rule {
  uint32_t bits;
  uint32_t rate;
};

constexpr uint32_t rate_by_sub_rule = 0;

constexpr clock_rule clock_rules[] = {
    {0x2000, rate_by_sub_rule},   {0x1000, 8000},   {0x8, 16000},       {0x40000, rate_by_sub_rule},
    {0x4000000 | 0x80000, 48000}, {0x80000, 90000}, {0x1000000, 11025},
};

uint32_t sub_rule(uint32_t bits, uint32_t flags) {
  if (bits == 0x2000) return (flags & 0x200000) ? 8000 : 32000;
  if (flags & 0x8000000) return 48000;
  if (flags & 0x40000000) return 96000;
  return 32000;
}

}  // namespace

uint32_t audio_codec_clock_rate(uint32_t flags) {
  for (const clock_rule& rule : clock_rules) {
    if ((flags & rule.bits) != rule.bits) continue;
    return rule.rate == rate_by_sub_rule ? sub_rule(rule.bits, flags) : rule.rate;
  }
  return 8000;
}
