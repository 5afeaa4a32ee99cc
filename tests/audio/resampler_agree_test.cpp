// The converter's kernel bodies: at every CPU level the machine has, the body the converter
// picks for a pair gives the plain body's samples, on uniform noise, on full-scale extremes
// (where the sums saturate) and on speech-like tones, for block lengths that leave every
// remainder of the bodies' steps; the window is exactly the kernel's input (so ASan reports
// any read beyond it) and guard samples after the output stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/resampler.h"
#include "tests/support/h264_agree.h"

namespace {

constexpr int16_t guard = 0x5A5A;

struct rate_pair_case {
  int32_t input_rate, output_rate;
};
// The pairs with bodies beyond the plain one.
constexpr rate_pair_case pairs[] = {{32000, 48000}};

enum class fill { noise, extreme, tone };

std::vector<int16_t> make_window(h264_rng& rng, fill how, int32_t samples) {
  std::vector<int16_t> window(static_cast<size_t>(samples));
  const double step = 2 * M_PI * rng.range(50, 15000) / 32000.0, phase = rng.range(0, 628) / 100.0;
  const double amplitude = rng.range(1000, 45000);  // beyond full scale: clipped tones
  int run = 0;
  int16_t extreme = 32767;
  for (int32_t i = 0; i < samples; ++i) {
    switch (how) {
      case fill::noise:
        window[i] = static_cast<int16_t>(rng.next());
        break;
      case fill::extreme:
        // Runs of the two extremes, so that some windows line up with a phase's tap signs.
        if (run-- <= 0) {
          extreme = rng.chance(50) ? int16_t{32767} : int16_t{-32768};
          run = rng.range(0, 3);
        }
        window[i] = extreme;
        break;
      case fill::tone: {
        const double value = amplitude * std::sin(step * i + phase) + rng.range(-200, 200);
        window[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, value)));
        break;
      }
    }
  }
  return window;
}

TEST(ResamplerAgreement, EveryBodyGivesThePlainKernelsSamples) {
  h264_rng rng(h264_agree_seed());
  int compared_levels = 0;
  for (const h264_agree_level& level : h264_agree_levels()) {
    if (!h264_agree_machine_has(level)) {
      std::printf("this machine lacks %s: not compared\n", level.name);
      continue;
    }
    ++compared_levels;
    for (const rate_pair_case& pair : pairs) {
      const resampler_kernel plain = resampler_pick_kernel_for(pair.input_rate, pair.output_rate, 0);
      const resampler_kernel body =
          resampler_pick_kernel_for(pair.input_rate, pair.output_rate, h264_agree_flags(level));
      ASSERT_NE(plain, nullptr);
      const int32_t history = resampler_filter_length(pair.input_rate, pair.output_rate);
      for (int c = 0; c < 300; ++c) {
        const fill how = static_cast<fill>(c % 3);
        // Whole blocks of 4 inputs from 4 to 400: every remainder of the bodies' steps.
        const int32_t n = 4 * rng.range(1, 100);
        const std::vector<int16_t> window = make_window(rng, how, history + n);
        const size_t outputs = static_cast<size_t>(n) / 2 * 3;
        std::vector<int16_t> expected(outputs + 8, guard), got(outputs + 8, guard);
        ASSERT_EQ(plain(nullptr, window.data(), n, expected.data(), static_cast<int32_t>(outputs)),
                  static_cast<int32_t>(outputs));
        ASSERT_EQ(body(nullptr, window.data(), n, got.data(), static_cast<int32_t>(outputs)),
                  static_cast<int32_t>(outputs));
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(got[i], expected[i])
              << level.name << " " << pair.input_rate << " -> " << pair.output_rate << " n " << n
              << " fill " << c % 3 << " sample " << i << (i >= outputs ? " (guard)" : "") << ", "
              << h264_agree_rerun_hint();
      }
    }
  }
  EXPECT_GE(compared_levels, 2);  // the plain body and at least SSE2 on x86-64
}

// The extremes must reach the saturation the bodies handle apart: a window of full-scale
// samples signed as one phase's taps drives that phase's output to a limit in every body.
TEST(ResamplerAgreement, SaturatedOutputsAgree) {
  const resampler_kernel plain = resampler_pick_kernel_for(32000, 48000, 0);
  std::vector<int16_t> window(30 + 400);
  // A square wave at a third of the output rate lines up with the filter's peak lobes.
  for (size_t i = 0; i < window.size(); ++i) window[i] = (i / 2) % 2 == 0 ? 32767 : -32768;
  std::vector<int16_t> expected(600);
  plain(nullptr, window.data(), 400, expected.data(), 600);
  int limits = 0;
  for (int16_t sample : expected) limits += sample == 32767 || sample == -32768;
  for (const h264_agree_level& level : h264_agree_levels()) {
    if (!h264_agree_machine_has(level)) continue;
    std::vector<int16_t> got(600);
    resampler_pick_kernel_for(32000, 48000, h264_agree_flags(level))(nullptr, window.data(), 400,
                                                                       got.data(), 600);
    EXPECT_EQ(got, expected) << level.name;
  }
  EXPECT_GT(limits, 0) << "the square wave reached no limit";
}

}  // namespace
