// tests/audio/vad_agc_test.cpp: the G.729 logarithm, power and inverse square root of
// basic_ops.h; the VAD and AGC: gain table, saturation of gains above unity, levels of silence
// and tones in the three bands, the AGC's climb, the debug console command, and every per-frame
// figure and output sample against an independent python3 model on espeak-ng speech, pink
// noise and tones (sox).
#include "audio/vad_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "audio/basic_ops.h"
#include "media/base/console.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"

namespace {

using samples_t = std::vector<int16_t>;
constexpr size_t frame = 160;

// --- G.729 basic functions ---

TEST(BasicOpsLog, tables_follow_their_formulas) {
  for (int i = 0; i <= 32; ++i) {
    const long pow2 = std::lround(16384 * std::pow(2.0, i / 32.0));
    EXPECT_EQ(as_pow2_table[i], std::min(pow2, 32767L)) << i;
    // The log table is G.729's: within 1.5 of the formula.
    EXPECT_NEAR(as_log2_table[i], std::min(32767.0, 32768 * std::log2(1 + i / 32.0)), 1.5) << i;
  }
  for (int i = 0; i <= 48; ++i)
    EXPECT_EQ(as_inv_sqrt_table[i], std::min(32767L, std::lround(32768 / std::sqrt(1 + i / 16.0))))
        << i;
}

TEST(BasicOpsLog, log2_pow2_and_inv_sqrt_against_double_math) {
  int16_t exponent = -1;
  int16_t fraction = -1;
  as_log2(0, &exponent, &fraction);
  EXPECT_EQ(exponent, 0);
  EXPECT_EQ(fraction, 0);
  as_log2(-5, &exponent, &fraction);
  EXPECT_EQ(exponent, 0);
  for (int k = 0; k < 31; ++k) {
    as_log2(int32_t{1} << k, &exponent, &fraction);
    EXPECT_EQ(exponent, k);
    EXPECT_EQ(fraction, 0);
  }
  EXPECT_EQ(as_inv_sqrt(0), 0x3fffffff);
  EXPECT_EQ(as_inv_sqrt(-1), 0x3fffffff);
  uint32_t value = 12345;
  for (int i = 0; i < 2000; ++i) {
    value = value * 1103515245u + 12345u;
    const int32_t x = static_cast<int32_t>((value >> 1) >> (i % 30)) | 1;
    as_log2(x, &exponent, &fraction);
    const double exact = std::log2(static_cast<double>(x));
    // Linear interpolation over 32 segments: within 2e-4 of an octave.
    EXPECT_NEAR(exponent + fraction / 32768.0, exact, 2e-4) << x;
    // 2^(e + f) back: within the interpolation's error.
    const double back = as_pow2(exponent, fraction);
    EXPECT_NEAR(back / x, 1.0, 2e-4 + 1.0 / x) << x;
    // 1/sqrt(x) in Q30.
    const double inv = as_inv_sqrt(x) / 1073741824.0;
    EXPECT_NEAR(inv * std::sqrt(static_cast<double>(x)), 1.0, 1e-3) << x;
  }
}

// --- VAD and AGC ---

samples_t sine(double hz, double amplitude, size_t count, size_t start = 0) {
  samples_t out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(start + i) / 16000)));
  return out;
}

// espeak-ng speech at 16 kHz, normalised to a peak of `peak_db` dBFS by sox.
samples_t espeak_speech(const std::string& dir, const std::string& text, double peak_db) {
  const std::string wav = dir + "/speech.wav";
  const std::string raw = dir + "/speech.raw";
  EXPECT_EQ(oracle_tool_run({"espeak-ng", "-w", wav, text}, nullptr), 0);
  return pcm16_tool_output({"sox", wav, "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
                            "-c", "1", raw, "gain", "-n", std::to_string(peak_db)},
                           raw);
}

struct frame_figures {
  int32_t level[3];
  int32_t peak[3];
  int32_t floor[3];
  int32_t decision_case;
  int32_t voice;
  int32_t probability;
  int32_t agc_gain;
  int32_t clip_gain;
  int32_t gain;
  int32_t output_level;
  bool operator==(const frame_figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const frame_figures& f) {
  for (int b = 0; b < 3; ++b) out << f.level[b] << "/" << f.peak[b] << "/" << f.floor[b] << " ";
  return out << "case " << f.decision_case << " voice " << f.voice << " prob " << f.probability
             << " agc " << f.agc_gain << " clip " << f.clip_gain << " gain " << f.gain << " out "
             << f.output_level;
}

frame_figures figures_of(const vad_agc_state& s) {
  frame_figures f{};
  for (int b = 0; b < 3; ++b) {
    f.level[b] = s.level[b];
    f.peak[b] = s.peak[b];
    f.floor[b] = s.floor[b];
  }
  f.decision_case = s.decision_case;
  f.voice = s.voice;
  f.probability = s.probability;
  f.agc_gain = s.agc_gain;
  f.clip_gain = s.clip_gain;
  f.gain = s.applied_gain;
  f.output_level = s.output_level;
  return f;
}

// Runs every whole frame through one state (scaled in place, one buffer); the figures after
// each frame.
std::vector<frame_figures> run(vad_agc_state* state, samples_t* samples) {
  std::vector<frame_figures> figures;
  for (size_t k = 0; (k + 1) * frame <= samples->size(); ++k) {
    int16_t* buffers[1] = {samples->data() + k * frame};
    vad_agc_process(state, buffers, frame, 1, 0);
    figures.push_back(figures_of(*state));
  }
  return figures;
}

class VadAgc : public ::testing::Test {
 protected:
  void SetUp() override { vad_agc_init(&state_); }
  int32_t control(int32_t gain, int32_t enable) {
    const vad_agc_control_record record{gain, enable};
    return vad_agc_control(&state_, &record);
  }
  vad_agc_state state_;
};

TEST_F(VadAgc, defaults) {
  EXPECT_EQ(state_.frame_count, 0);
  EXPECT_EQ(state_.range_threshold, 5000);
  EXPECT_EQ(state_.fraction_threshold, 102);
  EXPECT_EQ(state_.probability, 100);
  EXPECT_EQ(state_.agc_enabled, 0);
  EXPECT_EQ(state_.fixed_gain, 0);
  EXPECT_EQ(vad_agc_gain_factor(0), 1024);
}

TEST_F(VadAgc, gain_table) {
  struct Case {
    int32_t asked;
    int32_t stored;
    int32_t factor;
    int32_t f;  // factor / 4, capped
  };
  const Case cases[] = {
      {0, 0, 1024, 256},         {-24082, -24082, 4, 1},      {-30000, -24082, 4, 1},
      {3010, 3010, 2047, 511},   {10000, 10000, 10240, 2560}, {70000, 63216, -1, 32727},
      {63216, 63216, -1, 32727},
  };
  samples_t probe = {1, -1, 100, -100, 255, -256, 1000, -1000, 20000, -20000, 32767, -32768};
  probe.resize(frame, 77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    vad_agc_init(&state_);
    EXPECT_EQ(control(c.asked, 0), c.stored);
    EXPECT_EQ(state_.fixed_gain, c.stored);
    if (c.factor >= 0) {
      EXPECT_EQ(vad_agc_gain_factor(c.stored), c.factor);
    }
    samples_t out = probe;
    int16_t* buffers[1] = {out.data()};
    vad_agc_process(&state_, buffers, frame, 1, 0);
    EXPECT_EQ(state_.applied_gain, c.stored);
    for (size_t i = 0; i < frame; ++i) {
      const int32_t expected = std::clamp((int32_t{probe[i]} * c.f) >> 8, -32768, 32767);
      ASSERT_EQ(out[i], expected) << i;
    }
  }
}

TEST_F(VadAgc, gain_0_leaves_speech_bit_exact_and_both_buffers_are_scaled) {
  scratch_directory dir;
  samples_t speech = espeak_speech(dir.path(), "Nothing changes at unity gain.", -1);
  ASSERT_GT(speech.size(), 200 * frame);
  const samples_t original = speech;
  run(&state_, &speech);
  EXPECT_EQ(speech, original);
  // Two buffers: both scaled, a null second one skipped.
  vad_agc_init(&state_);
  EXPECT_EQ(control(-24082, 0), -24082);
  samples_t a(frame, 1000);
  samples_t b(frame, -1000);
  int16_t* both[2] = {a.data(), b.data()};
  vad_agc_process(&state_, both, frame, 2, 0);
  EXPECT_EQ(a[0], 1000 >> 8);
  EXPECT_EQ(b[0], -1000 >> 8);
  int16_t* one[2] = {a.data(), nullptr};
  vad_agc_process(&state_, one, frame, 2, 0);
  EXPECT_EQ(a[0], (1000 >> 8) >> 8);
  // No first buffer: nothing happens.
  int16_t* none[1] = {nullptr};
  const int32_t frames = state_.frame_count;
  vad_agc_process(&state_, none, frame, 1, 0);
  vad_agc_process(&state_, nullptr, frame, 1, 0);
  EXPECT_EQ(state_.frame_count, frames);
}

// A gain above unity clips loud samples at the 16-bit limits; no sample changes sign (keeping
// the low 16 bits of the product would turn them into sign-flipped noise).
TEST_F(VadAgc, gain_above_unity_saturates_without_sign_flips) {
  EXPECT_EQ(control(10000, 0), 10000);
  scratch_directory dir;
  samples_t speech = espeak_speech(dir.path(), "Loud speech at ten thousand.", -6);
  const samples_t original = speech;
  int32_t peak = 0;
  for (int16_t sample : original) peak = std::max(peak, std::abs(int32_t{sample}));
  EXPECT_NEAR(peak, 16422, 200);  // -6 dBFS
  run(&state_, &speech);
  size_t clipped = 0;
  for (size_t i = 0; i < speech.size(); ++i) {
    ASSERT_FALSE((original[i] > 0 && speech[i] < 0) || (original[i] < 0 && speech[i] > 0)) << i;
    if (speech[i] == 32767 || speech[i] == -32768) ++clipped;
  }
  EXPECT_GT(clipped, speech.size() / 50);
  EXPECT_EQ(*std::max_element(speech.begin(), speech.end()), 32767);
  EXPECT_EQ(*std::min_element(speech.begin(), speech.end()), -32768);
}

TEST_F(VadAgc, silence_levels_and_no_voice_after_warm_up) {
  samples_t zeros(300 * frame, 0);
  const auto figures = run(&state_, &zeros);
  // The first five frames take the frame level as it is; the tracker's rounding then keeps
  // the level a few units above the floor of the scale.
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(figures[4].level[b], vad_agc_level_min) << b;
    EXPECT_GE(figures.back().level[b], vad_agc_level_min) << b;
    EXPECT_LE(figures.back().level[b], vad_agc_level_min + 5) << b;
  }
  for (size_t k = 200; k < figures.size(); ++k) ASSERT_EQ(figures[k].voice, 0) << k;
}

TEST_F(VadAgc, tone_levels_in_the_three_bands) {
  const double minus_20_dbfs = 32768 * 0.1;
  // Frame 4: the filters have their history and the trackers still take the frame level.
  samples_t low = sine(500, minus_20_dbfs, 50 * frame);
  const auto at_500 = run(&state_, &low)[4];
  EXPECT_NEAR(at_500.level[vad_band_full], -10000, 100);
  EXPECT_NEAR(at_500.level[vad_band_low], at_500.level[vad_band_full], 100);
  EXPECT_LT(at_500.level[vad_band_high], -28000);
  vad_agc_init(&state_);
  samples_t high = sine(5000, minus_20_dbfs, 50 * frame);
  const auto at_5k = run(&state_, &high)[4];
  EXPECT_NEAR(at_5k.level[vad_band_full], -10000, 100);
  EXPECT_NEAR(at_5k.level[vad_band_high], at_5k.level[vad_band_full], 100);
  EXPECT_EQ(at_5k.level[vad_band_low], vad_agc_level_min);
}

// Voice-like bursts (two tones, 300 ms on, 200 ms off) at a peak level of -10000: after
// warm-up the AGC gain climbs by 1 on every fourth frame that holds voice, toward
// -peak - 4000 = 6000, and the applied gain is the lower of it and the clip gain.
TEST_F(VadAgc, agc_climbs_one_per_four_frames_toward_its_target) {
  EXPECT_EQ(control(0, 1), 0);
  samples_t input;
  const double amplitude = 32768 * 0.1 / std::sqrt(2.0);  // two tones: -10000 together
  for (int burst = 0; burst < 60; ++burst) {
    samples_t on = sine(400, amplitude, 30 * frame, input.size());
    const samples_t upper = sine(3000, amplitude, 30 * frame, input.size());
    for (size_t i = 0; i < on.size(); ++i) on[i] = static_cast<int16_t>(on[i] + upper[i]);
    input.insert(input.end(), on.begin(), on.end());
    input.resize(input.size() + 20 * frame, 0);
  }
  const auto figures = run(&state_, &input);
  int32_t rises = 0;
  for (size_t k = 201; k < figures.size(); ++k) {
    const int32_t step = figures[k].agc_gain - figures[k - 1].agc_gain;
    ASSERT_LE(step, 1) << k;
    ASSERT_GE(step, -10) << k;
    if (step == 1) {
      ++rises;
      ASSERT_EQ(k % 4, 0u) << k;
      ASSERT_EQ(figures[k].voice, 1) << k;
    }
    ASSERT_LE(figures[k].agc_gain, -figures[k].peak[vad_band_full] - 4000 + 1) << k;
    ASSERT_EQ(figures[k].gain, std::min(figures[k].agc_gain, figures[k].clip_gain)) << k;
  }
  EXPECT_GT(rises, 100);
  // The peak decays a little in each pause.
  EXPECT_NEAR(figures.back().peak[vad_band_full], -10000, 1000);
  EXPECT_GT(figures.back().agc_gain, figures[200].agc_gain + 100);
}

TEST_F(VadAgc, fewer_than_160_samples_is_fatal) {
  samples_t short_frame(frame, 0);
  int16_t* buffers[1] = {short_frame.data()};
  EXPECT_MEDIA_FATAL(vad_agc_process(&state_, buffers, 159, 1, 0),
                     "Num sampes must be 160 in vad_agc_process");
}

TEST(VadLevelBar, stars_dots_and_a_blank) {
  struct Case {
    int32_t level;
    std::string bar;
  };
  const Case cases[] = {
      {-10000, std::string(22, '*') + ".. "},
      {-40000, std::string(24, '.') + " "},
      {0, std::string(32, '*') + " "},
      {-32000, std::string(24, '.') + " "},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    vad_level_bar(c.level);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.bar) << c.level;
  }
}

// The console command registers once per process: checked in a fresh child process.
TEST(VadAgcConsole, dbgvad_toggles_the_flag_and_debug_prints_go_to_the_console) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::vector<std::string> printed;
        console_init();
        console_set_output_callback([](int32_t, const char* text) { printed.push_back(text); });
        vad_agc_state state;
        vad_agc_init(&state);
        vad_agc_init(&state);
        bool ok = vad_agc_debug == 0;
        ok = ok && console_execute("dbgvad") == 1 && vad_agc_debug == 1;
        ok = ok && !printed.empty() && printed.back() == "Variable enabled";
        samples_t zeros(frame, 0);
        int16_t* buffers[1] = {zeros.data()};
        printed.clear();
        vad_agc_process(&state, buffers, frame, 1, 0);  // frame 0 prints
        ok = ok && printed.size() == 4 && printed[0] == "(i=0 e=-35000 -35000->-35000) " &&
             printed[3].rfind("decision no (0) energy=-35000 prob=0 agc=0 cg=", 0) == 0;
        printed.clear();
        vad_agc_process(&state, buffers, frame, 1, 0);  // frame 1 does not
        ok = ok && printed.empty();
        ok = ok && console_execute("dbgvad") == 1 && vad_agc_debug == 0 &&
             printed.back() == "Variable disabled";
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// --- Exactness against the python3 model ---

// Speech with 1 s silences, pink noise, then tones at three levels.
samples_t test_signal(const std::string& dir) {
  const samples_t speech = espeak_speech(
      dir,
      "Hello, this is a test of the voice detector. It should hear speech. Then silence follows.",
      -3);
  EXPECT_GT(speech.size(), 16000u * 2);
  samples_t input;
  for (int i = 0; i < 2; ++i) {
    input.insert(input.end(), speech.begin(), speech.end());
    input.resize(input.size() + 16000, 0);
  }
  const std::string noise = dir + "/noise.raw";
  const samples_t pink =
      pcm16_tool_output({"sox", "-n", "-r", "16000", "-b", "16", "-e", "signed", "-c", "1", "-t",
                         "raw", noise, "synth", "3", "pinknoise", "vol", "0.3"},
                        noise);
  EXPECT_EQ(pink.size(), 48000u);
  input.insert(input.end(), pink.begin(), pink.end());
  for (double amplitude : {300.0, 3000.0, 20000.0}) {
    const samples_t tone = sine(1000, amplitude, 16000, input.size());
    input.insert(input.end(), tone.begin(), tone.end());
  }
  input.resize(input.size() / frame * frame);
  return input;
}

void expect_model_agrees(const samples_t& input, int32_t agc, int32_t fixed_gain) {
  SCOPED_TRACE(testing::Message() << "agc " << agc << " gain " << fixed_gain);
  scratch_directory dir;
  const std::string in = dir.path() + "/in.raw";
  const std::string out = dir.path() + "/out.raw";
  pcm16_write_file(in, input);
  std::string lines;
  ASSERT_EQ(oracle_tool_run({"python3", TB_SOURCE_DIR "/tests/audio/vad_agc_model.py", in, out,
                             std::to_string(agc), std::to_string(fixed_gain)},
                            &lines),
            0);
  vad_agc_state state;
  vad_agc_init(&state);
  const vad_agc_control_record record{fixed_gain, agc};
  vad_agc_control(&state, &record);
  samples_t ours = input;
  const auto figures = run(&state, &ours);
  std::istringstream model(lines);
  size_t differing = 0;
  size_t voiced = 0;
  std::vector<bool> cases_seen(8, false);
  for (size_t k = 0; k < figures.size(); ++k) {
    frame_figures theirs{};
    for (int b = 0; b < 3; ++b) model >> theirs.level[b];
    for (int b = 0; b < 3; ++b) model >> theirs.peak[b];
    for (int b = 0; b < 3; ++b) model >> theirs.floor[b];
    model >> theirs.decision_case >> theirs.voice >> theirs.probability >> theirs.agc_gain >>
        theirs.clip_gain >> theirs.gain >> theirs.output_level;
    ASSERT_TRUE(model) << "model ended at frame " << k;
    if (!(figures[k] == theirs) && differing++ < 5)
      ADD_FAILURE() << "frame " << k << "\n ours   " << figures[k] << "\n theirs " << theirs;
    voiced += static_cast<size_t>(figures[k].voice);
    cases_seen[static_cast<size_t>(figures[k].decision_case & 7)] = true;
  }
  EXPECT_EQ(differing, 0u);
  // The signal takes both decisions and several rows of the decision table.
  EXPECT_GT(voiced, figures.size() / 10);
  EXPECT_LT(voiced, figures.size());
  EXPECT_GE(std::count(cases_seen.begin(), cases_seen.end(), true), 4);
  const samples_t theirs = pcm16_read_file(out);
  EXPECT_TRUE(theirs == ours);
}

TEST(VadAgcModel, speech_noise_and_tones_with_the_agc_off_and_on) {
  scratch_directory dir;
  const samples_t input = test_signal(dir.path());
  expect_model_agrees(input, 0, 0);
  expect_model_agrees(input, 0, 5000);
  expect_model_agrees(input, 1, 0);
}

}  // namespace
