// The residual path on a macroblock's 16 blocks: forward transform and quantisation, inverse
// transform, Hadamard, dequantisation, residual differences and reconstruction; every level's
// body as a ratio to the reference body.
#include <cstring>
#include <vector>

#include "bench/video/h264/h264_bench.h"
#include "media/base/h264_enc_tables.h"
#include "video/h264/h264_transform.h"

namespace {

// Registers one benchmark per residual kernel, each run through with_table, which builds the
// kernel table from the flags and passes it on. Inputs are filled before the timed loop, and
// results are kept alive by DoNotOptimize or ClobberMemory. Kernels with the same signature share
// one registration loop that picks the table entry through a pointer to member. The arrays are
// sized for the 16 blocks of 4x4 samples in a luma macroblock, or for the four blocks of an 8x8
// chroma plane.
constexpr int kBlocks = 16;

// Residuals of a smooth picture (what the encoder sees), so quantisation keeps some levels.
void fill_residuals(int16_t* blocks) {
  uint8_t noise[kBlocks * 16];
  h264_bench_fill(noise, sizeof noise, 7);
  // The low six bits, moved down by 32, give values from -32 to 31: a noise byte of 200 becomes 8
  // and then -24.
  for (int i = 0; i < kBlocks * 16; ++i) blocks[i] = static_cast<int16_t>((noise[i] & 63) - 32);
}

// The table lives on this function's stack, so `run` must finish its timing before it returns and
// may not keep the reference.
template <typename Run>
void with_table(benchmark::State& state, uint32_t flags, Run run) {
  h264_enc_transform_table table;
  h264_transform_init(&table, flags);
  run(state, table);
}

void register_all() {
  h264_bench_register("fwd_transform_quant_16_blocks", [](benchmark::State& state, uint32_t flags) {
    with_table(state, flags, [](benchmark::State& s, const h264_enc_transform_table& table) {
      int16_t input[kBlocks * 16], blocks[kBlocks * 16];
      fill_residuals(input);
      // For a quantiser of 28 the table row is 28 % 6 = 4 and the shift is 28 / 6 + 15 = 19.
      const int qp = 28, shift = qp / 6 + 15;
      for (auto _ : s) {
        // The transform works in place, so the input is restored before each pass; otherwise it
        // would run on its own output. The copy is part of the measured time.
        std::memcpy(blocks, input, sizeof blocks);
        // The rounding term is a third of a quantiser step: (1 << 19) / 3 = 174762.
        benchmark::DoNotOptimize(table.fwd_transform_quant(blocks, h264_enc_default_table.quant[qp % 6], nullptr,
                                                           (1u << shift) / 3, shift, kBlocks, h264_pack::yes));
      }
    });
  });
  // A name and a pointer to member let one loop register kernels that differ only in their table
  // entry.
  struct block_kernel {
    const char* name;
    h264_block_transform_fn* h264_transform_common::*slot;
  };
  for (const block_kernel& k : {block_kernel{"itrans_4x4_16_blocks", &h264_transform_common::itrans_4x4},
                                {"itrans_dc_16_blocks", &h264_transform_common::itrans_dc},
                                {"hadamard_4x4_1_block", &h264_transform_common::hadamard_4x4}})
    h264_bench_register(k.name, [k](benchmark::State& state, uint32_t flags) {
      with_table(state, flags, [k](benchmark::State& s, const h264_enc_transform_table& table) {
        int16_t blocks[kBlocks * 16];
        fill_residuals(blocks);
        // The Hadamard transform is timed on a single block, as its name says; the others take all
        // 16.
        const int count = k.slot == &h264_transform_common::hadamard_4x4 ? 1 : kBlocks;
        for (auto _ : s) {
          (table.common.*k.slot)(blocks, count);
          benchmark::ClobberMemory();
        }
      });
    });
  h264_bench_register("dequant_16_blocks", [](benchmark::State& state, uint32_t flags) {
    with_table(state, flags, [](benchmark::State& s, const h264_enc_transform_table& table) {
      int16_t levels[kBlocks * 16], out[kBlocks * 16];
      fill_residuals(levels);
      int16_t scale[16];
      // The scales are narrowed to 16 bits before timing, because the kernel takes them in that
      // width.
      for (int i = 0; i < 16; ++i) scale[i] = static_cast<int16_t>(h264_enc_default_table.dequant[4][i]);
      for (auto _ : s) {
        // Levels and output are separate arrays, so the input needs no refill between passes.
        table.dequant(levels, out, scale, 4, kBlocks);
        benchmark::ClobberMemory();
      }
    });
  });
  h264_bench_register("residual_diff_16x16", [](benchmark::State& state, uint32_t flags) {
    with_table(state, flags, [](benchmark::State& s, const h264_enc_transform_table& table) {
      uint8_t source[16 * 16], prediction[16 * 16];
      h264_bench_fill(source, sizeof source, 8);
      h264_bench_fill(prediction, sizeof prediction, 9);
      int16_t out[kBlocks * 16];
      uint32_t bits;
      for (auto _ : s) benchmark::DoNotOptimize(table.residual_diff_16x16(source, 16, prediction, 16, out, 300, &bits));
    });
  });
  // The fused residual kernels on noisy content: every block keeps levels.
  h264_bench_register("chroma_residual_quant", [](benchmark::State& state, uint32_t flags) {
    with_table(state, flags, [](benchmark::State& s, const h264_enc_transform_table& table) {
      uint8_t cb[8 * 8], cr[8 * 8], cb_prediction[8 * 8], cr_prediction[8 * 8];
      h264_bench_fill(cb, sizeof cb, 11);
      h264_bench_fill(cr, sizeof cr, 12);
      h264_bench_fill(cb_prediction, sizeof cb_prediction, 13);
      h264_bench_fill(cr_prediction, sizeof cr_prediction, 14);
      // Both planes go through one call, so sources, predictions and outputs are all indexed by
      // plane first, Cb and then Cr.
      const uint8_t* const sources[2] = {cb, cr};
      const uint8_t* const predictions[2] = {cb_prediction, cr_prediction};
      const int qp = 28, shift = qp / 6 + 15;
      const uint16_t* mf = h264_enc_default_table.quant[qp % 6];
      // The DC values use mf[0], a doubled rounding term and one more bit of shift (349525 and 20,
      // against 174762 and 19), because the extra 2x2 transform of the chroma DCs adds a factor of
      // two.
      const h264_chroma_quant quant{mf, (1u << shift) / 3, shift, mf[0], (2u << shift) / 3, shift + 1, 2063, 0};
      // Two planes of four 4x4 blocks: one DC per block, and 16 levels per block in each of the
      // two layouts.
      alignas(16) int16_t dc[2][4], scan[2][4][16], raster[2][4][16];
      uint8_t totals[2][4];
      const h264_chroma_levels levels{dc, scan, raster, totals};
      for (auto _ : s) {
        benchmark::DoNotOptimize(table.chroma_residual_quant(sources, 8, predictions, 8, &quant, &levels));
        benchmark::ClobberMemory();
      }
    });
  });
  h264_bench_register("luma_residual_quant", [](benchmark::State& state, uint32_t flags) {
    with_table(state, flags, [](benchmark::State& s, const h264_enc_transform_table& table) {
      uint8_t source[16 * 16], prediction[16 * 16];
      h264_bench_fill(source, sizeof source, 8);
      h264_bench_fill(prediction, sizeof prediction, 9);
      const int qp = 28, shift = qp / 6 + 15;
      // The rounding term here is a sixth of a step, (1 << 19) / 6 = 87381, half of what the
      // forward transform benchmark uses, so more small values fall to zero.
      const h264_luma_quant quant{h264_enc_default_table.quant[qp % 6], (1u << shift) / 6, shift, 5};
      alignas(16) int16_t scan[16][16], raster[16][16];
      uint8_t totals[16];
      const h264_luma_levels levels{scan, raster, totals};
      for (auto _ : s) {
        benchmark::DoNotOptimize(table.luma_residual_quant(source, 16, prediction, 16, &quant, &levels));
        benchmark::ClobberMemory();
      }
    });
  });
  // The reconstruction of quantised levels: every block coded, the chroma plane with its DCs.
  struct reconstruct_kernel {
    const char* name;
    h264_reconstruct_fn* h264_enc_transform_table::*slot;
    // The number of 4x4 blocks also decides the stride, the coded mask and whether DCs are passed.
    int blocks;
  };
  for (const reconstruct_kernel& k : {reconstruct_kernel{"reconstruct_8x8", &h264_enc_transform_table::reconstruct_8x8, 4},
                                      {"reconstruct_16x16", &h264_enc_transform_table::reconstruct_16x16, 16}})
    h264_bench_register(k.name, [k](benchmark::State& state, uint32_t flags) {
      with_table(state, flags, [k](benchmark::State& s, const h264_enc_transform_table& table) {
        alignas(16) int16_t levels[kBlocks][16];
        fill_residuals(levels[0]);
        for (int16_t& level : levels[0]) level = static_cast<int16_t>(level / 8);
        int16_t scale[16];
        for (int i = 0; i < 16; ++i) scale[i] = static_cast<int16_t>(h264_enc_default_table.dequant[4][i]);
        // Passed only for the 8x8 kernel, one value per block; the 16x16 kernel gets a null
        // pointer.
        const int16_t dc[4] = {40, -72, 8, 0};
        uint8_t prediction[16 * 16], out[16 * 16];
        h264_bench_fill(prediction, sizeof prediction, 10);
        // Four blocks form an 8x8 plane and sixteen a 16x16 one, so the buffers are packed at 8 or
        // 16 bytes a row.
        const int stride = k.blocks == 4 ? 8 : 16;
        // The mask has one bit per block, all set: (1 << 4) - 1 = 15 for the 8x8 kernel and 65535
        // for the 16x16 one.
        for (auto _ : s) {
          (table.*k.slot)(levels, (1u << k.blocks) - 1, k.blocks == 4 ? dc : nullptr, scale, 4, prediction, stride,
                          out, stride);
          benchmark::ClobberMemory();
        }
      });
    });
  h264_bench_register("add_residual_16x16", [](benchmark::State& state, uint32_t flags) {
    with_table(state, flags, [](benchmark::State& s, const h264_enc_transform_table& table) {
      uint8_t prediction[16 * 16], out[16 * 16];
      h264_bench_fill(prediction, sizeof prediction, 10);
      int16_t residual[kBlocks * 16];
      fill_residuals(residual);
      for (auto _ : s) {
        // The sum goes to a separate buffer, so prediction and residual stay the same for every
        // pass.
        table.common.add_residual_16x16(prediction, 16, residual, out, 16);
        benchmark::ClobberMemory();
      }
    });
  });
}

}  // namespace

int main(int argc, char** argv) { return h264_bench_main(argc, argv, register_all); }
