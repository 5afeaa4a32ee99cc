// The capture path's echo canceller (devices/echo_canceller.h: speexdsp's linear canceller, then
// the WebRTC audio processing module's canceller with its noise suppressor) beside speexdsp's
// echo canceller alone and followed by its preprocessor (residual echo and noise suppression,
// as speexdsp pairs them), on one simulated room: espeak-ng speech played, heard 80 ms later
// through reflections that decay over 200 ms at -6 dB, with low noise. Both get the same knowledge of the delay: ours
// as its delay, speexdsp as a far end shifted by it, with a 200 ms filter.
// From the sixth second on a near talker (another voice) speaks over the far end, 5 dB above
// its echo at the microphone.
// Counters: "cpu_per_audio_s" is the CPU time per second of 16 kHz audio (10 ms: 1% of a core),
// "erle_db" the echo return loss enhancement over the far end alone after the first 2 s, and
// over the double talk (tests/support/double_talk.h) "dt_mic_snr_db" and "dt_out_snr_db" the
// near talker against everything else at the microphone and after the canceller, and
// "dt_cut_pct" the share of double-talk blocks with the near talker more than 10 dB down.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "devices/echo_canceller.h"
#include "tests/support/double_talk.h"

#ifdef TB_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

namespace {

constexpr int kRate = 16'000;
constexpr int kBlock = echo_canceller_block_samples;
constexpr int kBulkMs = 80;
constexpr int kSeconds = 10;
constexpr int kNearFromS = 6;
constexpr double kNearAboveEchoDb = 5;

struct signals {
  std::vector<int16_t> far;   // what the speaker plays
  std::vector<int16_t> near;  // the near talker alone, as the microphone hears it
  std::vector<int16_t> mic;   // the far end's echo, the near talker and noise
  bool made = false;
};

// espeak-ng speech (`voice` saying `text`) at 16 kHz through sox, looped to kSeconds.
std::vector<int16_t> speech(const std::string& voice, const std::string& text) {
  char dir[] = "/tmp/tb_echo_bench_XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string wav = std::string(dir) + "/speech.wav";
  const std::string raw = std::string(dir) + "/speech.raw";
  const std::string command = "espeak-ng -v " + voice + " -w " + wav + " '" + text +
                              "' && sox " + wav + " -t raw -r 16000 -e signed -b 16 -c 1 " +
                              raw + " gain -n -3";
  std::vector<int16_t> samples;
  if (std::system(command.c_str()) == 0) {
    if (FILE* file = std::fopen(raw.c_str(), "rb")) {
      int16_t sample = 0;
      while (std::fread(&sample, 2, 1, file) == 1) samples.push_back(sample);
      std::fclose(file);
    }
  }
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  rmdir(dir);
  if (samples.empty()) return samples;
  std::vector<int16_t> looped(static_cast<size_t>(kSeconds) * kRate);
  for (size_t i = 0; i < looped.size(); ++i) looped[i] = samples[i % samples.size()];
  return looped;
}

const signals& room() {
  static const signals made = [] {
    signals out;
    out.far = speech("en-us",
                     "A conference call carries every voice across the network, and the "
                     "loudspeaker sends the far end back into the microphone unless something "
                     "removes it.");
    const std::vector<int16_t> talker =
        speech("en+f3", "Hello, this is the near end speaking over the far end. Both voices now "
                        "reach the microphone at once, and only one of them should stay.");
    if (out.far.empty() || talker.empty()) return out;
    std::mt19937 random(20'251);
    std::normal_distribution<double> amplitude(0, 1);
    std::vector<double> path(200 * kRate / 1000);
    double energy = 0;
    for (size_t k = 0; k < path.size(); ++k) {
      path[k] = amplitude(random) * std::exp(-6.9 * double(k) / double(path.size()));
      energy += path[k] * path[k];
    }
    for (double& gain : path) gain *= 0.5 / std::sqrt(energy);  // -6 dB
    std::normal_distribution<double> noise(0, 10);
    const long bulk = kBulkMs * kRate / 1000;
    std::vector<double> echo(out.far.size());
    for (long n = 0; n < static_cast<long>(echo.size()); ++n) {
      double sum = noise(random);
      for (long k = 0; k < static_cast<long>(path.size()) && n - bulk - k >= 0; ++k)
        sum += path[static_cast<size_t>(k)] * out.far[static_cast<size_t>(n - bulk - k)];
      echo[static_cast<size_t>(n)] = sum;
    }
    // The near talker's level: kNearAboveEchoDb above the echo where it talks.
    const size_t near_from = size_t{kNearFromS} * kRate;
    double echo_energy = 0, talker_energy = 0;
    for (size_t n = near_from; n < echo.size(); ++n) {
      echo_energy += echo[n] * echo[n];
      talker_energy += double(talker[n - near_from]) * talker[n - near_from];
    }
    const double gain =
        std::sqrt(echo_energy / talker_energy) * std::pow(10.0, kNearAboveEchoDb / 20);
    out.near.assign(echo.size(), 0);
    out.mic.resize(echo.size());
    for (size_t n = 0; n < echo.size(); ++n) {
      if (n >= near_from)
        out.near[n] = static_cast<int16_t>(std::lround(gain * talker[n - near_from]));
      out.mic[n] = static_cast<int16_t>(
          std::lround(std::clamp(echo[n] + out.near[n], -32768.0, 32767.0)));
    }
    out.made = true;
    return out;
  }();
  return made;
}

double enhancement_db(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
  double before = 0, after = 0;
  for (size_t i = 2 * kRate; i < size_t{kNearFromS} * kRate; ++i) {
    before += double(in[i]) * in[i];
    after += double(out[i]) * out[i];
  }
  return 10 * std::log10(before / (after + 1e-9));
}

void report(benchmark::State& state, const std::vector<int16_t>& out) {
  state.counters["cpu_per_audio_s"] = benchmark::Counter(
      kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["erle_db"] = enhancement_db(room().mic, out);
  const size_t from = size_t{kNearFromS} * kRate;
  const double_talk_figures talk = double_talk_measure(
      &room().mic[from], &room().near[from], &out[from], out.size() - from);
  state.counters["dt_mic_snr_db"] = talk.mic_snr_db;
  state.counters["dt_out_snr_db"] = talk.out_snr_db;
  state.counters["dt_cut_pct"] = 100 * talk.cut_share;
}

void BM_echo_canceller(benchmark::State& state) {
  const signals& input = room();
  if (!input.made) return state.SkipWithError("espeak-ng and sox make the speech");
  std::vector<int16_t> out(input.mic.size());
  for (auto _ : state) {
    echo_canceller* canceller = nullptr;
    if (echo_canceller_create(&canceller) < 0) return state.SkipWithError("no canceller");
    out = input.mic;
    for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
      echo_canceller_far_end(canceller, &input.far[at]);
      echo_canceller_near_end(canceller, &out[at], kBulkMs);
    }
    echo_canceller_release(&canceller);
    benchmark::ClobberMemory();
  }
  report(state, out);
}
BENCHMARK(BM_echo_canceller)->Unit(benchmark::kMillisecond);

#ifdef TB_HAVE_SPEEXDSP
// speexdsp's canceller with a 200 ms filter on the far end shifted by the bulk delay; its
// preprocessor (when asked) removes residual echo and noise after it.
void speex_run(benchmark::State& state, bool preprocess) {
  const signals& input = room();
  if (!input.made) return state.SkipWithError("espeak-ng and sox make the speech");
  const size_t bulk = kBulkMs * kRate / 1000;
  std::vector<int16_t> aligned(input.far.size(), 0);
  for (size_t i = bulk; i < aligned.size(); ++i) aligned[i] = input.far[i - bulk];
  std::vector<int16_t> out(input.mic.size());
  for (auto _ : state) {
    SpeexEchoState* echo = speex_echo_state_init(kBlock, 200 * kRate / 1000);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = preprocess ? speex_preprocess_state_init(kBlock, kRate) : nullptr;
    if (pre) speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
      speex_echo_cancellation(echo, &input.mic[at], &aligned[at], &out[at]);
      if (pre) speex_preprocess_run(pre, &out[at]);
    }
    if (pre) speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    benchmark::ClobberMemory();
  }
  report(state, out);
}

void BM_echo_canceller_speexdsp(benchmark::State& state) {
  speex_run(state, false);
}
BENCHMARK(BM_echo_canceller_speexdsp)->Unit(benchmark::kMillisecond);

void BM_echo_canceller_speexdsp_preprocess(benchmark::State& state) {
  speex_run(state, true);
}
BENCHMARK(BM_echo_canceller_speexdsp_preprocess)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
