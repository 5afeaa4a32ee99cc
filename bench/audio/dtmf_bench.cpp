// The DTMF detector per 10 ms tick (dtmf_detect + dtmf_debounce on 160 samples at 16 kHz)
// against libspandsp's dtmf_rx on the same 10 ms at 8 kHz (80 samples, the same signal
// decimated), side by side on keys (100 ms tones, 50 ms gaps) and on a voiced speech-like
// signal. Compare the per-iteration times as ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/dtmf_detect.h"
#include "audio/dtmf_gen.h"
#include "media/base/tick_buffer.h"

#ifdef TB_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

// Times two DTMF detectors on the same material, one 10 ms tick per benchmark iteration. The
// signals are built once at 16 kHz, and the spandsp side gets a halved copy, so one tick index
// means the same stretch of sound on both sides. Each runner keeps one detector for the whole run
// and walks the signal in a circle, and the detections are reported as a counter beside the time.
constexpr int tick = 160;
constexpr int ticks = 600;  // 6 s of signal, cycled

std::vector<int16_t> keys_signal() {
  std::vector<int16_t> out;
  const char* keys = "0123456789ABCD*#";
  // A key takes 2400 samples, 15 ticks, so the 96000 samples hold exactly 40 keys, two and a half
  // passes over the string. The signal ends in a gap, and the jump back to tick 0 cuts no tone.
  while (out.size() < static_cast<size_t>(ticks * tick)) {
    for (const char* key = keys; *key && out.size() < static_cast<size_t>(ticks * tick); ++key) {
      int32_t row = 0;
      int32_t column = 0;
      dtmf_key_frequencies(*key, &row, &column);
      for (int i = 0; i < 1600; ++i) {
        const double t = i / 16000.0;
        out.push_back(static_cast<int16_t>(6000 * std::sin(2 * M_PI * row * t) +
                                           6000 * std::sin(2 * M_PI * column * t)));
      }
      out.resize(out.size() + 800, 0);
    }
  }
  out.resize(ticks * tick);
  return out;
}

// A voiced signal: a 130 Hz pitch with formant-like harmonics, its level moving by syllable.
std::vector<int16_t> speech_signal() {
  // The pitch makes 780 whole cycles in 6 s and the envelope 24, so the wrap is seamless. The top
  // harmonic is 2600 Hz, below the 4000 Hz limit of the 8 kHz copy. The harmonic weights add up to
  // about 1.28, which keeps samples under 11500.
  std::vector<int16_t> out(ticks * tick);
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    double s = 0;
    for (int h = 1; h <= 20; ++h)
      s += std::sin(2 * M_PI * 130 * h * t + h) * (h == 5 || h == 12 ? 1.0 : 0.3) / h;
    out[i] = static_cast<int16_t>(std::lround(9000 * envelope * s));
  }
  return out;
}

// Averaging each pair is a mild low-pass before the rate is halved; the sum is formed in int and
// cannot overflow.
std::vector<int16_t> decimated(const std::vector<int16_t>& in) {
  std::vector<int16_t> out(in.size() / 2);
  for (size_t j = 0; j < out.size(); ++j)
    out[j] = static_cast<int16_t>((in[2 * j] + in[2 * j + 1]) / 2);
  return out;
}

void run_ours(benchmark::State& state, const std::vector<int16_t>& signal) {
  dtmf_detector detector;
  dtmf_detector_init(&detector, nullptr);
  std::vector<uint8_t> scratch(dtmf_detector_scratch_bytes);
  std::vector<int16_t> buffer(tick);
  tick_record record{{nullptr, nullptr}, {buffer.data(), nullptr}, 1};
  size_t position = 0;
  int64_t events = 0;
  // The detector is not reset between iterations, so it meets tones and gaps in sequence as in a
  // live stream. The signal must hold ticks x tick samples.
  for (auto _ : state) {
    // Both sides read the signal in place.
    record.data[0] = const_cast<int16_t*>(signal.data() + position * tick);
    const char key = dtmf_detect(&detector, &record, scratch.data(), scratch.size());
    dtmf_event event;
    events += dtmf_debounce(&detector, key, &event);
    position = (position + 1) % ticks;
  }
  benchmark::DoNotOptimize(events);
  // A total over all iterations: divide it by the iteration count before comparing two runs.
  state.counters["events"] = static_cast<double>(events);
}

void BM_ours_keys(benchmark::State& state) {
  // Static because the library may call the function several times while settling the iteration
  // count; the signal is then built only once.
  static const std::vector<int16_t> signal = keys_signal();
  run_ours(state, signal);
}
void BM_ours_speech(benchmark::State& state) {
  static const std::vector<int16_t> signal = speech_signal();
  run_ours(state, signal);
}
BENCHMARK(BM_ours_keys);
BENCHMARK(BM_ours_speech);

#ifdef TB_HAVE_SPANDSP
void run_spandsp(benchmark::State& state, const std::vector<int16_t>& signal) {
  int64_t digits = 0;
  // The receiver holds the address of digits and adds to it through the callback, so digits must
  // outlive it.
  dtmf_rx_state_t* receiver = dtmf_rx_init(
      nullptr, [](void* user, const char*, int count) { *static_cast<int64_t*>(user) += count; },
      &digits);
  size_t position = 0;
  for (auto _ : state) {
    dtmf_rx(receiver, signal.data() + position * (tick / 2), tick / 2);
    position = (position + 1) % ticks;
  }
  dtmf_rx_free(receiver);
  benchmark::DoNotOptimize(digits);
  state.counters["events"] = static_cast<double>(digits);
}

void BM_spandsp_keys(benchmark::State& state) {
  static const std::vector<int16_t> signal = decimated(keys_signal());
  run_spandsp(state, signal);
}
void BM_spandsp_speech(benchmark::State& state) {
  static const std::vector<int16_t> signal = decimated(speech_signal());
  run_spandsp(state, signal);
}
BENCHMARK(BM_spandsp_keys);
BENCHMARK(BM_spandsp_speech);
#endif

}  // namespace
