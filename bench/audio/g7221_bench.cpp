// bench/audio/g7221_bench.cpp: G.722.1 decoding speed on the reference vectors, as seconds of
// audio per second of one core's CPU time ("realtime"), for each mode: frame level over every
// .bit file of the mode, and the decoder instance (payloads of 3 frames; adf_analyse in the
// 14 kHz modes). No packaged decoder handles these rates, so the vectors' duration is the
// yardstick; below 100x real time at 14 kHz / 48000 bit/s is a defect to look into.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/g7221_decoder.h"
#include "audio/g7221_file.h"
#include "audio/g7221dec_alg.h"
#include "media/engine/as_codec_commands.h"

namespace {

struct mode {
  const char* name;
  int32_t bit_rate;
  bool wide;
};
const mode modes[] = {{"24k_16000", 24000, false},
                      {"32k_16000", 32000, false},
                      {"24k_32000", 24000, true},
                      {"32k_32000", 32000, true},
                      {"48k_32000", 48000, true}};
const char* const signals[] = {"sweep", "noise", "speech", "silence", "square", "levels"};

std::vector<g7221_file_frames> load(const mode& m) {
  std::vector<g7221_file_frames> files;
  for (const char* signal : signals) {
    std::vector<uint8_t> bytes;
    const std::string path =
        std::string(TB_SHARED_DIR) + "/data/g7221/vectors/" + signal + "_" + m.name + ".bit";
    g7221_file_frames frames;
    if (g7221_file_read(path, &bytes) && g7221_file_split(bytes, m.bit_rate / 800, false, &frames))
      files.push_back(std::move(frames));
  }
  return files;
}

void frame_level(benchmark::State& state) {
  const mode& m = modes[state.range(0)];
  const std::vector<g7221_file_frames> files = load(m);
  if (files.empty()) {
    state.SkipWithError("test vectors missing");
    return;
  }
  auto decoder = std::make_unique<g7221_decoder_state>();
  std::vector<int16_t> output(640);
  double audio_seconds = 0;
  for (auto _ : state) {
    for (const g7221_file_frames& file : files) {
      g7221_decoder_init(decoder.get(), m.bit_rate, m.wide, false);
      for (size_t frame = 0; frame < file.erased.size(); ++frame)
        g7221_decode_frame(decoder.get(), file.words.data() + frame * file.words_per_frame,
                           file.words_per_frame, output.data());
      audio_seconds += 0.02 * static_cast<double>(file.erased.size());
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(m.name);
  state.counters["realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

void instance_level(benchmark::State& state) {
  const mode& m = modes[state.range(0)];
  const std::vector<g7221_file_frames> files = load(m);
  if (files.empty()) {
    state.SkipWithError("test vectors missing");
    return;
  }
  auto instance = std::make_unique<g7221dec_instance>();
  std::vector<uint8_t> scratch(g7221dec_scratch_bytes);
  g7221dec_params params;
  params.codec_flags =
      audio_codec_g7221 | audio_codec_plain_framing | (m.wide ? audio_codec_g7221_14k : 0);
  params.bit_rate = m.bit_rate;
  params.max_frames = 3;
  params.owner = nullptr;
  std::vector<int16_t> low(1024), high(1024);
  as_subbands subbands{{low.data(), high.data()}};
  const size_t frame_bytes = static_cast<size_t>(m.bit_rate) / 400;
  std::vector<uint8_t> payload(3 * frame_bytes);
  double audio_seconds = 0;
  for (auto _ : state) {
    for (const g7221_file_frames& file : files) {
      g7221dec_init_in_place(instance.get(), scratch.data(), &params);
      const auto* bytes = reinterpret_cast<const uint8_t*>(file.words.data());
      const size_t total = file.words.size() * 2;
      for (size_t offset = 0; offset + payload.size() <= total; offset += payload.size()) {
        std::copy(bytes + offset, bytes + offset + payload.size(), payload.begin());
        g7221dec_decode_payload(instance.get(), payload.data(),
                                static_cast<int32_t>(payload.size()), &subbands, 1024);
        audio_seconds += 0.06;
      }
    }
    benchmark::DoNotOptimize(low.data());
  }
  state.SetLabel(m.name);
  state.counters["realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(frame_level)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(instance_level)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
