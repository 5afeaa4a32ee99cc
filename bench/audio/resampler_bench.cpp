// The sample-rate converter's pairs in their natural blocks against libsoxr's low-quality
// recipe for the same rates and blocks (when libsoxr is found). Items are input samples:
// compare the Msamples/s of each pair as a ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "audio/resampler.h"

#ifdef TB_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

// Times sample-rate conversion on a two-tone signal, with two converters fed the same input in the
// same block sizes. Each benchmark sets up its converter once, then passes 100 consecutive blocks
// through it per timed iteration, so setup is not measured. One argument list supplies the rate
// pairs to both, which gives each row a partner to compare with.
constexpr int blocks_per_run = 100;

// The amplitudes add up to at most 12000 + 3000 = 15000, so the sum stays well inside the 16-bit
// range and the cast cannot overflow.
std::vector<int16_t> tone(int32_t rate, int32_t count) {
  std::vector<int16_t> out(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / rate) +
                                  3000 * std::sin(2 * M_PI * 1777.0 * i / rate));
  return out;
}

void BM_Resampler(benchmark::State& state) {
  const int32_t input_rate = static_cast<int32_t>(state.range(0));
  const int32_t output_rate = static_cast<int32_t>(state.range(1));
  const int32_t block = static_cast<int32_t>(state.range(2));
  const resampler_params params = {input_rate, output_rate, block, 0};
  alg_mem_rec records[resampler_record_count];
  // The converter states its memory needs in the records and the caller supplies the blocks, so
  // this must run before the allocation and resampler_create after it.
  resampler_get_info(&params, records);
  std::vector<std::unique_ptr<uint8_t[]>> memory;
  for (alg_mem_rec& record : records) {
    // The vector owns the blocks and has to outlive the converter. Its growth moves only the
    // owning pointers, not the blocks, so the stored base addresses stay valid.
    memory.emplace_back(new uint8_t[record.size]);
    record.base = memory.back().get();
  }
  resampler* converter = resampler_create(&params, records);
  const std::vector<int16_t> input = tone(input_rate, block * blocks_per_run);
  // Room for the largest ratio in the list: 160 samples from 16000 to 48000 become 480. A pair
  // with a higher ratio needs a larger factor, here and in BM_Soxr.
  std::vector<int16_t> output(static_cast<size_t>(block) * 3);
  for (auto _ : state) {
    for (int b = 0; b < blocks_per_run; ++b)
      benchmark::DoNotOptimize(as_alg_resampler_resample(converter, input.data() + b * block, block,
                                                         output.data(),
                                                         static_cast<int32_t>(output.size())));
  }
  // With blocks of 160 this is 16000 input samples per iteration.
  state.SetItemsProcessed(state.iterations() * int64_t{block} * blocks_per_run);
}

#ifdef TB_HAVE_SOXR
void BM_Soxr(benchmark::State& state) {
  const double input_rate = static_cast<double>(state.range(0));
  const double output_rate = static_cast<double>(state.range(1));
  const int32_t block = static_cast<int32_t>(state.range(2));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
  soxr_error_t error = nullptr;
  // One channel of interleaved 16-bit samples in and out; the null runtime specification selects
  // the library's defaults.
  soxr_t soxr = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  const std::vector<int16_t> input = tone(static_cast<int32_t>(input_rate), block * blocks_per_run);
  std::vector<int16_t> output(static_cast<size_t>(block) * 3);
  for (auto _ : state) {
    for (int b = 0; b < blocks_per_run; ++b) {
      size_t done = 0;
      soxr_process(soxr, input.data() + b * block, static_cast<size_t>(block), nullptr,
                   output.data(), output.size(), &done);
      benchmark::DoNotOptimize(done);
    }
  }
  soxr_delete(soxr);
  state.SetItemsProcessed(state.iterations() * int64_t{block} * blocks_per_run);
}
#endif

// The pairs and their natural blocks (10 ms of input; the G.711 pair as its decoder runs it).
void pairs(benchmark::internal::Benchmark* benchmark) {
  benchmark->Args({16000, 8000, 160})
      ->Args({8000, 16000, 160})
      ->Args({16000, 32000, 160})
      ->Args({32000, 16000, 320})
      ->Args({16000, 48000, 160})
      ->Args({48000, 16000, 480})
      ->Args({44100, 16000, 441})
      ->Args({32000, 48000, 320})
      ->Args({48000, 32000, 480});
}
BENCHMARK(BM_Resampler)->Apply(pairs);
#ifdef TB_HAVE_SOXR
BENCHMARK(BM_Soxr)->Apply(pairs);
#endif

}  // namespace
