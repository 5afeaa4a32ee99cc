// tests/audio/g722_test.cpp: the G.722 codec against two independent implementations: ffmpeg
// (through its command line) and libspandsp (linked here only), on Debian's G.722 prompts and
// on ffmpeg-made streams; the encoder on speech, sweeps and noise; full-scale input; the codec
// tool; the mode check and odd sample counts.
#include <gtest/gtest.h>

// spandsp's own saturate16 would clash with the fixed-point operators of basic_ops.h.
#define saturate16 spandsp_saturate16
#include <spandsp.h>
#undef saturate16

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio/g722.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"

namespace {

// Headerless G.722 streams. They serve twice: as decoder input, and, through speech_signal, as the
// source of the speech that the encoder tests feed in.
const std::string prompt_dir = "/usr/share/asterisk/sounds/en_US_f_Allison";
const char* const prompts[] = {"demo-congrats", "conf-onlyperson", "vm-intro", "tt-monkeys",
                               "hello-world",   "agent-pass",      "beep"};

// Decodes from a fresh state, so two calls on the same codes are comparable. The decoder takes one
// code per 16-bit word, hence the widening copy, and gives two samples for each code: 80 codes
// make 160 samples.
std::vector<int16_t> our_decode(const std::vector<uint8_t>& codes, int32_t mode = 0) {
  std::vector<int16_t> words(codes.begin(), codes.end());
  std::vector<int16_t> samples(words.size() * 2);
  g722_decoder_state state;
  g722_decoder_reset(&state);
  // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  EXPECT_EQ(
      g722_decode(words.data(), samples.data(), mode, static_cast<int32_t>(words.size()), &state),
      static_cast<int32_t>(samples.size()));
  return samples;
}

// The inverse of our_decode: two samples make one code, again from a fresh state. The words are
// narrowed to bytes at the end so that they compare directly with the streams of the other two
// encoders.
std::vector<uint8_t> our_encode(const std::vector<int16_t>& samples) {
  std::vector<int16_t> codes(samples.size() / 2);
  g722_encoder_state state;
  g722_encoder_reset(&state);
  EXPECT_EQ(g722_encode(samples.data(), codes.data(), static_cast<int32_t>(samples.size()), &state),
            static_cast<int32_t>(codes.size()));
  return std::vector<uint8_t>(codes.begin(), codes.end());
}

std::vector<int16_t> spandsp_decode(const std::vector<uint8_t>& codes) {
  // At 64000 bit/s each byte is one whole code, and options 0 keep the output at 16 kHz, which
  // matches our two samples per code. The null first argument makes spandsp allocate the state, so
  // it has to be freed below.
  g722_decode_state_t* state = g722_decode_init(nullptr, 64000, 0);
  std::vector<int16_t> samples(codes.size() * 2);
  // Both libraries declare a g722_decode; the argument types select spandsp's here. The same holds
  // for g722_encode in spandsp_encode.
  const int count =
      g722_decode(state, samples.data(), codes.data(), static_cast<int>(codes.size()));
  g722_decode_free(state);
  // Trimmed to the count spandsp reports, so a short decode shows up as a size mismatch instead of
  // trailing zeros.
  samples.resize(static_cast<size_t>(count));
  return samples;
}

std::vector<uint8_t> spandsp_encode(const std::vector<int16_t>& samples) {
  g722_encode_state_t* state = g722_encode_init(nullptr, 64000, 0);
  std::vector<uint8_t> codes(samples.size() / 2);
  const int count =
      g722_encode(state, codes.data(), samples.data(), static_cast<int>(samples.size()));
  g722_encode_free(state);
  codes.resize(static_cast<size_t>(count));
  return codes;
}

// Takes a path, not codes, because ffmpeg reads the file itself. The input format is forced since
// a raw G.722 stream has no header to detect, and the samples come back through standard output.
std::vector<int16_t> ffmpeg_decode(const std::string& path) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "g722", "-i", path, "-f", "s16le", "-"},
                            &output),
            0);
  return pcm16_samples(std::vector<uint8_t>(output.begin(), output.end()));
}

// Leaves its files in the caller's directory as in.raw and in.g722. The encoder test decodes
// in.g722 again afterwards, so the name and the directory's lifetime matter to callers.
std::vector<uint8_t> ffmpeg_encode(const scratch_directory& directory,
                                   const std::vector<int16_t>& samples) {
  const std::string raw = directory.path() + "/in.raw";
  const std::string coded = directory.path() + "/in.g722";
  pcm16_write_file(raw, samples);
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "16000", "-ac",
                             "1", "-i", raw, "-c:a", "g722", "-f", "g722", coded},
                            nullptr),
            0);
  return oracle_read_file(coded);
}

// Where two sample streams differ: count, and whether every difference is one where ours sits
// at a rail (spandsp wraps there, ffmpeg and we saturate).
struct sample_difference {
  size_t count = 0;
  size_t outside_rails = 0;
};
// Looks only at the length both streams share, so callers must check the sizes themselves. For
// example, ours 32767 against theirs -32700 adds to count alone, while 1200 against 1201 adds to
// outside_rails too.
sample_difference compare(const std::vector<int16_t>& ours, const std::vector<int16_t>& theirs) {
  sample_difference result;
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    if (ours[i] == theirs[i]) continue;
    ++result.count;
    if (ours[i] != 32767 && ours[i] != -32768) ++result.outside_rails;
  }
  return result;
}

size_t code_differences(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs) {
  // A length mismatch counts as one difference, so a truncated stream cannot pass as equal.
  size_t count = ours.size() == theirs.size() ? 0 : 1;
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) count += ours[i] != theirs[i];
  return count;
}

TEST(G722Decode, PromptsEqualFfmpegAndSpandsp) {
  for (const char* prompt : prompts) {
    SCOPED_TRACE(prompt);
    const std::string path = prompt_dir + "/" + prompt + ".g722";
    const std::vector<uint8_t> codes = oracle_read_file(path);
    ASSERT_FALSE(codes.empty()) << "missing " << path << " (asterisk-core-sounds-en-g722)";
    const std::vector<int16_t> ours = our_decode(codes);
    EXPECT_EQ(ours, ffmpeg_decode(path));
    const std::vector<int16_t> theirs = spandsp_decode(codes);
    // Needed before compare, which would silently skip the tail of the longer stream.
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_EQ(compare(ours, theirs).outside_rails, 0u);
  }
}

// Test signals at 16 kHz, one second each.
std::vector<int16_t> sweep_signal(double amplitude) {
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = double(i) / 16000;
    samples[i] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * (50 * t + 3900 * t * t))));
  }
  return samples;
}
std::vector<int16_t> noise_signal(int32_t peak, uint32_t seed) {
  // A fixed seed makes the noise repeat between runs with the same standard library; how the
  // distribution maps the generator's output is left to the library.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> value(-peak, peak);
  std::vector<int16_t> samples(16000);
  for (int16_t& sample : samples) sample = static_cast<int16_t>(value(random));
  return samples;
}
std::vector<int16_t> speech_signal() {
  return our_decode(oracle_read_file(prompt_dir + "/demo-congrats.g722"));
}

struct signal_case {
  const char* name;
  std::vector<int16_t> samples;
};

// Speech, a sweep and noise peaking at or below -6 dBFS: our codes equal ffmpeg's encoder and
// spandsp's, and ffmpeg's streams decode to ffmpeg's samples.
TEST(G722Encode, CodesEqualFfmpegAndSpandspBelowFullScale) {
  const signal_case cases[] = {{"speech", speech_signal()},
                               {"sweep -6 dBFS", sweep_signal(16384)},
                               {"noise -6 dBFS", noise_signal(16384, 1)},
                               {"quiet noise", noise_signal(300, 2)}};
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_directory directory;
    const std::vector<uint8_t> ours = our_encode(c.samples);
    const std::vector<uint8_t> by_ffmpeg = ffmpeg_encode(directory, c.samples);
    EXPECT_EQ(code_differences(ours, by_ffmpeg), 0u);
    EXPECT_EQ(code_differences(ours, spandsp_encode(c.samples)), 0u);
    EXPECT_EQ(our_decode(by_ffmpeg), ffmpeg_decode(directory.path() + "/in.g722"));
  }
}

// The reference limits the transmit QMF's band outputs to 15 bits; ffmpeg and spandsp do not.
// On full-scale input the codes may then differ, but only from a pair whose band output
// passed that limit.
TEST(G722Encode, FullScaleDifferencesStartWhereTheTransmitQmfIsLimited) {
  std::vector<int16_t> square(16000);
  // Twenty samples per half period: a 400 Hz square wave that starts on the negative rail.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 32767 : -32767;
  // Peak 1 yields only -1, 0 and 1. Zero goes to the positive rail below, so about two samples in
  // three are 32767.
  std::vector<int16_t> random_rails = noise_signal(1, 3);
  for (int16_t& sample : random_rails) sample = sample >= 0 ? 32767 : -32767;
  const signal_case cases[] = {{"square", square}, {"random +-32767", random_rails}};
  // The published half of the 24 QMF coefficients.
  const int32_t h[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_directory directory;
    const std::vector<uint8_t> ours = our_encode(c.samples);
    const std::vector<uint8_t> by_ffmpeg = ffmpeg_encode(directory, c.samples);
    const std::vector<uint8_t> by_spandsp = spandsp_encode(c.samples);
    // The two references must agree with each other first; only then can a difference from
    // ffmpeg's codes be put down to the limiter.
    EXPECT_EQ(code_differences(by_ffmpeg, by_spandsp), 0u);
    // The stream length stands for "no pair was limited". first_difference uses the same marker,
    // so a signal without differences passes the final check, and one with differences but no
    // limited pair fails it.
    size_t first_limited = ours.size();
    // The delay line starts at zero like a freshly reset encoder, and moves on by one sample pair
    // per code, dropping the two oldest samples.
    std::vector<int32_t> line(24, 0);
    for (size_t k = 0; k < ours.size() && first_limited == ours.size(); ++k) {
      line.erase(line.begin(), line.begin() + 2);
      line.push_back(c.samples[2 * k]);
      line.push_back(c.samples[2 * k + 1]);
      int32_t even = 0;
      int32_t odd = 0;
      for (int i = 0; i < 12; ++i) {
        // The older sample of each pair meets the coefficients in order and the newer one meets
        // them mirrored, so 12 stored values serve all 24 taps.
        odd += line[2 * i] * h[i];
        even += line[2 * i + 1] * h[11 - i];
      }
      // The coefficients sum to 4096, so a steady 32767 gives even = odd = 4096 * 32767, a low
      // band of 16383 and a high band of 0: just inside the limit. It takes the overshoot around a
      // jump between rails to pass it.
      const int32_t low = (even + odd) >> 14;
      const int32_t high = (even - odd) >> 14;
      if (low > 16383 || low < -16384 || high > 16383 || high < -16384) first_limited = k;
    }
    size_t first_difference = ours.size();
    for (size_t k = 0; k < ours.size(); ++k)
      if (ours[k] != by_ffmpeg[k]) {
        first_difference = k;
        break;
      }
    std::printf(
        "%s: %zu of %zu codes differ from ffmpeg's and spandsp's; first at pair %zu, "
        "first limited band output at pair %zu\n",
        c.name, code_differences(ours, by_ffmpeg), ours.size(), first_difference, first_limited);
    EXPECT_GE(first_difference, first_limited);
  }
}

TEST(G722Codec, ToolAgreesWithFfmpeg) {
  scratch_directory directory;
  const std::string raw = directory.path() + "/speech.raw";
  const std::string coded = directory.path() + "/speech.g722";
  const std::string decoded = directory.path() + "/speech.out.raw";
  const std::vector<int16_t> speech = speech_signal();
  pcm16_write_file(raw, speech);
  const std::string tool = std::string(TB_BIN_DIR) + "/g722_codec";
  // ASSERT, because the later steps read the file this one writes.
  ASSERT_EQ(oracle_tool_run({tool, "encode", raw, coded}, nullptr), 0);
  EXPECT_EQ(oracle_read_file(coded), ffmpeg_encode(directory, speech));
  ASSERT_EQ(oracle_tool_run({tool, "decode", coded, decoded}, nullptr), 0);
  EXPECT_EQ(pcm16_read_file(decoded), ffmpeg_decode(coded));
  // A missing input and an unknown verb must both show in the exit status.
  EXPECT_NE(oracle_tool_run({tool, "decode", directory.path() + "/missing", decoded}, nullptr), 0);
  EXPECT_NE(oracle_tool_run({tool, "transcode", raw, coded}, nullptr), 0);
}

TEST(G722Codec, ResetThenEightyCodesGiveQuietSamples) {
  const std::vector<uint8_t> codes = oracle_read_file(prompt_dir + "/beep.g722");
  ASSERT_GE(codes.size(), 80u);
  const std::vector<int16_t> samples =
      our_decode(std::vector<uint8_t>(codes.begin(), codes.begin() + 80), 1);
  ASSERT_EQ(samples.size(), 160u);
  for (int i = 0; i < 4; ++i) EXPECT_LE(std::abs(samples[i]), 16) << i;
  // Mode 1 decodes every bit too: the same samples as mode 0.
  EXPECT_EQ(samples, our_decode(std::vector<uint8_t>(codes.begin(), codes.begin() + 80), 0));
}

// 161 samples hold 80 whole pairs. The 81st slot is prefilled with 0x7777, which is too large for
// an 8-bit code, so a write for the unpaired sample would be noticed. The 80 codes must also equal
// those of the even-length input.
TEST(G722Codec, OddSampleCountIgnoresTheLastSample) {
  std::vector<int16_t> samples = sweep_signal(8000);
  samples.resize(161);
  std::vector<int16_t> codes(81, 0x7777);
  g722_encoder_state state;
  g722_encoder_reset(&state);
  EXPECT_EQ(g722_encode(samples.data(), codes.data(), 161, &state), 80);
  EXPECT_EQ(codes[80], 0x7777);
  samples.resize(160);
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.begin() + 80), our_encode(samples));
}

TEST(G722Codec, BandBlocksResetOnRequest) {
  g722_band_state band = {};
  // Values a reset must replace, so that a band left untouched fails the checks below.
  band.det = 999;
  band.s = 5;
  EXPECT_EQ(g722_lower_decode(17, &band, 1), 0);
  EXPECT_EQ(band.det, 32);
  EXPECT_EQ(band.s, 0);
  // The same band goes on to the higher coder, whose reset has to move det from the lower band's
  // 32 to its own 8.
  EXPECT_EQ(g722_higher_encode(1000, &band, 1), 0);
  EXPECT_EQ(band.det, 8);
  // The 6-bit quantiser: the smallest differences take the innermost codes.
  EXPECT_EQ(g722_quantise_lower(0, 4096), 61);
  // Zero counts as positive, so 0 and -1 get different codes although both are in the innermost
  // step.
  EXPECT_EQ(g722_quantise_lower(-1, 4096), 63);
  EXPECT_EQ(g722_quantise_lower(35, 4096), 60);
  EXPECT_EQ(g722_quantise_lower(32767, 32), 32);
  // -32768 has no positive 16-bit counterpart, so this checks that taking the magnitude does not
  // wrap; the result must still be the outermost negative code.
  EXPECT_EQ(g722_quantise_lower(-32768, 32), 4);
}

// The suite name ends in DeathTest so that googletest runs it before the other suites.
TEST(G722DecodeDeathTest, ModeTwoStops) {
  int16_t codes[2] = {0, 0};
  int16_t samples[4];
  g722_decoder_state state;
  g722_decoder_reset(&state);
  EXPECT_MEDIA_FATAL(g722_decode(codes, samples, 2, 2, &state), "bad mode in g722");
}

}  // namespace
