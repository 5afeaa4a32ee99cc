// Sub-sample SAD of 16x16 blocks at every position, through both kernel tables and the
// four-8x8 table (and its whole-sample bodies for aligned sources and for four positions), the
// four neighbours of a whole-sample position and of any position, and the plain 16x16 SAD;
// every level's body as a ratio to the reference body.
#include <string>
#include <vector>

#include "bench/video/h264/h264_bench.h"
#include "video/h264/h264_sad.h"

namespace {

// Registers the SAD kernels over one shared layout: a reference with a stride of 64 and a packed
// 16x16 source. Each benchmark builds its table from the given flags and fills both buffers before
// the timed loop, so only kernel calls are repeated. Kernels that return their sum hand it
// straight to DoNotOptimize, while those that give several sums write to a local array that is
// handed over instead. Without that the compiler could drop the work.
constexpr int kStride = 64;

// A kernel that gives the four SADs of a 16x16 block, timed on one filled reference and source.
template <typename Measure>
void register_four_sads(const std::string& name, Measure measure) {
  // The callable is copied into the benchmark, so it must own what it needs; the callers below
  // capture only a step or a slot by value.
  h264_bench_register(name, [measure](benchmark::State& state, uint32_t flags) {
    h264_enc_sad_kernels table;
    h264_sad_init(&table, flags);
    std::vector<uint8_t> reference(kStride * 32), source(16 * 16);
    h264_bench_fill(reference.data(), reference.size(), 1);
    h264_bench_fill(source.data(), source.size(), 2);
    int sads[4];
    for (auto _ : state) {
      measure(table, reference.data() + kStride + 1, source.data(), sads);
      benchmark::DoNotOptimize(sads);
    }
  });
}

void register_all() {
  // The column count picks the kernel table, not the block size: both tables are timed on 16x16
  // blocks.
  for (int columns : {8, 16})
    for (int slot = 0; slot < h264_subpel_positions; ++slot) {
      // The 16-column table is timed only at the slots this check accepts, while the 8-column one
      // runs at every slot.
      if (columns == 16 && !h264_sad_has_subpel16(slot)) continue;
      h264_bench_register("subpel_sad" + std::to_string(columns) + "_16x16/slot" + std::to_string(slot),
                          [columns, slot](benchmark::State& state, uint32_t flags) {
                            h264_enc_sad_kernels table;
                            h264_sad_init(&table, flags);
                            std::vector<uint8_t> reference(kStride * 32), source(16 * 16);
                            h264_bench_fill(reference.data(), reference.size(), 1);
                            h264_bench_fill(source.data(), source.size(), 2);
                            // Chosen before the loop, so neither the test nor the table access is
                            // timed.
                            h264_sad_fn* kernel =
                                columns == 16 ? table.h264enc_sad_table[slot] : table.h264enc_subpel_table[slot];
                            for (auto _ : state)
                              benchmark::DoNotOptimize(
                                  kernel(reference.data() + kStride + 1, kStride, source.data(), 16, 16, 16));
                          });
    }
  for (int slot = 0; slot < h264_subpel_positions; ++slot)
    h264_bench_register("quad8x8_16x16/slot" + std::to_string(slot), [slot](benchmark::State& state, uint32_t flags) {
      h264_enc_sad_kernels table;
      h264_sad_init(&table, flags);
      std::vector<uint8_t> reference(kStride * 32), source(16 * 16);
      h264_bench_fill(reference.data(), reference.size(), 1);
      h264_bench_fill(source.data(), source.size(), 2);
      // The result of the call goes to DoNotOptimize by value, so this form needs no output array.
      for (auto _ : state)
        benchmark::DoNotOptimize(table.quad8x8[slot](reference.data() + kStride + 1, kStride, source.data(), 16));
    });
  h264_bench_register("whole_quad8x8_aligned_16x16", [](benchmark::State& state, uint32_t flags) {
    h264_enc_sad_kernels table;
    h264_sad_init(&table, flags);
    std::vector<uint8_t> reference(kStride * 32);
    // The alignment is stated for the aligned kernel. With a stride of 16 every source row then
    // starts on a 16-byte boundary, while the reference at offset 65 does not.
    alignas(16) uint8_t source[16 * 16];
    h264_bench_fill(reference.data(), reference.size(), 1);
    h264_bench_fill(source, sizeof source, 2);
    for (auto _ : state)
      benchmark::DoNotOptimize(table.whole_quad8x8_aligned(reference.data() + kStride + 1, kStride, source, 16));
  });
  // The four positions of a cross step one whole sample from the centre, as the search takes them.
  h264_bench_register("whole_quads8x8_16x16", [](benchmark::State& state, uint32_t flags) {
    h264_enc_sad_kernels table;
    h264_sad_init(&table, flags);
    std::vector<uint8_t> reference(kStride * 32), source(16 * 16);
    h264_bench_fill(reference.data(), reference.size(), 1);
    h264_bench_fill(source.data(), source.size(), 2);
    // The centre is at offset 65, one row and one column in, so the four positions are 66, 64, 129
    // and 1. The last sample read from the lowest is 129 + 15 * 64 + 15 = 1104, well inside the
    // 2048 bytes.
    const uint8_t* centre = reference.data() + kStride + 1;
    const uint8_t* const positions[4] = {centre + 1, centre - 1, centre + kStride, centre - kStride};
    // One entry per position, written by a single call that measures all four.
    h264_sad_quad sads[4];
    for (auto _ : state) {
      table.whole_quads8x8(positions, kStride, source.data(), 16, sads);
      benchmark::DoNotOptimize(sads);
    }
  });
  // The table counts from 0, so step 1 uses cross[0] and step 2 uses cross[1].
  for (int step = 1; step <= 2; ++step)
    register_four_sads("cross_16x16/step" + std::to_string(step),
                       [step](const h264_enc_sad_kernels& table, const uint8_t* reference, const uint8_t* source,
                              int sads[4]) { table.cross[step - 1](reference, kStride, source, 16, 16, 16, sads); });
  // These kernels take the slot as the centre and give the sums of its four neighbours, so one
  // entry exists per slot.
  for (int slot = 0; slot < h264_subpel_positions; ++slot)
    register_four_sads("around_16x16/slot" + std::to_string(slot),
                       [slot](const h264_enc_sad_kernels& table, const uint8_t* reference, const uint8_t* source,
                              int sads[4]) { table.around[slot](reference, kStride, source, 16, sads); });
  h264_bench_register("sad16x16", [](benchmark::State& state, uint32_t flags) {
    h264_enc_sad_kernels table;
    h264_sad_init(&table, flags);
    // The first block starts at offset 0 and needs no margin: its last sample is 15 * 64 + 15 =
    // 975 of 1024.
    std::vector<uint8_t> a(kStride * 16), b(16 * 16);
    h264_bench_fill(a.data(), a.size(), 3);
    h264_bench_fill(b.data(), b.size(), 4);
    for (auto _ : state) benchmark::DoNotOptimize(table.sad16x16(a.data(), kStride, b.data(), 16));
  });
}

}  // namespace

int main(int argc, char** argv) { return h264_bench_main(argc, argv, register_all); }
