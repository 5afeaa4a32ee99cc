// Luma interpolation of square blocks at every quarter position and chroma blocks; every
// level's body as a ratio to the reference body.
#include <string>
#include <vector>

#include "bench/video/h264/h264_bench.h"
#include "video/h264/h264_mc.h"

namespace {

// Times each interpolation kernel on a filled reference, with one benchmark per block size and,
// for luma, per slot. The flags given to a benchmark choose the bodies in its table, and the
// kernel is called over the same samples on each pass.
constexpr int kStride = 64;

void register_all() {
  for (int size : {16, 8, 4})
    for (int slot = 0; slot < h264_qpel_positions; ++slot)
      h264_bench_register("qpel" + std::to_string(size) + "x" + std::to_string(size) + "/slot" + std::to_string(slot),
                          [size, slot](benchmark::State& state, uint32_t flags) {
                            h264_mc_table table;
                            h264_mc_init(&table, flags);
                            std::vector<uint8_t> reference(kStride * 32), out(16 * 16);
                            h264_bench_fill(reference.data(), reference.size(), 5);
                            // The kernel is looked up before the loop, so the table access is not
                            // part of the time.
                            h264_interp_block* kernel = table.qpel.kernel[h264_mc_width_class(size)][slot];
                            for (auto _ : state) {
                              // The block starts four rows and four columns in, because the
                              // six-tap luma filter reads two samples before it and three after.
                              // The slot splits into two quarter-sample fractions: slot 6 gives 2
                              // and 1.
                              kernel(reference.data() + 4 * kStride + 4, kStride, slot % 4, slot / 4, out.data(), 16,
                                     size, size);
                              benchmark::ClobberMemory();
                            }
                          });
  for (int size : {8, 4, 2})
    h264_bench_register("chroma" + std::to_string(size) + "x" + std::to_string(size) + "/fraction_3_5",
                        [size](benchmark::State& state, uint32_t flags) {
                          h264_mc_table table;
                          h264_mc_init(&table, flags);
                          std::vector<uint8_t> reference(kStride * 16), out(8 * 8);
                          h264_bench_fill(reference.data(), reference.size(), 6);
                          for (auto _ : state) {
                            // Fractions 3 and 5 are in eighths and both non-zero, so all four
                            // neighbours count, with weights 15, 9, 25 and 15 out of 64.
                            table.chroma[h264_chroma_width_class(size)](reference.data(), kStride, 3, 5, out.data(), 8,
                                                                        size);
                            benchmark::ClobberMemory();
                          }
                        });
}

}  // namespace

int main(int argc, char** argv) { return h264_bench_main(argc, argv, register_all); }
