// Intra prediction of every mode: 4x4, 16x16 and chroma (both planes); every level's body as
// a ratio to the reference body.
#include <string>

#include "bench/video/h264/h264_bench.h"
#include "video/h264/h264_intra_pred.h"

namespace {

void register_all() {
  constexpr unsigned kAll = h264_intra_top | h264_intra_top_right | h264_intra_top_left | h264_intra_left;
  for (int mode = 0; mode < 9; ++mode)
    h264_bench_register("intra_4x4/mode" + std::to_string(mode), [mode](benchmark::State& state, uint32_t flags) {
      h264_intra_pred_table table;
      h264_intra_pred_init(&table, h264_side::decoder, flags);
      uint8_t top[17], left[16], out[16 * 4];
      h264_bench_fill(top, sizeof top, 12);
      h264_bench_fill(left, sizeof left, 13);
      for (auto _ : state) benchmark::DoNotOptimize(table.intra_4x4(top + 1, left, kAll, out, mode));
    });
  for (int mode = 0; mode < 4; ++mode)
    h264_bench_register("intra_16x16/mode" + std::to_string(mode), [mode](benchmark::State& state, uint32_t flags) {
      h264_intra_pred_table table;
      h264_intra_pred_init(&table, h264_side::decoder, flags);
      uint8_t top[17], left[16], out[16 * 16];
      h264_bench_fill(top, sizeof top, 14);
      h264_bench_fill(left, sizeof left, 15);
      for (auto _ : state) benchmark::DoNotOptimize(table.intra_16x16(top + 1, left, kAll, out, 16, mode));
    });
  for (int mode = 0; mode < 4; ++mode)
    h264_bench_register("intra_chroma/mode" + std::to_string(mode), [mode](benchmark::State& state, uint32_t flags) {
      h264_intra_pred_table table;
      h264_intra_pred_init(&table, h264_side::decoder, flags);
      uint8_t top[9], left[8], out[8 * 16];
      h264_bench_fill(top, sizeof top, 16);
      h264_bench_fill(left, sizeof left, 17);
      for (auto _ : state) {
        h264_intra_chroma(&table, mode, top + 1, left, top + 1, left, kAll, out, out + 8, 16);
        benchmark::ClobberMemory();
      }
    });
}

}  // namespace

int main(int argc, char** argv) { return h264_bench_main(argc, argv, register_all); }
