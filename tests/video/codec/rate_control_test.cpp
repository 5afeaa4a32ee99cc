// The rate controller: the parameter arithmetic, the skip decision, the picture target and the
// quantiser choice on hand-worked cases, a closed loop with a synthetic encoder, and the debug
// lines under "dbgrc".
#include "video/codec/rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "media/base/console.h"

namespace {

std::vector<std::string> printed;

class RateControl : public ::testing::Test {
 protected:
  void SetUp() override {
    console_init();
    printed.clear();
    console_set_output_callback([](int32_t, const char* text) { printed.push_back(text); });
    rc_debug = 0;
    rc_init(&rc, 0);
  }
  void TearDown() override {
    rc_debug = 0;
    console_set_output_callback(nullptr);
    console_shutdown();
  }
  rc_state rc{};
};

TEST_F(RateControl, InitDefaults) {
  EXPECT_EQ(rc.bits_per_frame, 16666);
  EXPECT_EQ(rc.credit, 33332);
  EXPECT_EQ(rc.frame_target, 16666);  // interval pair 0/0
  EXPECT_EQ(rc.quantiser, 20);
  EXPECT_EQ(rc.min_quantiser, 2);
  EXPECT_EQ(rc.max_quantiser, 31);
  EXPECT_EQ(rc.frames_since_coded, 256);
  rc_state other{};
  rc_init(&other, 15);
  EXPECT_EQ(other.bits_per_frame, 33333);
}

TEST_F(RateControl, TargetFollowsLowInterval) {
  // w = 3 x low / 4 within 128..1280: interval 1 keeps B0, interval 4 gives 3 B0.
  struct row {
    uint16_t low;
    int32_t target;
  } rows[] = {{128, 16000}, {512, 48000}, {100, 16000}, {128 * 20, 160000}};
  for (const row& r : rows) {
    const rc_params p{1, 16000, 1, 12, 6, 1, 31, 0, r.low, r.low};
    rc_configure(&rc, &p);
    EXPECT_EQ(rc.frame_target, r.target) << r.low;
    EXPECT_EQ(rc.last_picture_size, r.target);
    EXPECT_EQ(rc.credit, 80000);
  }
}

TEST_F(RateControl, IntraStartQuantiser) {
  rc.picture_budget = 16666;
  rc.picture_target = 16666;
  rc_frame_target(&rc, 0, 0, 99, 1000, 1);
  EXPECT_EQ(rc.quantiser, 10);
  EXPECT_EQ(rc.intra_quantiser_floor, 10);
  EXPECT_EQ(rc.quantiser_ceiling, 31);
  rc.refresh_level = 30;
  rc_debug = 1;
  rc_frame_target(&rc, 0, 0, 99, 1000, 1);
  EXPECT_EQ(rc.quantiser, 14);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed[0], "#mbs=99 ifm=1 desired bpm=168 tq=14 max=31\n");
}

TEST_F(RateControl, IntervalSkipsWhateverTheCredit) {
  const rc_params p{1, 10000, 3, 12, 6, 1, 31, 0, 0, 0};
  rc_configure(&rc, &p);
  ASSERT_EQ(rc_skip_decision(&rc, 0), 0);
  rc_frame_target(&rc, 0, 0, 99, 0, 0);
  rc_frame_done_h263(&rc, 100);
  rc_debug = 1;
  EXPECT_EQ(rc_skip_decision(&rc, 0), 1);
  EXPECT_EQ(rc_skip_decision(&rc, 0), 1);
  EXPECT_EQ(printed.back(), "Skip : MPI Hint=N");
  EXPECT_EQ(rc_skip_decision(&rc, 0), 0);
  EXPECT_EQ(printed.back(), "Skip : no, go ahead!");
  // With the credit at or below T0 the third waits for the buffer.
  rc_frame_target(&rc, 0, 0, 99, 0, 0);
  rc_frame_done_h263(&rc, rc.credit + 3 * 10000);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rc_skip_decision(&rc, 0), 1);
  EXPECT_EQ(rc_skip_decision(&rc, 0), 1);
  EXPECT_EQ(printed.back(), "Skip : buffer Hint=N");
}

TEST_F(RateControl, ForcedAndDisallowedSkips) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rc_skip_decision(&rc, rc_opt_force_skip), 1);
  EXPECT_EQ(rc.forced_skips, 6);
  EXPECT_EQ(rc_skip_decision(&rc, rc_opt_force_skip), 1);
  EXPECT_EQ(rc.forced_skips, 6);
  rc.credit = -1000000;
  rc.max_quantiser = 20;
  EXPECT_EQ(rc_skip_decision(&rc, rc_opt_no_skip), 0);
  EXPECT_EQ(rc.quantiser_ceiling, 31);
  EXPECT_EQ(rc.picture_target, rc.bits_per_frame);
}

TEST_F(RateControl, HalfBudget) {
  for (uint32_t opt : {0x80u, 0x100u}) {
    (void)rc_skip_decision(&rc, opt);
    EXPECT_EQ(rc.picture_target, 16666 / 2);
    EXPECT_EQ(rc.picture_budget, 16666 / 2);
  }
  (void)rc_skip_decision(&rc, 0);
  EXPECT_EQ(rc.picture_budget, 16666);
}

TEST_F(RateControl, ExpectedSpendingKeepsMeanQuantiser) {
  const rc_params p{1, 16000, 1, 12, 3, 1, 31, 0, 0, 0};
  rc_configure(&rc, &p);
  rc.mean_quantiser16 = 9 * 16;
  rc.credit = 32000;  // b = (T + 2B - (credit + B)) x 256 / 3B = 0
  ASSERT_EQ(rc_skip_decision(&rc, 0), 0);
  rc.last_picture_size = 16000;  // a = 0
  rc_frame_target(&rc, 0, 0, 100, 5000, 0);
  ASSERT_EQ(rc.quantiser_bias, 0);
  EXPECT_EQ(rc.quantiser, 9);
  rc.macroblocks_coded = 50;
  rc_choose_qp(&rc, 5000 + 8000);
  EXPECT_EQ(rc.quantiser, 9);
  rc_choose_qp(&rc, 5000 + 16000);  // overspent
  EXPECT_GT(rc.quantiser, 9);
}

// The encoder's own progress replaces the share of macroblocks: half the macroblocks coded
// but only a quarter of the expected bits due, a quarter of the budget spent is on target.
TEST_F(RateControl, ChosenProgressReplacesTheMacroblockShare) {
  const rc_params p{1, 16000, 1, 12, 3, 1, 31, 0, 0, 0};
  rc_configure(&rc, &p);
  rc.mean_quantiser16 = 9 * 16;
  rc.credit = 32000;
  ASSERT_EQ(rc_skip_decision(&rc, 0), 0);
  rc.last_picture_size = 16000;
  rc_frame_target(&rc, 0, 0, 100, 5000, 0);
  rc.macroblocks_coded = 50;
  constexpr int32_t kGain = rc_tunables::quantiser_gain;
  rc_choose_qp_at(&rc, 5000 + 4000, 8192, kGain);
  EXPECT_EQ(rc.quantiser, 9);
  rc_choose_qp(&rc, 5000 + 4000);  // against half the budget: underspent
  EXPECT_LT(rc.quantiser, 9);
  // Twice what is due: 4000 bits over, e = 40 x 4000 / 1875 = 85, v = 85 + 85^2 / 512 + 256 =
  // 355, quantiser (144 x 355 + 2048) >> 12 = 12; at half the gain e = 42, v = 301, 11.
  rc_choose_qp_at(&rc, 5000 + 8000, 8192, kGain);
  EXPECT_EQ(rc.quantiser, 12);
  rc_choose_qp_at(&rc, 5000 + 8000, 8192, kGain / 2);
  EXPECT_EQ(rc.quantiser, 11);
  rc_choose_qp_at(&rc, 5000 + 4000, 40000, kGain);  // beyond the end: the whole budget
  EXPECT_LT(rc.quantiser, 9);
}

// The intra start table by bits per macroblock, at and just past each entry's bound.
TEST_F(RateControl, IntraStartQuantiserTable) {
  const struct {
    int32_t bits_per_mb, quantiser;
  } rows[] = {{0, 31},   {100, 31}, {101, 28}, {110, 28}, {111, 24}, {120, 24}, {121, 22},
              {130, 22}, {131, 19}, {145, 19}, {146, 16}, {160, 16}, {161, 14}, {180, 14},
              {181, 12}, {200, 12}, {201, 10}, {100000, 10}};
  for (const auto& r : rows) EXPECT_EQ(rc_intra_start_quantiser(r.bits_per_mb), r.quantiser) << r.bits_per_mb;
}

TEST_F(RateControl, DisabledChangesNothing) {
  const rc_params p{0, 16000, 1, 12, 3, 1, 31, 0, 0, 0};
  rc_configure(&rc, &p);
  const rc_state before = rc;
  EXPECT_EQ(rc_skip_decision(&rc, rc_opt_force_skip), 0);
  rc_frame_target(&rc, 0, 0, 99, 10, 1);
  rc_choose_qp(&rc, 100000);
  rc_frame_done(&rc, 100000, 5);
  rc_frame_done_h263(&rc, 100000);
  EXPECT_EQ(std::memcmp(&before, &rc, sizeof rc), 0);
}

// A synthetic encoder: bits per macroblock = complexity / QP with noise; the quantiser follows
// the controller in the H.263 encoder's steps (+1, +2 up, -2 down), re-chosen every 4th
// macroblock. Returns the mean bits per frame interval over [from, to) and whether two coded
// pictures were ever adjacent.
struct loop_result {
  double mean_rate;
  bool adjacent;
  double mean_qp;
};
loop_result run_loop(rc_state* rc, int mpi, const std::vector<double>& complexity, int from,
                     int to) {
  const int32_t bits_per_frame = 384000 / 30;
  const rc_params p{1, bits_per_frame, mpi, 12, 6, 1, 31, 0, static_cast<uint16_t>(mpi * 128),
                    static_cast<uint16_t>(mpi * 128)};
  rc_configure(rc, &p);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(0.8, 1.2);
  int64_t bits = 0;
  int64_t window_bits = 0;
  int64_t qp_sum = 0, qp_count = 0;
  bool adjacent = false;
  int last_coded = -10;
  int qp = 12;
  for (int f = 0; f < static_cast<int>(complexity.size()); ++f) {
    if (rc_skip_decision(rc, 0)) continue;
    if (f - last_coded == 1) adjacent = true;
    last_coded = f;
    const bool intra = f == 0;
    rc_frame_target(rc, 0, 0, 396, static_cast<int32_t>(bits), intra);
    qp = rc->quantiser;
    int64_t picture_bits = 0;
    for (int mb = 0; mb < 396; ++mb) {
      if (mb % 4 == 0 && mb > 0) {
        rc_choose_qp(rc, static_cast<int32_t>(bits + picture_bits));
        const int want = rc->quantiser;
        if (want > qp) qp += want - qp >= 2 ? 2 : 1;
        else if (want < qp) qp = std::max(want, qp - 2);
      }
      picture_bits += static_cast<int64_t>(complexity[f] / qp * noise(random));
      rc->quantiser_sum += qp;
      ++rc->macroblocks_coded;
      if (f >= from && f < to) { qp_sum += qp; ++qp_count; }
    }
    bits += picture_bits;
    if (f >= from && f < to) window_bits += picture_bits;
    rc_frame_done_h263(rc, static_cast<int32_t>(bits));
  }
  return {static_cast<double>(window_bits) / (to - from), adjacent,
          qp_count ? static_cast<double>(qp_sum) / qp_count : 0.0};
}

TEST_F(RateControl, ClosedLoopHoldsTheRate) {
  const double target = 384000.0 / 30;
  // Complexity per macroblock x QP: settles near QP 2, 12, 31, and one heavy enough to skip.
  struct row {
    double complexity;
    double qp_low, qp_high;
  } rows[] = {{65.0 * 2, 1, 4}, {32.0 * 12, 10, 14}, {32.0 * 31, 28, 31}, {32.0 * 31 * 3, 30, 31}};
  for (const row& r : rows) {
    const std::vector<double> c(900, r.complexity);
    const loop_result res = run_loop(&rc, 1, c, 0, 900);
    EXPECT_NEAR(res.mean_rate, target, 0.05 * target) << r.complexity;
    EXPECT_GE(res.mean_qp, r.qp_low) << r.complexity;
    EXPECT_LE(res.mean_qp, r.qp_high) << r.complexity;
  }
}

TEST_F(RateControl, ClosedLoopRecoversFromAComplexityStep) {
  const double target = 384000.0 / 30;
  std::vector<double> c(900, 32.0 * 3);
  for (int f = 450; f < 900; ++f) c[f] *= 10;
  const loop_result res = run_loop(&rc, 1, c, 480, 900);
  EXPECT_NEAR(res.mean_rate, target, 0.05 * target);
}

TEST_F(RateControl, ClosedLoopWithIntervalTwo) {
  const std::vector<double> c(900, 32.0 * 8);
  const loop_result res = run_loop(&rc, 2, c, 0, 900);
  EXPECT_FALSE(res.adjacent);
  EXPECT_NEAR(res.mean_rate, 384000.0 / 30, 0.05 * 384000.0 / 30);
}

TEST_F(RateControl, DebugLines) {
  // Off: nothing.
  std::vector<double> c(40, 32.0 * 12);
  (void)run_loop(&rc, 1, c, 0, 40);
  (void)rc_skip_decision(&rc, rc_opt_force_skip);
  (void)rc_skip_decision(&rc, rc_opt_no_skip);
  EXPECT_TRUE(printed.empty());
  ASSERT_EQ(console_execute("dbgrc"), 1);
  ASSERT_EQ(rc_debug, 1);
  printed.clear();
  (void)run_loop(&rc, 1, c, 0, 40);
  (void)rc_skip_decision(&rc, rc_opt_force_skip);
  (void)rc_skip_decision(&rc, rc_opt_no_skip | rc_opt_skip_hint);
  rc.picture_size_cap = 1;
  rc_frame_done_h263(&rc, rc.bits_at_start + 5000);
  const std::vector<const char*> patterns = {
      R"(RC Fopts=[0-9a-f]+ bb=-?\d+ )",
      R"(============== Add [ \d]{5}\d bits -> [ \d-]{6}\d hint=[01])",
      R"(Skip : Forced!)",
      R"(Skip : Disallowed! opts=[0-9a-f]+)",
      R"(smpi=[0-9a-f]+ mpi=\d+ i_mpi=\d+)",
      R"(Skip : (MPI|buffer) Hint=[YN])",
      R"(Skip : no, go ahead!)",
      R"(#mbs=\d+ ifm=\d+ desired bpm=\d+ tq=\d+ max=31\n)",
      R"( shf2,3=-?\d+,-?\d+ \[ 2 -?\d+ -?\d+\] )",
      R"(rc \d+/\d+ -?\d+ -?\d+ -?\d+ -?\d+ \d+ \d+ iq=\d+ \[\d+ \d+\])",
      R"(if=[YN] bts -?\d+ trg \d+ qbr=\d+ bf=-?\d+ qr=\d+-\d+)",
      R"(encoder generated too large frame 5000 > 1024\n)",
  };
  std::vector<std::regex> compiled;
  for (const char* pattern : patterns) compiled.emplace_back(pattern);
  std::vector<int> hits(patterns.size(), 0);
  for (const std::string& line : printed) {
    bool matched = false;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (std::regex_match(line, compiled[i])) {
        ++hits[i];
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << line;
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i == 5) continue;  // no skip happens in this run but the forced one
    EXPECT_GT(hits[i], 0) << patterns[i];
  }
}

TEST_F(RateControl, SetrcCommand) {
  ASSERT_EQ(console_execute("setrc 42"), 1);
  EXPECT_EQ(rc_set_value, 42);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), "set_rc set to 42");
}

}  // namespace
