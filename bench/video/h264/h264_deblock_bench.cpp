// The loop filter of one macroblock through the edge queue: its luma edges (four vertical,
// then four horizontal) and its chroma edges, with normal and strong macroblock edges; every
// level's kernels as a ratio to the reference kernels.
#include <vector>

#include "bench/video/h264/h264_bench.h"
#include "video/h264/h264_deblock.h"

namespace {

constexpr int kLumaStride = 48, kChromaStride = 24;

// A smooth picture with blocky steps, so that most lines pass the filter conditions.
void fill_blocky(std::vector<uint8_t>& plane, int stride, int block) {
  uint8_t noise[4096];
  h264_bench_fill(noise, sizeof noise, 11);
  for (size_t i = 0; i < plane.size(); ++i) {
    const int x = static_cast<int>(i % stride), y = static_cast<int>(i / stride);
    plane[i] = static_cast<uint8_t>(120 + ((x / block + y / block) % 2) * 6 + (noise[i % sizeof noise] & 3));
  }
}

void run_macroblock(benchmark::State& state, uint32_t flags, uint32_t edge_bs, bool chroma) {
  h264_deblock deblock;
  h264_deblock_instance_init(&deblock, h264_side::decoder, flags);
  h264_deblock_set_strides(&deblock, kLumaStride, kChromaStride);
  std::vector<uint8_t> luma(kLumaStride * 40), cb(kChromaStride * 20), cr(kChromaStride * 20);
  fill_blocky(luma, kLumaStride, 4);
  fill_blocky(cb, kChromaStride, 4);
  fill_blocky(cr, kChromaStride, 4);
  uint8_t* mb = luma.data() + 16 * kLumaStride + 16;
  uint8_t* cb_mb = cb.data() + 8 * kChromaStride + 8;
  uint8_t* cr_mb = cr.data() + 8 * kChromaStride + 8;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k)
      h264_deblock_queue_luma(&deblock, mb + 4 * k, k == 0 ? edge_bs : 0x02020202, 32, h264_edge::vertical);
    for (int k = 0; k < 4; ++k)
      h264_deblock_queue_luma(&deblock, mb + 4 * k * kLumaStride, k == 0 ? edge_bs : 0x02020202, 32,
                              h264_edge::horizontal);
    if (chroma) {
      for (int k = 0; k < 2; ++k)
        h264_deblock_queue_chroma(&deblock, cb_mb + 4 * k, cr_mb + 4 * k, k == 0 ? edge_bs : 0x02020202, 32,
                                  h264_edge::vertical);
      for (int k = 0; k < 2; ++k)
        h264_deblock_queue_chroma(&deblock, cb_mb + 4 * k * kChromaStride, cr_mb + 4 * k * kChromaStride,
                                  k == 0 ? edge_bs : 0x02020202, 32, h264_edge::horizontal);
    }
    h264_deblock_flush(&deblock);
    benchmark::ClobberMemory();
  }
}

void register_all() {
  h264_bench_register("luma_edges_inter_mb", [](benchmark::State& s, uint32_t f) { run_macroblock(s, f, 0x02020202, false); });
  h264_bench_register("luma_edges_intra_mb", [](benchmark::State& s, uint32_t f) { run_macroblock(s, f, 0x04040404, false); });
  h264_bench_register("all_edges_intra_mb", [](benchmark::State& s, uint32_t f) { run_macroblock(s, f, 0x04040404, true); });
}

}  // namespace

int main(int argc, char** argv) { return h264_bench_main(argc, argv, register_all); }
