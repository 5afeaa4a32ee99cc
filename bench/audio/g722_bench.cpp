// G.722 encode + decode of 60 s of speech (Debian's G.722 prompts, decoded, back to back)
// against libspandsp's g722_encode / g722_decode in the same process when spandsp is found.
// Compare the per-iteration times as a ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/g722.h"

#ifdef TB_HAVE_SPANDSP
#define saturate16 spandsp_saturate16
#include <spandsp.h>
#undef saturate16
#endif

namespace {

constexpr size_t speech_samples = 60 * 16000;
const char* const prompts[] = {"demo-instruct", "demo-congrats", "priv-callee-options",
                               "conf-onlyperson", "vm-intro"};

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  return bytes;
}

// 60 s of speech at 16 kHz (the prompts decoded, repeated as needed).
const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> out;
    while (out.size() < speech_samples) {
      bool any = false;
      for (const char* prompt : prompts) {
        const std::vector<uint8_t> codes = read_file(
            std::string("/usr/share/asterisk/sounds/en_US_f_Allison/") + prompt + ".g722");
        if (codes.empty()) continue;
        any = true;
        std::vector<int16_t> words(codes.begin(), codes.end());
        std::vector<int16_t> decoded(words.size() * 2);
        g722_decoder_state state;
        g722_decoder_reset(&state);
        g722_decode(words.data(), decoded.data(), 0, static_cast<int32_t>(words.size()), &state);
        out.insert(out.end(), decoded.begin(), decoded.end());
      }
      if (!any) out.resize(speech_samples, 0);  // asterisk-core-sounds-en-g722 missing
    }
    out.resize(speech_samples);
    return out;
  }();
  return samples;
}

void BM_G722EncodeDecode(benchmark::State& state) {
  const std::vector<int16_t>& input = speech();
  std::vector<int16_t> codes(input.size() / 2);
  std::vector<int16_t> output(input.size());
  for (auto _ : state) {
    g722_encoder_state encoder;
    g722_encoder_reset(&encoder);
    g722_encode(input.data(), codes.data(), static_cast<int32_t>(input.size()), &encoder);
    g722_decoder_state decoder;
    g722_decoder_reset(&decoder);
    g722_decode(codes.data(), output.data(), 0, static_cast<int32_t>(codes.size()), &decoder);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_G722EncodeDecode)->Unit(benchmark::kMillisecond);

#ifdef TB_HAVE_SPANDSP
void BM_G722EncodeDecodeSpandsp(benchmark::State& state) {
  const std::vector<int16_t>& input = speech();
  std::vector<uint8_t> codes(input.size() / 2);
  std::vector<int16_t> output(input.size());
  for (auto _ : state) {
    g722_encode_state_t* encoder = g722_encode_init(nullptr, 64000, 0);
    g722_encode(encoder, codes.data(), input.data(), static_cast<int>(input.size()));
    g722_encode_free(encoder);
    g722_decode_state_t* decoder = g722_decode_init(nullptr, 64000, 0);
    g722_decode(decoder, output.data(), codes.data(), static_cast<int>(codes.size()));
    g722_decode_free(decoder);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_G722EncodeDecodeSpandsp)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
