// The H.263 macroblock arithmetic: the inverse DCT against the IEEE 1180-1990 accuracy figures
// with a double-precision reference transform, the forward DCT against the exact DCT, and
// quantisation, interpolation and vector prediction against the ITU-T H.263 formulas.
#include "video/codec/h263_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/cpu.h"

namespace {

using block_i = std::array<int16_t, 64>;
using block_d = std::array<double, 64>;

double dct_basis(int k, int n) {
  const double c = k == 0 ? std::sqrt(0.125) : 0.5;
  return c * std::cos((2 * n + 1) * k * M_PI / 16.0);
}

// Orthonormal 2-D DCT (forward when inverse is false), double precision.
block_d dct_double(const block_d& in, bool inverse) {
  block_d out{};
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          sum += inverse ? in[y * 8 + x] * dct_basis(y, u) * dct_basis(x, v)
                         : in[y * 8 + x] * dct_basis(u, y) * dct_basis(v, x);
      out[u * 8 + v] = sum;
    }
  return out;
}

// The random source the IEEE 1180 procedure prescribes.
struct ieee_random {
  long state = 1;
  int next(int low, int high) {
    state = (state * 1103515245 + 12345) & 0xFFFFFFFFL;
    const long i = state & 0x7FFFFFFEL;
    const double x = static_cast<double>(i) / 2147483647.0 * (low + high + 1);
    return static_cast<int>(x) - low;
  }
};

struct ieee1180_case {
  int low;
  int high;
  int sign;
};

class H263IdctAccuracy : public ::testing::TestWithParam<ieee1180_case> {};

// The plain inverse DCT and the SSE2 body (where the machine has SSE2) each meet the figures.
TEST_P(H263IdctAccuracy, MeetsIeee1180Figures) {
  for (uint32_t flags : {0u, platform_cpu_flags() & platform_cpu_sse2}) {
  SCOPED_TRACE(flags ? "sse2" : "plain");
  h263_core_table table{};
  h263_core_init(&table, flags);
  const ieee1180_case c = GetParam();
  ieee_random random;
  constexpr int blocks = 10000;
  std::array<double, 64> error_sum{}, square_sum{};
  int peak = 0;
  for (int n = 0; n < blocks; ++n) {
    block_d samples;
    for (double& s : samples) s = c.sign * random.next(c.low, c.high);
    block_d coefficients = dct_double(samples, false);
    block_i input;
    block_d rounded;
    for (int i = 0; i < 64; ++i) {
      const double v = std::clamp(std::nearbyint(coefficients[i]), -2048.0, 2047.0);
      rounded[i] = v;
      input[i] = static_cast<int16_t>(v);
    }
    const block_d expected = dct_double(rounded, true);
    table.idct(input.data(), 1);
    for (int i = 0; i < 64; ++i) {
      const int reference = static_cast<int>(std::clamp(std::nearbyint(expected[i]), -256.0, 255.0));
      const int error = input[i] - reference;
      peak = std::max(peak, std::abs(error));
      error_sum[i] += error;
      square_sum[i] += error * error;
    }
  }
  EXPECT_LE(peak, 1);
  double overall_mean = 0, overall_square = 0;
  for (int i = 0; i < 64; ++i) {
    EXPECT_LE(square_sum[i] / blocks, 0.06) << "position " << i;
    EXPECT_LE(std::abs(error_sum[i]) / blocks, 0.015) << "position " << i;
    overall_mean += error_sum[i];
    overall_square += square_sum[i];
  }
  EXPECT_LE(overall_square / (64.0 * blocks), 0.02);
  EXPECT_LE(std::abs(overall_mean) / (64.0 * blocks), 0.0015);
  block_i zero{};
  table.idct(zero.data(), 1);
  EXPECT_EQ(zero, block_i{});
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, H263IdctAccuracy,
                         ::testing::Values(ieee1180_case{256, 255, 1}, ieee1180_case{5, 5, 1},
                                           ieee1180_case{300, 300, 1}, ieee1180_case{256, 255, -1},
                                           ieee1180_case{5, 5, -1}, ieee1180_case{300, 300, -1}));

TEST(H263Idct, ZeroGivesZeroAndInputIsLimited) {
  block_i zero{};
  h263_idct_ref(zero.data(), 1);
  for (int16_t v : zero) EXPECT_EQ(v, 0);
  // 4079 (level 127 at QP 16) enters the transform as 2047: a DC-only block of 2047 gives
  // (2047 * 8 + 32) >> 6 = 256, limited to 255, exactly as 2047 itself does.
  block_i big{}, limited{};
  big[0] = 4079;
  limited[0] = 2047;
  h263_idct_ref(big.data(), 1);
  h263_idct_ref(limited.data(), 1);
  EXPECT_EQ(big, limited);
  block_i ac{}, ac_limited{};
  ac[9] = 4079;
  ac_limited[9] = 2047;
  h263_idct_ref(ac.data(), 1);
  h263_idct_ref(ac_limited.data(), 1);
  EXPECT_EQ(ac, ac_limited);
}

TEST(H263Fdct, FlatBlockGivesOnlyDc) {
  for (int p : {-255, -1, 0, 1, 7, 128, 255}) {
    block_i b;
    b.fill(static_cast<int16_t>(p));
    h263_fdct_ref(b.data(), 1);
    EXPECT_EQ(b[0], 8 * p);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(b[i], 0) << "p " << p << " position " << i;
  }
}

TEST(H263Fdct, CloseToExactDctAndRoundTrips) {
  // The integer transform is scaled like the orthonormal DCT (DC = 8 x mean): within 1 of the
  // exact value, and the inverse brings the samples back within 2 (one rounding each way).
  std::mt19937 random(1180);
  std::uniform_int_distribution<int> sample(-256, 255);
  for (int n = 0; n < 2000; ++n) {
    block_i b;
    block_d exact_in;
    for (int i = 0; i < 64; ++i) exact_in[i] = b[i] = static_cast<int16_t>(sample(random));
    const block_i original = b;
    const block_d exact = dct_double(exact_in, false);
    h263_fdct_ref(b.data(), 1);
    for (int i = 0; i < 64; ++i) ASSERT_LE(std::abs(b[i] - exact[i]), 1.0) << "block " << n << " position " << i;
    h263_idct_ref(b.data(), 1);
    for (int i = 0; i < 64; ++i) ASSERT_LE(std::abs(b[i] - original[i]), 2) << "block " << n;
  }
}

TEST(H263Quantise, InterAndIntraCases) {
  // A lone level of 1: uncoded at QP 1, coded at QP 2.
  {
    block_i one{};
    one[5] = 3;  // QP 1, offset 0: (3 * 32767) >> 16 = 1
    EXPECT_EQ(h263_quantise_blocks(one.data(), 1, h263_level_limit, 0, 1), 0u);
    block_i two{};
    two[5] = 5;  // QP 2, inter offset -1: (4 * 16384) >> 16 = 1
    EXPECT_EQ(h263_quantise_blocks(two.data(), 2, h263_level_limit, -1, 1), 1u);
    EXPECT_EQ(two[5], 1);
  }
  // Inter at QP 8: 15 -> 0, 30 -> 1; a negative coefficient keeps its sign in bit 15.
  block_i inter{};
  inter[0] = 15;
  inter[1] = 30;
  inter[2] = -30;
  EXPECT_EQ(h263_quantise_blocks(inter.data(), 8, h263_level_limit, -4, 1), 1u);
  EXPECT_EQ(inter[0], 0);
  EXPECT_EQ(inter[1], 1);
  EXPECT_EQ(static_cast<uint16_t>(inter[2]), 0x8001);
  // Compaction: blocks 0 and 2 of three coded; pattern 101, block 2 moved to slot 1.
  std::array<int16_t, 192> three{};
  three[0] = 100;
  three[128 + 7] = -100;
  EXPECT_EQ(h263_quantise_blocks(three.data(), 4, h263_level_limit, 0, 3), 0b101u);
  EXPECT_EQ(three[64 + 7], static_cast<int16_t>(0x8000 | (100 * 8192 >> 16)));
  // The level limit.
  block_i big{};
  big[0] = 32000;
  h263_quantise_blocks(big.data(), 2, h263_level_limit, 0, 1);
  EXPECT_EQ(big[0], 127);
}

TEST(H263Quantise, IntraDcLevel) {
  for (int dc : {-100, 0, 3}) EXPECT_EQ(h263_intradc_level(dc), 1);
  EXPECT_EQ(h263_intradc_level(4), 1);
  EXPECT_EQ(h263_intradc_level(12), 2);
  EXPECT_EQ(h263_intradc_level(2035), 254);
  EXPECT_EQ(h263_intradc_level(2036), 254);
  EXPECT_EQ(h263_intradc_level(4000), 254);
  EXPECT_EQ(h263_intradc_level(2027), 253);
}

TEST(H263Dequantise, MatchesClause621) {
  // |REC| = QP (2|L| + 1) for odd QP, QP (2|L| + 1) - 1 for even QP.
  for (int qp = 1; qp <= 31; ++qp)
    for (int level = 0; level <= 127; ++level)
      for (int sign : {0, 1}) {
        block_i b{};
        b[3] = static_cast<int16_t>(level | (sign && level ? 0x8000 : 0));
        h263_dequantise_levels(b.data(), qp, 1);
        int expected = level == 0 ? 0 : qp * (2 * level + 1) - (qp % 2 == 0 ? 1 : 0);
        if (sign) expected = -expected;
        ASSERT_EQ(b[3], expected) << "qp " << qp << " level " << level;
      }
  block_i b{};
  b[0] = 3;
  h263_dequantise_levels(b.data(), 8, 1);
  EXPECT_EQ(b[0], 55);
  b[0] = 3;
  h263_dequantise_levels(b.data(), 7, 1);
  EXPECT_EQ(b[0], 49);
}

int mc_one(int kind, int r, int p1, int p2, int p3, int p4) {
  // A 16-wide area of stride 17 holding the four samples at its origin.
  std::array<uint8_t, 17 * 17> area{};
  area[0] = static_cast<uint8_t>(p1);
  area[1] = static_cast<uint8_t>(p2);
  area[17] = static_cast<uint8_t>(p3);
  area[18] = static_cast<uint8_t>(p4);
  std::array<uint8_t, 256> out{};
  h263_mc_ref<16, 16>(area.data(), 17, out.data(), 16, r, kind);
  return out[0];
}

TEST(H263Mc, HalfPelRoundingTypes) {
  EXPECT_EQ(mc_one(h263_mc_horizontal, 1, 0, 1, 0, 0), 0);
  EXPECT_EQ(mc_one(h263_mc_horizontal, 1, 2, 3, 0, 0), 2);
  EXPECT_EQ(mc_one(h263_mc_horizontal, 0, 0, 1, 0, 0), 1);
  EXPECT_EQ(mc_one(h263_mc_horizontal, 0, 2, 3, 0, 0), 3);
  for (int r : {0, 1}) EXPECT_EQ(mc_one(h263_mc_diagonal, r, 0, 1, 1, 1), 1);
  EXPECT_EQ(mc_one(h263_mc_diagonal, 0, 1, 1, 2, 2), 2);
  EXPECT_EQ(mc_one(h263_mc_diagonal, 1, 1, 1, 2, 2), 1);
  // Every horizontal and vertical pair with both rounding types: (p1 + p2 + 1 - r) / 2.
  for (int r : {0, 1})
    for (int p1 = 0; p1 < 256; ++p1) {
      for (int p2 = 0; p2 < 256; ++p2) {
        ASSERT_EQ(mc_one(h263_mc_horizontal, r, p1, p2, 0, 0), (p1 + p2 + 1 - r) / 2) << p1 << " " << p2;
        ASSERT_EQ(mc_one(h263_mc_vertical, r, p1, 0, p2, 0), (p1 + p2 + 1 - r) / 2) << p1 << " " << p2;
      }
    }
}

TEST(H263Mc, KernelIndices) {
  int dx = 0, dy = 0;
  EXPECT_EQ(h263_luma_mc_kind(1, 0), h263_mc_horizontal);
  EXPECT_EQ(h263_chroma_mc_kind(1, 0, &dx, &dy), h263_mc_horizontal);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(h263_chroma_mc_kind(4, 4, &dx, &dy), h263_mc_copy);
  EXPECT_EQ(dx, 1);
  EXPECT_EQ(dy, 1);
  EXPECT_EQ(h263_luma_mc_kind(-3, -2), h263_mc_horizontal);
  EXPECT_EQ(h263_chroma_mc_kind(-3, -2, &dx, &dy), h263_mc_diagonal);
  EXPECT_EQ(dx, -1);  // -1.5 half-pels of chroma: integer -1, half position left of it
  EXPECT_EQ(dy, -1);
}

TEST(H263CoreTable, EverySlotAgreesWithReference) {
  for (uint32_t flags : {0u, platform_cpu_flags()}) {
    h263_core_table table{};
    h263_core_init(&table, flags);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> coefficient(-3000, 3000), byte(0, 255);
    for (int n = 0; n < 200; ++n) {
      block_i a, b;
      for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<int16_t>(coefficient(random) >> (n % 4 * 3));
      table.idct(a.data(), 1);
      h263_idct_ref(b.data(), 1);
      ASSERT_EQ(a, b);
      table.fdct(a.data(), 1);
      h263_fdct_ref(b.data(), 1);
      ASSERT_EQ(a, b);
    }
  }
}

// The SSE2 transforms against the references, byte for byte: a million random blocks each
// (coefficients over the whole 16-bit range and within the transform's input limits, samples
// and differences of pictures and the whole 16-bit range), and the inverse transform on the
// forward transform's output of random pictures, dequantised as a decoder sees it.
TEST(H263CoreTable, Sse2TransformsMatchReference) {
  if (!(platform_cpu_flags() & platform_cpu_sse2)) GTEST_SKIP() << "no SSE2 on this machine";
  h263_core_table sse2{};
  h263_core_init(&sse2, platform_cpu_sse2);
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> any(-32768, 32767), coefficient(-2048, 2047), difference(-255, 255),
      byte(0, 255), small(-40, 40);
  constexpr int batch = 16;
  for (int round = 0; round < 1000000 / batch; ++round) {
    std::array<int16_t, 64 * batch> a, b;
    auto& range = round % 4 == 0 ? any : round % 4 == 1 ? coefficient : round % 4 == 2 ? difference : small;
    for (int16_t& v : a) v = static_cast<int16_t>(range(random));
    b = a;
    sse2.idct(a.data(), batch);
    h263_idct_ref(b.data(), batch);
    ASSERT_EQ(a, b) << "idct seed " << seed << " round " << round;
    auto& samples = round % 3 == 0 ? any : round % 3 == 1 ? difference : byte;
    for (int16_t& v : a) v = static_cast<int16_t>(samples(random));
    b = a;
    sse2.fdct(a.data(), batch);
    h263_fdct_ref(b.data(), batch);
    ASSERT_EQ(a, b) << "fdct seed " << seed << " round " << round;
  }
  // Forward transform of random 8x8 pictures (smooth and noisy), quantised and dequantised at
  // QP 1..31, then the inverse.
  for (int n = 0; n < 20000; ++n) {
    block_i picture, plain;
    const int base = byte(random);
    for (int i = 0; i < 64; ++i)
      picture[i] = static_cast<int16_t>(n % 2 ? byte(random) : std::clamp(base + small(random) / 4 + i / 8, 0, 255));
    sse2.fdct(picture.data(), 1);
    const int qp = 1 + n % 31;
    h263_quantise_blocks(picture.data(), qp, 127, 0, 1);
    h263_dequantise_levels(picture.data(), qp, 1);
    plain = picture;
    sse2.idct(picture.data(), 1);
    h263_idct_ref(plain.data(), 1);
    ASSERT_EQ(picture, plain) << "seed " << seed << " picture " << n;
  }
}

// The SSE2 half-pel kernels against the references: random areas, and areas of only 0 and 255
// (the extremes of the rounding correction), with guard bytes around every output row.
TEST(H263CoreTable, Sse2HalfPelKernelsMatchReference) {
  if (!(platform_cpu_flags() & platform_cpu_sse2)) GTEST_SKIP() << "no SSE2 on this machine";
  h263_core_table plain{}, sse2{};
  h263_core_init(&plain, 0);
  h263_core_init(&sse2, platform_cpu_sse2);
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255), bit(0, 1);
  constexpr int stride = 20, out_stride = 24;
  for (int n = 0; n < 4000; ++n) {
    std::array<uint8_t, 17 * stride + 4> area;
    for (uint8_t& v : area) v = static_cast<uint8_t>(n % 2 ? byte(random) : 255 * bit(random));
    const int phase = n % 4;
    for (int r : {0, 1})
      for (int kind = 0; kind < 4; ++kind)
        for (int width : {16, 8}) {
          std::array<uint8_t, 16 * out_stride> x, y;
          x.fill(0xA5);
          y.fill(0xA5);
          h263_mc_fn* const fast = width == 16 ? sse2.mc16[kind] : sse2.mc8[kind];
          h263_mc_fn* const reference = width == 16 ? plain.mc16[kind] : plain.mc8[kind];
          fast(area.data() + phase, stride, x.data() + 4, out_stride, r);
          reference(area.data() + phase, stride, y.data() + 4, out_stride, r);
          ASSERT_EQ(x, y) << "seed " << seed << " block " << n << " r " << r << " kind " << kind << " width " << width;
        }
  }
}

TEST(H263MvPrediction, CandidateRulesAndMedian) {
  const h263_mv_candidate left{{4, -2}, 0}, above{{6, 8}, 0}, above_right{{-2, 2}, 0};
  EXPECT_EQ(h263_mv_predict(left, above, above_right).x, 4);
  EXPECT_EQ(h263_mv_predict(left, above, above_right).y, 2);
  // Left intra, above in another group, above-right outside on the right: median(0, 0, 0).
  const h263_mv zero_case = h263_mv_predict({{4, 4}, h263_mv_flag_intra}, {{6, 6}, h263_mv_flag_other_group},
                                            {{8, 8}, h263_mv_flag_right_border});
  EXPECT_EQ(zero_case.x, 0);
  EXPECT_EQ(zero_case.y, 0);
  // First row of a group: above and above-right take the left vector.
  const h263_mv top = h263_mv_predict(left, {{9, 9}, h263_mv_flag_outside}, {{9, 9}, h263_mv_flag_outside});
  EXPECT_EQ(top.x, 4);
  EXPECT_EQ(top.y, -2);
  // Outside on the right only: MV3 = 0.
  const h263_mv right = h263_mv_predict(left, above, {{9, 9}, h263_mv_flag_right_border});
  EXPECT_EQ(right.x, 4);
  EXPECT_EQ(right.y, 0);
}

TEST(H263MvPrediction, DifferenceRoundTripsInSixBitForm) {
  for (int px = -32; px <= 31; ++px)
    for (int mx = -32; mx <= 31; ++mx) {
      const h263_mv mvd = h263_mvd_from_prediction({mx, -mx - 1}, {px, px});
      ASSERT_GE(mvd.x, 0);
      ASSERT_LE(mvd.x, 63);
      const h263_mv back = h263_mv_add_prediction(mvd, {px, px});
      ASSERT_EQ(back.x, mx);
      ASSERT_EQ(back.y, -mx - 1);
    }
  // The decoded sum wraps by 64 into -32..31 (H.263 without Annex D).
  EXPECT_EQ(h263_mv_add_prediction({30, 0}, {10, 0}).x, -24);
  EXPECT_EQ(h263_mv_add_prediction({33, 0}, {-20, 0}).x, 13);  // -31 - 20 = -51 -> 13
}

}  // namespace

namespace {

TEST(H263Fetch, PositionsAreLimitedToThePaddedReference) {
  // QCIF padded: 208 x 176. The first macroblock sits at (16, 16).
  const h263_fetch left = h263_fetch_position(208, 176, 16, 16, -41, 0);  // 20.5 pixels left
  EXPECT_EQ(left.luma_x, 0);
  EXPECT_EQ(left.luma_kind, h263_mc_horizontal);
  EXPECT_EQ(left.chroma_x, 0);
  const h263_fetch plain = h263_fetch_position(208, 176, 32, 16, 8, 8);
  EXPECT_EQ(plain.luma_x, 36);
  EXPECT_EQ(plain.luma_y, 20);
  EXPECT_EQ(plain.chroma_x, 18);
  EXPECT_EQ(plain.chroma_y, 10);
  // Far right and bottom with half-pels: the kernel's extra column and row stay inside.
  for (int hx : {127, 126, -128})
    for (int hy : {127, 126, -128}) {
      const h263_fetch f = h263_fetch_position(208, 176, 192 - 16, 160 - 16, hx, hy);
      EXPECT_LE(f.luma_x + 16 + (f.luma_kind & 1), 208);
      EXPECT_LE(f.luma_y + 16 + (f.luma_kind >> 1), 176);
      EXPECT_LE(f.chroma_x + 8 + (f.chroma_kind & 1), 104);
      EXPECT_LE(f.chroma_y + 8 + (f.chroma_kind >> 1), 88);
      EXPECT_GE(f.luma_x, 0);
      EXPECT_GE(f.chroma_y, 0);
    }
}

// A padded reference whose border replicates the picture's edges, read at every vector in
// range by a whole macroblock prediction (ASan checks each read), and compared at the border
// with a prediction computed on an unlimited (clamped-coordinate) model of the same picture.
TEST(H263Fetch, PredictionAtTheBorderEqualsTheReplicatedPicture) {
  constexpr int width = 32 + 32, height = 32 + 32;  // a 32x32 picture padded by 16
  std::vector<uint8_t> y(width * height), cb(width / 2 * height / 2), cr(width / 2 * height / 2);
  auto picture = [](int px, int py) { return static_cast<uint8_t>((px * 37 + py * 11) & 255); };
  auto sample = [&](int px, int py) { return picture(std::clamp(px - 16, 0, 31), std::clamp(py - 16, 0, 31)); };
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px) y[py * width + px] = sample(px, py);
  for (int py = 0; py < height / 2; ++py)
    for (int px = 0; px < width / 2; ++px) cb[py * width / 2 + px] = cr[py * width / 2 + px] = 7;
  const h263_reference reference{y.data(), cb.data(), cr.data(), width, width / 2, width, height};
  h263_mc_kernel_table groups{};
  h263_mc_kernel_table_init(&groups, platform_cpu_flags());
  h263_mc_table active{};
  h263_set_rounding_type(&active, &groups, 1, (platform_cpu_flags() & platform_cpu_sse2) != 0);
  for (int hx = -128; hx <= 127; hx += 3)
    for (int hy = -128; hy <= 127; hy += 5) {
      uint8_t luma[256], u[64], v[64];
      h263_predict_mb(&active, &reference, 16, 16, hx, hy, luma, u, v);
      for (int i = 0; i < 256; ++i) {
        const int ox = 16 + (hx >> 1) + i % 16, oy = 16 + (hy >> 1) + i / 16;
        auto at = [&](int px, int py) { return sample(std::clamp(px, 0, width - 1), std::clamp(py, 0, height - 1)); };
        int expected = at(ox, oy);
        if ((hx & 1) && !(hy & 1)) expected = (at(ox, oy) + at(ox + 1, oy)) >> 1;
        if (!(hx & 1) && (hy & 1)) expected = (at(ox, oy) + at(ox, oy + 1)) >> 1;
        if ((hx & 1) && (hy & 1))
          expected = (at(ox, oy) + at(ox + 1, oy) + at(ox, oy + 1) + at(ox + 1, oy + 1) + 1) >> 2;
        // Inside the replicated area every limited read sees the same values.
        const bool inside = ox >= 0 && oy >= 0 && ox + 1 < width && oy + 1 < height;
        if (inside) {
          ASSERT_EQ(luma[i], expected) << hx << " " << hy << " " << i;
        }
      }
      ASSERT_EQ(u[0], 7);
    }
}

}  // namespace

namespace {

TEST(H263Dequantise, IntraBlocksTakeTheirDcFromIntradc) {
  std::array<int16_t, 128> blocks{};
  blocks[0] = 99;  // replaced by the INTRADC value
  blocks[1] = static_cast<int16_t>(0x8003);
  blocks[64] = 5;
  const uint8_t intradc[2] = {16, 255};
  h263_dequantise_intra_blocks(blocks.data(), intradc, 8, 2);
  EXPECT_EQ(blocks[0], 128);
  EXPECT_EQ(blocks[1], -55);
  EXPECT_EQ(blocks[64], 8 * 128);  // 255 stands for 128
}

TEST(H263Dquant, StaysWithinOneToThirtyOne) {
  int qp = 10;
  ASSERT_TRUE(h263_apply_dquant(&qp, 3));
  ASSERT_TRUE(h263_apply_dquant(&qp, 3));
  EXPECT_EQ(qp, 14);  // two DQUANT '11' raise the quantiser by 4
  ASSERT_TRUE(h263_apply_dquant(&qp, 1));
  EXPECT_EQ(qp, 12);
  qp = 1;
  EXPECT_FALSE(h263_apply_dquant(&qp, 0));
  EXPECT_FALSE(h263_apply_dquant(&qp, 1));
  EXPECT_EQ(qp, 1);
  qp = 30;
  EXPECT_TRUE(h263_apply_dquant(&qp, 2));
  EXPECT_EQ(qp, 31);
  EXPECT_FALSE(h263_apply_dquant(&qp, 3));
  EXPECT_FALSE(h263_apply_dquant(&qp, 2));
  EXPECT_EQ(qp, 31);
}

}  // namespace

namespace {

// The decoder's inter path end to end on one block: levels dequantised, inverse transformed
// and added to a prediction, every sample limited; against the same steps in doubles.
TEST(H263Reconstruct, LimitedSumOfPredictionAndResidual) {
  std::array<int16_t, 64> values{};
  values[0] = -300;
  values[1] = 300;
  values[2] = 17;
  std::array<uint8_t, 8 * 12> picture{};
  picture.fill(0xEE);
  h263_store_block(picture.data() + 2, 12, values.data());
  EXPECT_EQ(picture[2], 0);
  EXPECT_EQ(picture[3], 255);
  EXPECT_EQ(picture[4], 17);
  EXPECT_EQ(picture[0], 0xEE);  // outside the block
  EXPECT_EQ(picture[10], 0xEE);

  std::array<uint8_t, 64> prediction;
  for (int i = 0; i < 64; ++i) prediction[i] = static_cast<uint8_t>(i * 4);
  prediction[7] = 254;  // the residual there is about +6.7
  std::array<int16_t, 64> levels{};
  levels[0] = 2;                                  // DC level 2
  levels[9] = static_cast<int16_t>(0x8000 | 1);  // (1, 1) level -1
  h263_dequantise_levels(levels.data(), 5, 1);   // 25 and -15
  block_d exact_in{};
  exact_in[0] = 25;
  exact_in[9] = -15;
  const block_d exact = dct_double(exact_in, true);
  h263_idct_ref(levels.data(), 1);
  std::array<uint8_t, 64> out{};
  h263_add_residual_block(prediction.data(), 8, levels.data(), out.data(), 8);
  for (int i = 0; i < 64; ++i) {
    const double expected = std::clamp(prediction[i] + exact[i], 0.0, 255.0);
    EXPECT_LE(std::abs(out[i] - expected), 1.0) << i;
  }
  EXPECT_EQ(out[7], 255);  // limited
}

}  // namespace
