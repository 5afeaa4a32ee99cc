// bench/audio/g7221_bench.cpp: G.722.1 decoding and encoding speed on the reference vectors,
// as seconds of audio per second of one core's CPU time ("realtime"), for each mode. Decoding:
// frame level over every .bit file of the mode, and the decoder instance (payloads of 3 frames;
// adf_analyse in the 14 kHz modes). Encoding: frame level over every .pcm file of the mode, and
// the encoder instance fed 10 ms ticks (adf_synthesise of the two subbands in the 14 kHz
// modes). And encode + decode together for the client's 14 kHz 24000 bit/s case. No packaged
// codec handles these rates, so the vectors' duration is the yardstick; below 100x real time at
// 14 kHz / 48000 bit/s is a defect to look into.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/adf.h"
#include "audio/g7221_decoder.h"
#include "audio/g7221_encoder.h"
#include "audio/g7221_file.h"
#include "audio/g7221dec_alg.h"
#include "audio/g7221enc_alg.h"
#include "media/base/as_codec_commands.h"
#include "media/base/tick_buffer.h"

namespace {

// Measures how fast G.722.1 audio is coded, by adding up the seconds of audio that pass through
// the codec and letting the benchmark library divide them by the CPU time spent. The benchmark
// argument picks a row of the mode table, and that row's name selects the vector files, which are
// read and, for the encoder instance, split into subbands before timing starts. Inside the timed
// loop the codec state is set up again for each file, so history from one signal does not reach
// the next. When no vector can be loaded, a benchmark reports an error instead of a rate.
struct mode {
  const char* name;
  int32_t bit_rate;
  bool wide;
};
// The position in this table is the benchmark argument, and encode_decode_14k_24000 takes row 2 by
// number, so a new mode belongs at the end. The name is both the row's label and part of the file
// name: "speech" with "24k_16000" gives speech_24k_16000.bit.
const mode modes[] = {{"24k_16000", 24000, false},
                      {"32k_16000", 32000, false},
                      {"24k_32000", 24000, true},
                      {"32k_32000", 32000, true},
                      {"48k_32000", 48000, true}};
const char* const signals[] = {"sweep", "noise", "speech", "silence", "square", "levels"};

// A file that cannot be read or split is left out without a message, so a mode may be measured on
// fewer signals. Callers only have to handle an empty result.
std::vector<g7221_file_frames> load(const mode& m) {
  std::vector<g7221_file_frames> files;
  for (const char* signal : signals) {
    std::vector<uint8_t> bytes;
    const std::string path =
        std::string(TB_SHARED_DIR) + "/data/g7221/vectors/" + signal + "_" + m.name + ".bit";
    // A frame lasts 20 ms, so it holds bit_rate / 50 bits, or bit_rate / 800 words of 16 bits:
    // 24000 bit/s gives 30 words and 48000 gives 60.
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
  // Sized for the 14 kHz modes, where 20 ms at 32 kHz is 640 samples; the 16 kHz modes need 320 of
  // them.
  std::vector<int16_t> output(640);
  double audio_seconds = 0;
  for (auto _ : state) {
    for (const g7221_file_frames& file : files) {
      g7221_decoder_init(decoder.get(), m.bit_rate, m.wide, false);
      // The erased list has one entry per frame, so its length serves as the frame count here and
      // in the audio time below.
      for (size_t frame = 0; frame < file.erased.size(); ++frame)
        g7221_decode_frame(decoder.get(), file.words.data() + frame * file.words_per_frame,
                           file.words_per_frame, output.data());
      audio_seconds += 0.02 * static_cast<double>(file.erased.size());
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(m.name);
  // kIsRate divides the total by the measured time: 500 seconds of audio decoded in 2 seconds of
  // CPU time shows as 250.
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
  // Three frames give 3 * 320 = 960 samples in a 16 kHz subband, which fits the 1024 passed as the
  // limit to the decoder.
  std::vector<int16_t> low(1024), high(1024);
  as_subbands subbands{{low.data(), high.data()}};
  // Bytes in a 20 ms frame: 48000 / 400 = 120, so a payload of three frames is 360 bytes.
  const size_t frame_bytes = static_cast<size_t>(m.bit_rate) / 400;
  std::vector<uint8_t> payload(3 * frame_bytes);
  double audio_seconds = 0;
  for (auto _ : state) {
    for (const g7221_file_frames& file : files) {
      g7221dec_init_in_place(instance.get(), scratch.data(), &params);
      // The words are handed over as bytes in the order they have in memory. The encoder benchmark
      // sets audio_codec_msb_first, while the flags here leave it out.
      const auto* bytes = reinterpret_cast<const uint8_t*>(file.words.data());
      const size_t total = file.words.size() * 2;
      // Only full payloads are decoded. One or two frames left at the end of a file are skipped
      // and not counted, which keeps the 0.06 seconds per call exact.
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

// Every input file of a mode, as samples.
std::vector<std::vector<int16_t>> load_inputs(const mode& m) {
  std::vector<std::vector<int16_t>> files;
  for (const char* signal : signals) {
    std::vector<uint8_t> bytes;
    const std::string path =
        std::string(TB_SHARED_DIR) + "/data/g7221/vectors/" + signal + "_" + m.name + ".pcm";
    if (!g7221_file_read(path, &bytes)) continue;
    std::vector<int16_t> samples(bytes.size() / 2);
    // Samples are stored low byte first: the bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF gives -1
    // after the cast. An odd last byte is dropped by the division above.
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    files.push_back(std::move(samples));
  }
  return files;
}

void encode_frame_level(benchmark::State& state) {
  const mode& m = modes[state.range(0)];
  const std::vector<std::vector<int16_t>> files = load_inputs(m);
  if (files.empty()) {
    state.SkipWithError("test vectors missing");
    return;
  }
  // Both lengths are 20 ms, 640 samples at 32 kHz or 320 at 16 kHz. A shorter rest at the end of a
  // file is not encoded.
  const size_t length = m.wide ? 640 : 320;
  const int words = m.bit_rate / 800;
  auto encoder = std::make_unique<g7221_encoder_state>();
  std::vector<int16_t> output(words);
  double audio_seconds = 0;
  for (auto _ : state) {
    for (const std::vector<int16_t>& file : files) {
      g7221_encoder_init(encoder.get(), m.bit_rate, m.wide, false);
      for (size_t offset = 0; offset + length <= file.size(); offset += length) {
        g7221_encode_frame(encoder.get(), file.data() + offset, output.data(), words);
        audio_seconds += 0.02;
      }
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(m.name);
  state.counters["realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

// The input's 16 kHz subbands as the engine's ticks would carry them.
struct subband_input {
  std::vector<int16_t> low;
  std::vector<int16_t> high;
};

// Runs before timing starts, so the cost of the split stays out of the encoder's figure. In the 16
// kHz modes the samples pass through unchanged as the low band and the high band stays empty.
subband_input split_input(const std::vector<int16_t>& file, bool wide) {
  subband_input result;
  if (!wide) {
    result.low = file;
    return result;
  }
  adf_state filter;
  // One filter state serves the whole file, because its history has to carry over from frame to
  // frame; a reset for each frame would break the signal at the joins.
  adf_state_init(&filter);
  std::vector<uint8_t> work(2048);
  result.low.resize(file.size() / 2);
  result.high.resize(file.size() / 2);
  // 640 input samples become 320 in each band, with the high band passed before the low one. Only
  // whole frames are analysed and the rest of the bands stays zero: 1000 samples give bands of
  // 500, of which the first 320 are filled.
  for (size_t frame = 0; frame < file.size() / 640; ++frame)
    adf_analyse(&filter, file.data() + frame * 640, result.high.data() + frame * 320,
                result.low.data() + frame * 320, 640, work.data(), 2048);
  return result;
}

void encode_instance_level(benchmark::State& state) {
  const mode& m = modes[state.range(0)];
  std::vector<subband_input> files;
  for (const std::vector<int16_t>& file : load_inputs(m))
    files.push_back(split_input(file, m.wide));
  if (files.empty()) {
    state.SkipWithError("test vectors missing");
    return;
  }
  auto instance = std::make_unique<g7221enc_instance>();
  std::vector<uint8_t> buffers(g7221enc_buffer_bytes);
  g7221enc_params params;
  params.codec_flags = audio_codec_g7221 | audio_codec_plain_framing | audio_codec_msb_first |
                       (m.wide ? audio_codec_g7221_14k : 0);
  params.bit_rate = m.bit_rate;
  params.owner = nullptr;
  std::vector<uint8_t> output(1700);
  std::vector<int16_t> low(160), high(160);
  tick_record tick{};
  as_encode_record record;
  record.tick = &tick;
  record.output = output.data();
  double audio_seconds = 0;
  for (auto _ : state) {
    for (const subband_input& file : files) {
      g7221enc_init_in_place(instance.get(), buffers.data(), &params);
      // A tick is 10 ms, or 160 samples of a 16 kHz subband, so two ticks make up one 20 ms frame.
      for (size_t offset = 0; offset + 160 <= file.low.size(); offset += 160) {
        // The tick's pointers are not const, hence the casts. They point straight into the loaded
        // file, so the loop times no copying of samples. Without a high band the second pointer is
        // null.
        tick.data[0] = const_cast<int16_t*>(file.low.data() + offset);
        tick.data[1] = m.wide ? const_cast<int16_t*>(file.high.data() + offset) : nullptr;
        // The record is reused for every tick, so these fields are set again to start each call
        // from the same values.
        record.capacity_bytes = 1700;
        record.skip = 0;
        g7221enc_process(instance.get(), &record);
        audio_seconds += 0.01;
      }
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(m.name);
  state.counters["realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

// The client's case: 14 kHz at 24000 bit/s, each frame encoded and decoded again.
void encode_decode_14k_24000(benchmark::State& state) {
  // Row 2 is the 14 kHz mode at 24000 bit/s. The 30 words and 640 samples written out below follow
  // from it (24000 / 800 = 30), so they must change together with the row.
  const mode& m = modes[2];
  const std::vector<std::vector<int16_t>> files = load_inputs(m);
  if (files.empty()) {
    state.SkipWithError("test vectors missing");
    return;
  }
  auto encoder = std::make_unique<g7221_encoder_state>();
  auto decoder = std::make_unique<g7221_decoder_state>();
  std::vector<int16_t> words(30), output(640);
  double audio_seconds = 0;
  for (auto _ : state) {
    for (const std::vector<int16_t>& file : files) {
      g7221_encoder_init(encoder.get(), m.bit_rate, true, false);
      g7221_decoder_init(decoder.get(), m.bit_rate, true, false);
      for (size_t offset = 0; offset + 640 <= file.size(); offset += 640) {
        // The encoder's words go directly to the decoder within the same pass, and the 20 ms are
        // counted once for the pair, so the rate covers both directions together.
        g7221_encode_frame(encoder.get(), file.data() + offset, words.data(), 30);
        g7221_decode_frame(decoder.get(), words.data(), 30, output.data());
        audio_seconds += 0.02;
      }
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(m.name);
  state.counters["realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

}  // namespace

// The range 0 to 4 covers the five rows of the mode table. A row added there is measured only once
// the upper bound is raised here and in the three registrations that follow.
BENCHMARK(frame_level)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(instance_level)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_frame_level)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_instance_level)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_decode_14k_24000)->Unit(benchmark::kMillisecond);
