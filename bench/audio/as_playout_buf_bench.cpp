// The playout buffer's get frame per 10 ms tick: on clean ticks, on the worst ticks (the first
// synthesised frame with its pitch search; a merge with its align search, measured as the put
// that merges), against libspandsp's plc_fillin for 10 ms at 8 kHz (half our rate and lengths)
// measured side by side when spandsp is found. Compare the per-iteration times as ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/as_playout_buf.h"
#include "media/base/alg.h"
#include "media/base/as_playout_commands.h"
#include "media/base/tick_buffer.h"

#ifdef TB_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

std::vector<int16_t> voiced(int n, int start) {
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; ++i) {
    const double t = (start + i) / 16000.0;
    out[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 130 * t) +
                                  2500 * std::sin(2 * M_PI * 390 * t) +
                                  1200 * std::sin(2 * M_PI * 910 * t));
  }
  return out;
}

class Buffer {
 public:
  Buffer() {
    handle_ = ALG_create(&as_playout_buf_alg, 0, &params_);
    ALG_activate(handle_);
  }
  ~Buffer() {
    ALG_control(handle_, as_playout_cmd_reset, nullptr);
    ALG_deactivate(handle_);
    ALG_delete(handle_);
  }
  int32_t put(std::vector<int16_t>& samples) {
    as_subbands bands{{samples.data(), nullptr}};
    as_playout_put record{static_cast<int32_t>(samples.size()), &bands, 1, 0};
    ALG_control(handle_, as_playout_cmd_put, &record);
    return record.offset_change;
  }
  int32_t get() {
    tick_record tick{{nullptr, nullptr}, {out_, nullptr}, 1};
    as_playout_get record{&tick, 0, 0, 0, 40};
    return ALG_control(handle_, as_playout_cmd_get, &record);
  }
  void reset() { ALG_control(handle_, as_playout_cmd_reset, nullptr); }
  // Six frames of voiced sound played, the buffer then empty.
  void prime() {
    reset();
    for (int k = 0; k < 6; ++k) {
      std::vector<int16_t> frame = voiced(320, k * 320);
      put(frame);
      get();
      get();
    }
  }

 private:
  as_playout_params params_{nullptr, 0};
  alg_handle handle_ = 0;
  int16_t out_[160];
};

void BM_PlayoutCleanTick(benchmark::State& state) {
  Buffer buffer;
  std::vector<int16_t> frame = voiced(320, 0);
  for (auto _ : state) {
    buffer.put(frame);
    benchmark::DoNotOptimize(buffer.get());
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetLabel("per 2 ticks");
}
BENCHMARK(BM_PlayoutCleanTick);

void BM_PlayoutFirstSynthesisTick(benchmark::State& state) {
  Buffer buffer;
  for (auto _ : state) {
    state.PauseTiming();
    buffer.prime();
    state.ResumeTiming();
    benchmark::DoNotOptimize(buffer.get());
  }
}
BENCHMARK(BM_PlayoutFirstSynthesisTick);

void BM_PlayoutMergePut(benchmark::State& state) {
  Buffer buffer;
  std::vector<int16_t> back = voiced(320, 6 * 320 + 160);
  for (auto _ : state) {
    state.PauseTiming();
    buffer.prime();
    buffer.get();
    state.ResumeTiming();
    benchmark::DoNotOptimize(buffer.put(back));
  }
}
BENCHMARK(BM_PlayoutMergePut);

#ifdef TB_HAVE_SPANDSP
void BM_SpandspPlcFillin10ms(benchmark::State& state) {
  plc_state_t* plc = plc_init(nullptr);
  std::vector<int16_t> speech(80 * 6);
  for (size_t i = 0; i < speech.size(); ++i)
    speech[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 130 * i / 8000.0));
  int16_t out[80];
  for (auto _ : state) {
    state.PauseTiming();
    plc_init(plc);
    plc_rx(plc, speech.data(), static_cast<int>(speech.size()));
    state.ResumeTiming();
    benchmark::DoNotOptimize(plc_fillin(plc, out, 80));
  }
  plc_free(plc);
}
BENCHMARK(BM_SpandspPlcFillin10ms);
#endif

}  // namespace
