// Intra prediction of every mode: 4x4, 16x16 and chroma (both planes), and the nine Intra_4x4
// SADs of a block; every level's body as a ratio to the reference body.
#include <string>

#include "bench/video/h264/h264_bench.h"
#include "video/h264/h264_intra_pred.h"

namespace {

// Registers one benchmark per prediction mode, plus one that computes the nine 4x4 SADs in a
// single call. Each benchmark builds its kernel table from the flags it is given, fills its sample
// arrays before timing and then repeats one call. All neighbours are marked as available, so every
// mode may be asked for.
constexpr unsigned kAll = h264_intra_top | h264_intra_top_right | h264_intra_top_left | h264_intra_left;

enum class block_kind { luma_4x4, luma_16x16, chroma };

// For chroma both planes get the same neighbours and are written side by side, at out and out + 8
// with stride 16. That call's result is not used, so 0 is returned to give the caller a value.
int predict(const h264_intra_pred_table& table, block_kind kind, const uint8_t* top, const uint8_t* left, uint8_t* out,
            int mode) {
  switch (kind) {
    case block_kind::luma_4x4: return table.intra_4x4(top, left, kAll, out, mode);
    case block_kind::luma_16x16: return table.intra_16x16(top, left, kAll, out, 16, mode);
    default: h264_intra_chroma(&table, mode, top, left, top, left, kAll, out, out + 8, 16); return 0;
  }
}

void register_modes(const std::string& name, block_kind kind, int modes) {
  for (int mode = 0; mode < modes; ++mode)
    h264_bench_register(name + "/mode" + std::to_string(mode), [kind, mode](benchmark::State& state, uint32_t flags) {
      h264_intra_pred_table table;
      h264_intra_pred_init(&table, h264_side::decoder, flags);
      // One corner sample and 16 above it: passing top + 1 leaves the corner at index -1.
      uint8_t top[17], left[16], out[16 * 16];
      h264_bench_fill(top, sizeof top, 12 + mode);
      h264_bench_fill(left, sizeof left, 30 + mode);
      for (auto _ : state) {
        benchmark::DoNotOptimize(predict(table, kind, top + 1, left, out, mode));
        benchmark::ClobberMemory();
      }
    });
}

void register_sads() {
  h264_bench_register("intra_4x4_sads", [](benchmark::State& state, uint32_t flags) {
    h264_intra_pred_table table;
    h264_intra_pred_init(&table, h264_side::encoder, flags);
    // One corner, four samples above and four above right; the source holds four rows at stride
    // 16.
    uint8_t top[9], left[4], source[4 * 16];
    h264_bench_fill(top, sizeof top, 12);
    h264_bench_fill(left, sizeof left, 30);
    h264_bench_fill(source, sizeof source, 50);
    int sads[9];
    uint8_t predictions[9][16];
    for (auto _ : state) {
      table.intra_4x4_sads(top + 1, left, kAll, source, 16, sads, predictions);
      benchmark::DoNotOptimize(sads);
      benchmark::DoNotOptimize(predictions);
      benchmark::ClobberMemory();
    }
  });
}

void register_all() {
  register_sads();
  register_modes("intra_4x4", block_kind::luma_4x4, 9);
  register_modes("intra_16x16", block_kind::luma_16x16, 4);
  register_modes("intra_chroma", block_kind::chroma, 4);
}

}  // namespace

int main(int argc, char** argv) { return h264_bench_main(argc, argv, register_all); }
