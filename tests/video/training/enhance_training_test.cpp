// Enhancement training: the quantiser's cases and its exact sums, Gauss-Jordan against an
// exact rational solver (tools/enh_train/exact_solve.py), the sample counts and the row
// repair, the generated header (compiled by g++ and compared with the live table), the
// recovery of known upscaler tables from their own output, the passes, the enh_train tool,
// and the committed tables on held-out photographs against the starter tables, no filtering
// and ffmpeg's bicubic scaler.
#include "video/training/enhance_training.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/base/alg.h"
#include "media/base/media_random.h"
#include "media/base/venc_commands.h"
#include "tests/support/oracle_tool.h"
#include "video/codec/h263_alg.h"
#include "video/codec/h263_enc_state.h"
#include "video/codec/rate_control.h"
#include "video/vutil/enhance.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale.h"

namespace trained_postprocess {
// The generated header sizes its `coeffs` array with these three macros, adding one class for the
// default rows, so they must be defined before the include. Each header declares the same name
// `coeffs`, which is why each is included in a namespace of its own.
#define NUM_CLASSES 2048
#define NUM_SAMPLE_POSITIONS 8
#define NUM_COEFFS 8
using s8 = int8_t;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnarrowing"
#include "video/vutil/vutil_enhance_postprocess_coeffs.h"
#pragma GCC diagnostic pop
#undef NUM_CLASSES
#undef NUM_SAMPLE_POSITIONS
#undef NUM_COEFFS
}  // namespace trained_postprocess
namespace trained_2x2 {
// These dimensions also hold for the 15x15 header below, which has the same shape, so the macros
// are undefined only after that second include.
#define NUM_CLASSES 256
#define NUM_SAMPLE_POSITIONS 4
#define NUM_COEFFS 12
using s8 = int8_t;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnarrowing"
#include "video/vutil/vutil_enhance_2x2_coeffs.h"
#pragma GCC diagnostic pop
}  // namespace trained_2x2
namespace trained_15x15 {
using s8 = int8_t;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnarrowing"
#include "video/vutil/vutil_enhance_15x15_coeffs.h"
#pragma GCC diagnostic pop
#undef NUM_CLASSES
#undef NUM_SAMPLE_POSITIONS
#undef NUM_COEFFS
}  // namespace trained_15x15

namespace {

// --- Pictures ---

// A packed I420 picture on the heap (stride = width).
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
  // Describes the planes inside `bytes` by pointer. Whenever `bytes` is given another buffer this
  // has to be initialised again, or it keeps pointing at the old storage.
  surface s{};
  // I420 needs width x height luma bytes plus two quarter-size chroma planes: 64 x 48 takes 3072 +
  // 768 + 768 = 4608 bytes. `fill` sets all three planes.
  Picture(int w, int h, uint8_t fill = 0)
      : width(w), height(h), bytes(static_cast<size_t>(w) * h * 3 / 2, fill) {
    surface_init_i420(w, h, &s, bytes.data());
  }
  // A memberwise copy would leave the new surface pointing into the other picture's buffer, so the
  // copy allocates its own storage and then takes over the contents.
  Picture(const Picture& other) : Picture(other.width, other.height) { copy_from(other); }
  // The dimensions of this picture are kept, so the other one must have the same size. Otherwise
  // the surface would describe planes that do not match the bytes.
  void copy_from(const Picture& other) {
    bytes = other.bytes;
    surface_init_i420(width, height, &s, bytes.data());
  }
  uint8_t* luma() { return bytes.data(); }
  const uint8_t* luma() const { return bytes.data(); }
};

double luma_psnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width,
                 int height) {
  double error = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double d = a[y * a_stride + x] - b[y * b_stride + x];
      error += d * d;
    }
  double mse = error / (static_cast<double>(width) * height);
  // Identical pictures would divide by zero, so they get the fixed value 99.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The compared area is the size of `a`, so `b` must be at least that large.
double luma_psnr(const Picture& a, const Picture& b) {
  return luma_psnr(a.luma(), a.width, b.luma(), b.width, a.width, a.height);
}

// Takes the low eight bits of each generator word. The same seed gives the same bytes, which keeps
// the tests repeatable.
std::vector<uint8_t> noise(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(bytes);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// GoogleTest allows one stdout capture at a time, so `run` must not start another one, and calls
// to this helper cannot be nested.
std::string capture_stdout_of(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// --- Quantiser ---

TEST(EnhanceQuantize, cases_of_the_quantiser) {
  struct QuantizeCase {
    const char* label;
    // Its length is also the number of taps handed to the quantiser, so the cases can use three,
    // four or eight.
    std::vector<double> solution;
    int result;
    std::vector<int8_t> want;  // the row as the quantiser leaves it
    const char* message;       // expected output, exactly
  };
  // Taps are stored in 64ths. In "five attempts" plain rounding gives 13 + 12 + 17 + 21 = 63, so
  // the quantiser has to try again until 17.47 becomes 18. In the two overflow cases the taps sum
  // to 1.0, so only the single large coefficient can be the cause: 2.2 x 64 = 140.8 does not fit
  // an int8_t.
  const QuantizeCase cases[] = {
      {"unit tap", {0, 0, 0, 1.0, 0, 0, 0, 0}, 0, {0, 0, 0, 64, 0, 0, 0, 0}, ""},
      {"rounded sum already 64", {0.25, 0.5, 0.25}, 0, {16, 32, 16}, ""},
      {"five attempts", {0.208, 0.189, 0.273, 0.33}, 0, {13, 12, 18, 21}, ""},
      // Equal taps move together and sum to a multiple of 3: never 64; the row keeps the
      // last attempt.
      {"out of attempts",
       {1.0 / 3, 1.0 / 3, 1.0 / 3},
       1,
       {22, 22, 22},
       "coeff quantize: out of iters totd=1.000000e+00 err=-2\n"},
      {"sum 0.000005", {0.000002, 0.000003, 0, 0}, 1, {0, 0, 0, 0}, ""},
      {"sum 0.5",
       {0.25, 0.25, 0, 0},
       1,
       {0, 0, 0, 0},
       "coeff quantize out of range 5.000000e-01\n"},
      {"coefficient 2.2", {2.2, -0.7, -0.5, 0}, 1, {0, 0, 0, 0}, "coeff overflow 2.200000e+00\n"},
      {"coefficient -2.3", {1.5, 1.8, -2.3, 0}, 1, {0, 0, 0, 0}, "coeff overflow 2.300000e+00\n"},
  };
  for (const QuantizeCase& c : cases) {
    // The value 99 occurs in no expected row, so the all-zero rows of the rejected cases show that
    // the quantiser cleared them itself.
    std::vector<int8_t> out(c.solution.size(), 99);
    int result = 0;
    std::string printed = capture_stdout_of([&] {
      result = enh_coeff_quantize(c.solution.data(), out.data(), static_cast<int32_t>(out.size()));
    });
    EXPECT_EQ(result, c.result) << c.label;
    EXPECT_EQ(printed, c.message) << c.label;
    EXPECT_EQ(out, c.want) << c.label;
    if (c.result == 0) {
      int sum = 0;
      for (int8_t v : out) sum += v;
      EXPECT_EQ(sum, 64) << c.label;
    }
  }
}

// A solution in range may end in just two ways: a row that sums to exactly 64, or a failure that
// reports running out of attempts.
TEST(EnhanceQuantize, random_solutions_sum_to_64_or_run_out_of_attempts) {
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> tap(-0.6, 0.9);
  std::uniform_real_distribution<double> total(0.85, 1.15);
  int failures = 0, successes = 0;
  bool all_exact = true;
  std::string printed = capture_stdout_of([&] {
    for (int i = 0; i < 10000; ++i) {
      // Alternates between the tap counts in use, 12 for the upscalers and 8 for the post-filter.
      const int taps = i % 2 ? 12 : 8;
      double c[12], sum = 0;
      for (int k = 0; k < taps; ++k) sum += c[k] = tap(random);
      // Shift every tap so that the sum lands in range; keep all within +-2.1.
      const double want = total(random), shift = (want - sum) / taps;
      bool in_range = true;
      // The condition also applies the shift. `&=` does not short-circuit, so every tap is moved
      // even after one has been found out of range. With 8 taps that sum to 1.8 and a wanted sum
      // of 1.0, each tap moves by -0.1.
      for (int k = 0; k < taps; ++k) in_range &= std::fabs(c[k] += shift) <= 2.1;
      if (!in_range) continue;
      int8_t out[12];
      if (enh_coeff_quantize(c, out, taps) == 0) {
        int s = 0;
        for (int k = 0; k < taps; ++k) s += out[k];
        all_exact &= s == 64;
        ++successes;
      } else {
        ++failures;
      }
    }
  });
  EXPECT_TRUE(all_exact);
  EXPECT_GT(successes, 9000);
  // Each failure must have printed this message once. The newline count below then leaves no room
  // for another line, such as an out-of-range or overflow report.
  EXPECT_EQ(count_of(printed, "coeff quantize: out of iters totd="), static_cast<size_t>(failures));
  EXPECT_EQ(count_of(printed, "\n"), static_cast<size_t>(failures));
}

// --- Gauss-Jordan ---

TEST(EnhanceGaussJordan, agrees_with_an_exact_rational_solver) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Each system has 12 unknowns and 16 - 12 = 4 right-hand sides, the shape of a 12-tap filter
  // with four output positions.
  constexpr int rows = 12, columns = 16, systems = 20;
  std::mt19937 random(77);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<matrix*> reduced;
  std::string text;
  char hex[64];
  for (int n = 0; n < systems; ++n) {
    matrix* m = matrix_create(columns, rows);
    ASSERT_NE(m, nullptr);
    // The diagonal lies between 300 and 500 and the other elements within +-100, which keeps the
    // random systems well away from singular.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) m->at(r, c) = value(random) * 100 + (r == c ? 400 : 0);
    // The first row's leading value small enough that a largest-pivot search would swap.
    m->at(0, 0) = 0.5;
    text += std::to_string(rows) + " " + std::to_string(columns) + "\n";
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        // "%a" writes a double in hexadecimal without rounding, so the exact solver starts from
        // the very same values.
        std::snprintf(hex, sizeof hex, "%a", m->at(r, c));
        text += hex;
        text += c + 1 < columns ? " " : "\n";
      }
    }
    // The reduction works in place, so the system must have been written to `text` before this
    // call.
    EXPECT_EQ(matrix_gauss_jordan(m), 0);
    reduced.push_back(m);
  }
  oracle_write_file(scratch.path() + "/systems", std::vector<uint8_t>(text.begin(), text.end()));
  std::string solved;
  ASSERT_EQ(
      oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/enh_train/exact_solve.py",
                       scratch.path() + "/systems"},
                      &solved),
      0);
  std::vector<std::string> lines = oracle_output_lines(solved);
  // The solver answers with one line for each right-hand side: 20 systems x 4 columns = 80 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(systems * (columns - rows)));
  double worst = 0;
  for (int n = 0; n < systems; ++n) {
    for (int c = rows; c < columns; ++c) {
      std::vector<double> column(rows);
      matrix_get_column(reduced[n], c, column.data());
      std::istringstream in(lines[n * (columns - rows) + c - rows]);
      for (int r = 0; r < rows; ++r) {
        std::string word;
        in >> word;
        double exact = std::strtod(word.c_str(), nullptr);
        // The error is relative to the exact value. The tiny lower bound on the divisor avoids a
        // division by zero when the exact answer is 0.
        worst = std::max(worst, std::fabs(column[r] - exact) / std::max(std::fabs(exact), 1e-300));
      }
    }
    // The left part is the identity.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < rows; ++c) EXPECT_NEAR(reduced[n]->at(r, c), r == c ? 1.0 : 0.0, 1e-12);
    matrix_free(reduced[n]);
  }
  EXPECT_LT(worst, 1e-9);
}

// An input that is zero in every sample leaves its row and column of the normal equations zero.
// The reduction must count it as a singular pivot, give it coefficient 0 and still solve for the
// other inputs.
TEST(EnhanceGaussJordan, an_input_that_is_always_zero_gives_a_singular_pivot_and_coefficient_0) {
  // Normal equations of samples whose inputs 1 and 3 are always zero.
  std::unique_ptr<enh_training, void (*)(enh_training*)> t(
      enh_training_create("zeros", 0, 1, 4, [](const enh_training*, const uint8_t*) { return 0; }),
      enh_training_destroy);
  ASSERT_NE(t, nullptr);
  std::mt19937 random(5);
  for (int i = 0; i < 600; ++i) {
    uint8_t a = static_cast<uint8_t>(random()), b = static_cast<uint8_t>(random());
    // A sample holds the inputs first and the outputs after them. Here the output is the
    // rounded-up mean of inputs 0 and 2, so their coefficients come out near 0.5 but not exactly
    // there, hence the tolerance of 0.01 below.
    uint8_t sample[5] = {a, 0, b, 0, static_cast<uint8_t>((a + b + 1) / 2)};
    enh_training_add_sample(t.get(), sample);
  }
  // Reducing a copy leaves the accumulated sums of the training object untouched.
  matrix* m = matrix_copy(t->matrices[0]);
  ASSERT_NE(m, nullptr);
  // The return value is the number of singular pivots, one each for inputs 1 and 3.
  EXPECT_EQ(matrix_gauss_jordan(m), 2);
  double solution[4];
  // Columns 0 to 3 belong to the inputs, so column 4 holds the solution for the single output.
  matrix_get_column(m, 4, solution);
  EXPECT_EQ(solution[1], 0.0);
  EXPECT_EQ(solution[3], 0.0);
  EXPECT_NEAR(solution[0], 0.5, 0.01);
  EXPECT_NEAR(solution[2], 0.5, 0.01);
  // The columns of the dead inputs stay zero throughout, so the reduced left part is not a full
  // identity here.
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(m->at(r, 1), 0.0);
    EXPECT_EQ(m->at(r, 3), 0.0);
  }
  matrix_free(m);
  testing::internal::CaptureStdout();
  // The column count comes first, so this is one row of two values.
  matrix* small = matrix_create(2, 1);
  small->at(0, 0) = 1.5;
  small->at(0, 1) = -2;
  matrix_print(small);
  // The printer puts a space after each value, ends each row with a newline and adds an empty line
  // after the matrix.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.500000e+00 -2.000000e+00 \n\n");
  matrix_free(small);
  matrix_free(nullptr);
}

// --- Counts, generation and repair ---

int32_t chosen_class = 0;
// Ignores the sample and returns the global, so a test decides which class receives the samples
// that follow. A negative value makes the training object reject them.
int32_t chosen_classifier(const enh_training*, const uint8_t*) {
  return chosen_class;
}

// Samples whose output is exactly (-3 x0 + 62 x1 + 5 x2) / 64: inputs 0-2 multiples of 64,
// the rest random; every output position gets the same value.
void add_exact_samples(enh_training* t, int count, std::mt19937& random) {
  // Room for the inputs followed by one value for each output position, the layout
  // enh_training_add_sample reads.
  std::vector<uint8_t> sample(static_cast<size_t>(t->taps + t->positions));
  for (int i = 0; i < count; ++i) {
    // `b` starts at 1 so that the output never leaves the byte range: the smallest is -9 + 62 + 0
    // = 53 and the largest 186 + 15 = 201. No clipping means the relation stays exactly linear and
    // the solver can find it without error.
    int a = random() % 4, b = 1 + random() % 3, c = random() % 4;
    sample[0] = static_cast<uint8_t>(64 * a);
    sample[1] = static_cast<uint8_t>(64 * b);
    sample[2] = static_cast<uint8_t>(64 * c);
    // Random inputs are unrelated to the output, so their coefficients must come out as 0.
    for (int k = 3; k < t->taps; ++k) sample[k] = static_cast<uint8_t>(random());
    for (int p = 0; p < t->positions; ++p)
      sample[t->taps + p] = static_cast<uint8_t>(-3 * a + 62 * b + 5 * c);
    enh_training_add_sample(t, sample.data());
  }
}

TEST(EnhanceTrainingCounts, classes_under_512_samples_are_zeroed_then_repaired) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Three classes plus the default class, which has index 3, with 2 output positions and 4 taps.
  enh_training* t = enh_training_create("counts", 3, 2, 4, chosen_classifier);
  ASSERT_NE(t, nullptr);
  std::mt19937 random(9);
  // 511 and 512 lie on either side of the minimum sample count, class 2 gets nothing and class 3
  // is the default that the repair copies from.
  const std::pair<int32_t, int> plan[] = {{0, 511}, {1, 512}, {2, 0}, {3, 700}};
  for (auto [c, count] : plan) {
    chosen_class = c;
    add_exact_samples(t, count, random);
  }
  // A rejected sample changes no counter.
  chosen_class = -1;
  uint8_t sample[6] = {1, 2, 3, 4, 5, 6};
  enh_training_add_sample(t, sample);
  EXPECT_EQ(t->datapoints, 511 + 512 + 700);
  const int32_t counts[4] = {511, 512, 0, 700};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(t->counts[c], counts[c]) << c;
  // The default class is solved like any other; classes 0 and 2 take its rows.
  int8_t table[4][2][4];
  // A pattern that is no valid answer, so the comparison below passes only if every row is
  // written.
  std::memset(table, 0x55, sizeof table);
  std::string printed = capture_stdout_of([&] {
    EXPECT_EQ(enh_write_coeff_header(t, &table[0][0][0], (scratch.path() + "/h.h").c_str(), "G"),
              1);
  });
  // The generating relation in 64ths. Classes 1 and 3 reach it by solving, classes 0 and 2 by the
  // repair.
  const int8_t solved[4] = {-3, 62, 5, 0};
  for (int c = 0; c < 4; ++c)
    for (int p = 0; p < 2; ++p) EXPECT_EQ(std::memcmp(table[c][p], solved, 4), 0) << c << " " << p;
  // The default class is not itself a candidate for repair, which leaves 3 classes x 2 positions =
  // 6 sets. The two positions of classes 0 and 2 make the 4 corrected ones.
  EXPECT_NE(printed.find("sanity_check: 4 of 6 sets corrected\n"), std::string::npos) << printed;
  // The statistics are taken after the repair: six equal rows give 6 x 62 = 372 for coefficient 1,
  // out of 6 x (3 + 62 + 5) = 420. That is 88.57 %, and the expected text has the last digit cut
  // off, not rounded up.
  EXPECT_NE(printed.find("counts: Coeff  1 Abstot=     372 (88.5 %)\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("counts: 6 of 6 rows valid, 0 zero\n"), std::string::npos) << printed;
  enh_training_destroy(t);
}

// Only class 1 receives samples, so 4 of the 5 classes, the default included, are reported as
// empty.
TEST(EnhanceTrainingCounts, progress_line_every_524288_samples) {
  enh_training* t = enh_training_create("progress", 4, 1, 2, chosen_classifier);
  ASSERT_NE(t, nullptr);
  chosen_class = 1;
  uint8_t sample[3] = {1, 2, 3};
  std::string printed = capture_stdout_of([&] {
    // One sample short of the interval, so nothing may be printed yet.
    for (int i = 0; i < 524288 - 1; ++i) enh_training_add_sample(t, sample);
  });
  EXPECT_EQ(printed, "");
  printed = capture_stdout_of([&] { enh_training_add_sample(t, sample); });
  EXPECT_EQ(printed, "progress: training: 524288 datapoints 4/5 classes zero 4/5 nearly zero\n");
  enh_training_destroy(t);
}

// The post-filter's class is the quantiser group times 256 plus an 8-bit pattern of the sample.
// The test checks both parts for each quantiser from 0 to 31, and that the result stays below the
// index of the default class.
TEST(EnhanceTrainingCounts, the_post_filter_classifier_never_answers_the_default_class) {
  std::mt19937 random(3);
  for (int q = 0; q <= 31; ++q)
    for (int i = 0; i < 2000; ++i) {
      // The threshold is global state that enh_classify reads, so it must be set before the call.
      enh_set_threshold(q);
      uint8_t sample[16];
      // Every third sample uses only 0 and 255, which gives the largest possible steps between
      // neighbours. The others cover the whole byte range.
      for (uint8_t& b : sample) b = static_cast<uint8_t>(i % 3 ? random() : random() % 2 * 255);
      int32_t c = enh_classify(nullptr, sample);
      ASSERT_GE(c, 0);
      ASSERT_LT(c, enh_postprocess_classes);
      EXPECT_EQ(c / 256, enh_quantiser_group(q));
      EXPECT_EQ(c % 256, enh_segment_pattern(sample, 1, enh_threshold_value(q)));
      // Threshold index 0 is stored back as 1.
      EXPECT_EQ(enh_threshold(), q == 0 ? 1 : q);
    }
  // Puts the global threshold back, so later tests do not depend on this one.
  enh_set_threshold(enh_threshold_initial);
}

// The rows sit on the edges of the accepted range. Sums of 60 and 68 are kept, while 59 and 69 are
// replaced, as are 0 and 70.
TEST(EnhanceTrainingCounts, repairs_copy_the_default_row_of_the_same_position) {
  // Classes 0 and 1 of 4 positions; class 2 the default with distinct rows.
  int8_t table[3][4][3] = {
      {{0, 0, 0}, {20, 20, 19}, {20, 20, 20}, {30, 30, 8}},  // sums 0, 59, 60, 68
      {{10, 50, 4}, {-5, 80, -6}, {70, 0, 0}, {0, 0, 0}},    // 64, 69, 70, 0
      {{64, 0, 0}, {32, 32, 0}, {0, 64, 0}, {16, 16, 32}},
  };
  std::string printed = capture_stdout_of([&] { sanity_check(&table[0][0][0], 2, 4, 3); });
  EXPECT_EQ(printed, "sanity_check: 5 of 8 sets corrected\n");
  // Covers classes 0 and 1 only. Five rows now hold the default class's row of their own position:
  // class 1, position 2 had sum 70 and takes {0, 64, 0}.
  const int8_t want[2][4][3] = {
      {{64, 0, 0}, {32, 32, 0}, {20, 20, 20}, {30, 30, 8}},
      {{10, 50, 4}, {32, 32, 0}, {0, 64, 0}, {16, 16, 32}},
  };
  EXPECT_EQ(std::memcmp(table, want, sizeof want), 0);
}

// --- Header ---

TEST(EnhanceTrainingHeader, compiles_with_gcc_and_equals_the_live_table) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct Shape {
    int32_t classes, positions, taps;
  };
  // The shapes of the post-filter, of the 2x2 and 3/2 upscalers, and of the 2x1 upscaler, which
  // has only two output positions.
  const Shape shapes[] = {{2048, 8, 8}, {256, 4, 12}, {256, 2, 12}};
  std::mt19937 random(11);
  for (const Shape& shape : shapes) {
    std::string label = std::to_string(shape.classes) + "/" + std::to_string(shape.positions) +
                        "/" + std::to_string(shape.taps);
    enh_training* t = enh_training_create("header", shape.classes, shape.positions, shape.taps,
                                          chosen_classifier);
    ASSERT_NE(t, nullptr);
    // Class 7 is the only one to get samples, and 600 is above the minimum of 512, so it alone is
    // solved.
    chosen_class = 7;
    add_exact_samples(t, 600, random);
    // One block more than the number of classes, for the default class. The fill of 9 would show
    // up in any row the generator left alone.
    std::vector<int8_t> table(static_cast<size_t>(shape.classes + 1) * shape.positions * shape.taps,
                              9);
    const std::string header = scratch.path() + "/coeffs.h";
    testing::internal::CaptureStdout();
    int written =
        enh_write_coeff_header(t, table.data(), header.c_str(), "__ENHANCE_test_COEFFS_H");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(written, 1) << label;
    enh_training_destroy(t);
    // Class 7 solved, every other class zero (the default class has no samples either).
    for (int32_t p = 0; p < shape.positions; ++p)
      EXPECT_EQ(table[(7 * shape.positions + p) * shape.taps], -3) << label;

    std::vector<uint8_t> bytes = oracle_read_file(header);
    std::string text(bytes.begin(), bytes.end());
    // rfind with start position 0 can only match at the very beginning, so this tests that the
    // text starts with the guard and the array's declaration.
    EXPECT_EQ(text.rfind(
                  "#ifndef __ENHANCE_test_COEFFS_H\n#define __ENHANCE_test_COEFFS_H\n\n"
                  "static s8 coeffs[NUM_CLASSES+1][NUM_SAMPLE_POSITIONS][NUM_COEFFS]={\n  {\n    {",
                  0),
              0u)
        << label;
    EXPECT_EQ(count_of(text, "  {\n"), static_cast<size_t>(shape.classes + 1)) << label;
    // Every class block but the last ends with a comma, so there is one fewer of these than there
    // are opening braces.
    EXPECT_EQ(count_of(text, "  },\n"), static_cast<size_t>(shape.classes)) << label;
    const std::string tail = "  } \n};\n\n#endif\n\n\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << label;
    // The row -3, 62, 5, 0 as bytes in hexadecimal; -3 becomes 0xfd. As 0xfd is 253, putting it
    // into an int8_t is a narrowing conversion, which is why each compilation of such a header
    // turns that diagnostic off.
    EXPECT_NE(text.find("{0xfd,0x3e,0x05,0x00,"), std::string::npos) << label;
    EXPECT_EQ(count_of(text, "} \n  }"), static_cast<size_t>(shape.classes + 1)) << label;

    // g++ compiles it as the tables' sources include it, and a program built from it writes
    // the live table's bytes.
    const std::string wrapper = scratch.path() + "/dump.cpp";
    // The program supplies what the header expects from its includer, the three macros and the
    // type s8, and then writes the array's raw bytes to the file named by its argument. The header
    // is found because it lies in the same directory.
    std::string source = "#include <cstdio>\n#include <cstdint>\n#define NUM_CLASSES " +
                         std::to_string(shape.classes) + "\n#define NUM_SAMPLE_POSITIONS " +
                         std::to_string(shape.positions) + "\n#define NUM_COEFFS " +
                         std::to_string(shape.taps) +
                         "\ntypedef int8_t s8;\n#include \"coeffs.h\"\n"
                         "int main(int, char** argv) {\n  FILE* f = std::fopen(argv[1], \"wb\");\n"
                         "  return std::fwrite(coeffs, 1, sizeof coeffs, f) == sizeof coeffs && "
                         "std::fclose(f) == 0 ? 0 : 1;\n}\n";
    oracle_write_file(wrapper, std::vector<uint8_t>(source.begin(), source.end()));
    EXPECT_EQ(
        oracle_tool_run({"g++", "-std=c++20", "-fsyntax-only", "-Wno-narrowing", wrapper}, nullptr),
        0)
        << label;
    ASSERT_EQ(oracle_tool_run({"g++", "-std=c++20", "-O0", "-Wno-narrowing", wrapper, "-o",
                               scratch.path() + "/dump"},
                              nullptr),
              0)
        << label;
    ASSERT_EQ(oracle_tool_run({scratch.path() + "/dump", scratch.path() + "/dump.bin"}, nullptr),
              0);
    std::vector<uint8_t> dumped = oracle_read_file(scratch.path() + "/dump.bin");
    // For the first shape both sides are 2049 x 8 x 8 = 131136 bytes.
    ASSERT_EQ(dumped.size(), table.size()) << label;
    EXPECT_EQ(std::memcmp(dumped.data(), table.data(), table.size()), 0) << label;
  }
}

// This needs a process in which no 2x1 training object exists yet, so it has to run before the
// pass test that calls enh_train_2x1.
TEST(EnhanceTrainingHeader, generating_before_any_sample_writes_nothing) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // A copy of the live table, to show below that the refused generation left it unchanged.
  std::vector<int8_t> before(
      reinterpret_cast<int8_t*>(vutil_enhance_2x1_coeffs),
      reinterpret_cast<int8_t*>(vutil_enhance_2x1_coeffs) + sizeof vutil_enhance_2x1_coeffs);
  std::string printed =
      capture_stdout_of([&] { EXPECT_EQ(enh_2x1_write_header(scratch.path().c_str()), 0); });
  EXPECT_EQ(printed, "enh2x1: no samples: no coefficients generated\n");
  EXPECT_EQ(enh_2x1_training(), nullptr);
  EXPECT_TRUE(oracle_read_file(scratch.path() + "/vutil_enhance_2x1_coeffs.h").empty());
  EXPECT_EQ(std::memcmp(before.data(), vutil_enhance_2x1_coeffs, before.size()), 0);
}

// --- Recovery of known tables ---

// Random rows of `applied` non-negative taps summing to 64 (the rest zero) in every class.
template <int Positions>
void known_table(int8_t (&table)[enh_upscale_classes + 1][Positions][enh_upscale_taps], int applied,
                 uint32_t seed) {
  std::mt19937 random(seed);
  for (auto& block : table)
    for (auto& row : block) {
      std::memset(row, 0, sizeof row);
      // Handing out 64 units one by one makes the sum exactly 64 with no negative tap. The filter
      // is then a weighted mean whose result cannot leave 0 to 255, so no clipping disturbs the
      // relation that training has to recover.
      for (int unit = 0; unit < 64; ++unit) ++row[random() % applied];
    }
}

// Fills the live tables with known rows, upscales noise with them and trains on those results as
// if they were the targets. The trained tables must then match the known ones to within one step.
TEST(EnhanceTrainingRecovery, upscaler_tables_train_back_from_their_own_output) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // The 2x2 filter uses all 12 taps. The 3/2 filter uses only the first 9, so only those may be
  // non-zero in its known table.
  known_table(vutil_enhance_2x2_coeffs, 12, 21);
  known_table(vutil_enhance_15x15_coeffs, 9, 22);
  // Writing the headers below overwrites the live tables, so the known rows have to be saved
  // first.
  std::vector<int8_t> want_2x2(
      &vutil_enhance_2x2_coeffs[0][0][0],
      &vutil_enhance_2x2_coeffs[0][0][0] + sizeof vutil_enhance_2x2_coeffs);
  std::vector<int8_t> want_15x15(
      &vutil_enhance_15x15_coeffs[0][0][0],
      &vutil_enhance_15x15_coeffs[0][0][0] + sizeof vutil_enhance_15x15_coeffs);
  for (uint32_t n = 0; n < 10; ++n) {
    Picture source(352, 288), doubled(704, 576), three_halves(528, 432);
    source.bytes = noise(source.bytes.size(), 100 + n);
    // The assignment above may have replaced the buffer, so the surface is pointed at the new
    // bytes.
    surface_init_i420(352, 288, &source.s, source.bytes.data());
    ASSERT_EQ(enhance_2x2(&source.s, &doubled.s), 1);
    ASSERT_EQ(enhance_15x15(&source.s, &three_halves.s), 1);
    // The large picture is the wanted output and the small one supplies the inputs.
    enh_collect_2x2(doubled.luma(), 704, 704, 576, source.luma(), 352);
    enh_collect_15x15(three_halves.luma(), 528, 528, 432, source.luma(), 352, 352, 288);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(enh_2x2_write_header(scratch.path().c_str()), 1);
  EXPECT_EQ(enh_15x15_write_header(scratch.path().c_str()), 1);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(enh_2x2_training(), nullptr);
  // The noise puts no sample into class 0, so it cannot be recovered and the comparison starts at
  // class 1.
  EXPECT_EQ(enh_2x2_training()->counts[0], 0);
  // Inputs that are equal in every sample of a class (two medians of the same three
  // samples, say) cannot be told apart: only the sum of their taps is determined, and the
  // reduction puts it on one of them. Such groups are compared by their sums.
  auto groups_of = [](const matrix* m) {
    std::vector<int> group(enh_upscale_taps);
    for (int i = 0; i < enh_upscale_taps; ++i) {
      group[i] = i;
      // The expression is the sum over all samples of (input i - input j) squared, expanded into
      // elements of the normal equations. The samples are integers and their sums stay exact in a
      // double, so the result is 0 precisely when the two inputs never differ.
      for (int j = 0; j < i; ++j)
        if (m->at(i, i) + m->at(j, j) - 2 * m->at(i, j) == 0) {
          // Each group is named after its lowest member, so an input with no twin keeps its own
          // index.
          group[i] = group[j];
          break;
        }
    }
    return group;
  };
  int worst_2x2 = 0, worst_15x15 = 0, extra_taps = 0, grouped = 0;
  for (int c = 1; c < enh_upscale_classes; ++c) {
    EXPECT_GE(enh_2x2_training()->counts[c], 512) << c;
    EXPECT_GE(enh_15x15_training()->counts[c], 512) << c;
    std::vector<int> group = groups_of(enh_2x2_training()->matrices[c]);
    for (int p = 0; p < 4; ++p) {
      int got_sum[enh_upscale_taps] = {}, want_sum[enh_upscale_taps] = {};
      for (int k = 0; k < 12; ++k) {
        // Index into the flat copies, which follow the order class, position, tap. Class 1,
        // position 2, tap 3 is (4 + 2) x 12 + 3 = 75.
        size_t at = (static_cast<size_t>(c) * 4 + p) * 12 + k;
        got_sum[group[k]] += vutil_enhance_2x2_coeffs[c][p][k];
        want_sum[group[k]] += want_2x2[at];
        // Counts the taps that were merged into an earlier one, to prove below that the grouping
        // was really needed.
        grouped += group[k] != k;
        if (p == 0 && k < 9)
          worst_15x15 =
              std::max(worst_15x15, std::abs(vutil_enhance_15x15_coeffs[c][p][k] - want_15x15[at]));
        // Taps 9 to 11 are padding for the 3/2 filter and must be zero in all four positions.
        if (k >= 9) extra_taps += vutil_enhance_15x15_coeffs[c][p][k] != 0;
      }
      // Indices that do not name a group hold 0 on both sides, so running over all 12 does no
      // harm.
      for (int k = 0; k < 12; ++k)
        worst_2x2 = std::max(worst_2x2, std::abs(got_sum[k] - want_sum[k]));
    }
  }
  // Only medians coincide, and in some classes only.
  EXPECT_GT(grouped, 0);
  // The limit is what the three medians would give if they coincided in every one of 4 positions
  // and 255 classes, 3060 in all.
  EXPECT_LT(grouped, 4 * 3 * 255);
  // One unit is 1/64, the step of the quantised taps.
  EXPECT_LE(worst_2x2, 1);
  EXPECT_LE(worst_15x15, 1);
  // The 3/2 filter's extra inputs are always zero: singular pivots, coefficient 0.
  EXPECT_EQ(extra_taps, 0);
}

// --- Sharpening and the post-filter's target ---

TEST(EnhanceTrainingTargets, sharpening_and_the_edge_preserving_mean) {
  // Hand-worked pixels: each case is a 3 x 3 neighbourhood and the centre's new value.
  struct TargetCase {
    // Row by row, so n[4] is the centre and n[1], n[3], n[5] and n[7] are its direct neighbours.
    uint8_t n[9];
    int sharpened;
    // The same neighbourhood averaged at quantisers 15, 4 and 2. A lower quantiser narrows the
    // range of differences that the mean takes in.
    int mean_q15, mean_q4, mean_q2;
  };
  // Sharpening works in 24ths: the centre counts 24 times, and a side neighbour's difference is
  // subtracted twice, a corner's once. The dark pixel gives 480 - 8 x 235 - 4 x 235 = -2340,
  // limited to 0. The bright one gives 5760 + 12 x 240 = 8640, and 8640 / 24 = 360 is limited to
  // 255.
  const TargetCase cases[] = {
      // Flat: unchanged.
      {{100, 100, 100, 100, 100, 100, 100, 100, 100}, 100, 100, 100, 100},
      // R differs by 20 (> 8): acc = 2400 - 40 -> 98; the mean leaves it out (|d| >= T1).
      {{100, 100, 100, 100, 100, 120, 100, 100, 100}, 98, 100, 100, 100},
      // Small slopes below both limits: unchanged by sharpening; the mean takes them in.
      {{104, 103, 104, 103, 100, 103, 104, 103, 104}, 100, 102, 100, 100},
      // A dark pixel in a bright field: pushed below 0, limited to 0.
      {{255, 255, 255, 255, 20, 255, 255, 255, 255}, 0, 20, 20, 20},
      // A bright pixel in a dark field: limited to 255.
      {{0, 0, 0, 0, 240, 0, 0, 0, 0}, 255, 240, 240, 240},
      // acc = 240 - 4 x 30 - 4 x 15 = 60, and 60 / 24 truncates to 2.
      {{25, 25, 25, 25, 10, 25, 25, 25, 25}, 2, 10, 10, 10},
  };
  for (const TargetCase& c : cases) {
    // The neighbourhood fills the top left of a 4 x 4 picture, so its centre is at column 1, row
    // 1, which is index 5.
    Picture p(4, 4, 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) p.luma()[y * 4 + x] = c.n[y * 3 + x];
    // Sharpening changes its picture in place, so the input for the mean has to be saved first.
    Picture original(p);
    enhance_sharpen_3x3(&p.s);
    EXPECT_EQ(p.luma()[5], c.sharpened) << int(c.n[4]);
    EXPECT_EQ(p.luma()[0], original.luma()[0]);  // outer samples stay
    const int quantisers[3] = {15, 4, 2};
    const int means[3] = {c.mean_q15, c.mean_q4, c.mean_q2};
    for (int k = 0; k < 3; ++k) {
      Picture out(original);
      enh_edge_preserving_mean(original.luma(), 4, 4, 4, quantisers[k], out.luma(), 4);
      EXPECT_EQ(out.luma()[5], means[k]) << int(c.n[4]) << " q " << quantisers[k];
    }
  }
}

// --- Passes ---

// Sum over every class of element (row, column) of a training object's matrices: for row 4
// (the centre input X, which no mirror moves) and an output column, the sum of X times that
// output over all samples, whatever their classes.
double all_classes(const enh_training* t, int row, int column) {
  // Every product is an integer, so the sums are exact in a double and the tests may compare them
  // for equality. A null object, one that has not been trained yet, counts as 0.
  double sum = 0;
  // `<=` takes in the default class, which is stored after the ordinary ones.
  if (t)
    for (int c = 0; c <= t->classes; ++c) sum += t->matrices[c]->at(row, column);
  return sum;
}

// The H.263 encoder's reconstruction of `original` coded alone (an intra picture) at a fixed
// quantiser, by an encoder created for pictures up to width x height.
Picture code_at_fixed_quantiser(const Picture& original, int32_t quantiser, int width, int height) {
  // Starts as an all-zero picture, which is also what the caller gets if the encoder cannot be
  // created.
  Picture decoded(original.width, original.height);
  h263_create_words words{};
  words.width = width;
  words.height = height;
  words.reference_slots = 1;
  words.annex_word = h263_option_plusptype;
  words.core_word = 132;
  words.bitstream_bytes = 512 * 1024;
  words.packetiser_variant = 1;
  alg_handle encoder = ALG_create(&h263enc_alg, 0, &words);
  EXPECT_NE(encoder, 0u);
  if (!encoder) return decoded;
  // The quantiser asked for goes into the fourth field.
  rc_params params{0, 64000 / 30, 1, quantiser, 4, 1, 31, 0, 128, 0};
  ALG_activate(encoder);
  (void)ALG_control(encoder, venc_cmd_rate, &params);
  // The input structure takes a pointer to a non-const surface, hence the cast.
  venc_input input{0, const_cast<surface*>(&original.s)};
  (void)ALG_control(encoder, venc_cmd_input, &input);
  EXPECT_EQ(ALG_control(encoder, venc_cmd_encode, nullptr), 0);
  venc_recon_info recon{};
  // The planes are copied out while the encoder still exists, because recon holds only pointers to
  // them. The copy goes row by row because the encoder's strides can differ from the picture's
  // width.
  if (ALG_control(encoder, venc_cmd_recon, &recon) == 0) {
    const int w = original.width, h = original.height;
    for (int y = 0; y < h; ++y)
      std::memcpy(decoded.luma() + y * w, recon.y + y * recon.luma_stride, static_cast<size_t>(w));
    // In the packed picture U starts after the luma at width x height and V a quarter of that
    // later. For 64 x 48 these are offsets 3072 and 3840.
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(decoded.bytes.data() + w * h + y * w / 2, recon.u + y * recon.chroma_stride,
                  static_cast<size_t>(w / 2));
      std::memcpy(decoded.bytes.data() + w * h * 5 / 4 + y * w / 2,
                  recon.v + y * recon.chroma_stride, static_cast<size_t>(w / 2));
    }
  } else {
    ADD_FAILURE() << "no reconstruction";
  }
  (void)ALG_control(encoder, venc_cmd_before_delete, nullptr);
  ALG_deactivate(encoder);
  ALG_delete(encoder);
  return decoded;
}

// Checks when the quantiser is redrawn, how many samples a picture yields and, for the first
// picture, the exact sums that went into the matrices.
TEST(EnhanceTrainingPasses, post_filter_pass_codes_at_a_fixed_quantiser_redrawn_every_64_pictures) {
  // Fixes the sequence from which the pass draws its quantisers.
  media_random_seed(4321);
  // The value before the first draw, so no earlier test in the process may have run the
  // post-filter pass.
  EXPECT_EQ(enh_postprocess_fixed_quantiser(), 31);
  Picture picture(64, 48);
  std::mt19937 random(8);
  int32_t first = 0;
  Picture first_picture(64, 48);
  double first_sums[8] = {};
  std::string printed = capture_stdout_of([&] {
    // Picture 0 and picture 64 each draw a quantiser, so 65 pictures give exactly two messages.
    // The gradient peaks at 126 + 47 + 64 + 8 = 245 and never wraps round.
    for (int n = 0; n < 65; ++n) {
      // A smooth moving gradient with some noise, so every picture is coded.
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
          picture.luma()[y * 64 + x] = static_cast<uint8_t>(2 * x + y + n + random() % 9);
      enh_postprocess_train(&picture.s);
      if (n == 0) {
        first = enh_postprocess_fixed_quantiser();
        // An intra picture at a fixed quantiser: every macroblock has it.
        EXPECT_EQ(enh_threshold(), first);
        // Picture and sums are saved after the first pass only, because the next pictures add to
        // the same matrices.
        first_picture.copy_from(picture);
        // With 8 inputs the outputs start at column 8, so row k and column 8 + k hold input k
        // times target k.
        for (int k = 0; k < 8; ++k)
          first_sums[k] = all_classes(enh_postprocess_training(), k, 8 + k);
      }
    }
  });
  const int32_t second = enh_postprocess_fixed_quantiser();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 31);
  EXPECT_GE(second, 1);
  EXPECT_LE(second, 31);
  EXPECT_EQ(printed, "NEW FIXED_QUANT=" + std::to_string(first) +
                         "\nNEW FIXED_QUANT=" + std::to_string(second) + "\n");
  // Per picture: rows 4..43 across the 7 vertical edges, then the 5 horizontal edges across
  // columns 4..59.
  ASSERT_NE(enh_postprocess_training(), nullptr);
  // Each picture gives 40 rows x 7 edges = 280 samples and 5 edges x 56 columns = 280 more, so 65
  // pictures give 36400.
  EXPECT_EQ(enh_postprocess_training()->datapoints, 65 * (40 * 7 + 5 * 56));
  EXPECT_EQ(enh_postprocess_training()->counts[enh_postprocess_classes], 0);
  // The first picture's samples: reconstruction sample k times target sample k, summed
  // over both walks, made again from our own coding of it and the edge-preserving mean.
  Picture recon = code_at_fixed_quantiser(first_picture, first, surface_width_max, 1152);
  Picture target(first_picture);
  enh_edge_preserving_mean(first_picture.luma(), 64, 64, 48, first, target.luma(), 64);
  double want[8] = {};
  // Adds one product of reconstruction and target at the same pixel to the total for sample
  // position k.
  auto add = [&](int x, int y, int k) {
    want[k] += double(recon.luma()[y * 64 + x]) * target.luma()[y * 64 + x];
  };
  // A sample takes four pixels on either side of a block edge: for the edge at x = 8 these are
  // columns 4 to 11, and k counts along them.
  for (int y = 4; y <= 43; ++y)
    for (int x = 8; x <= 56; x += 8)
      for (int k = 0; k < 8; ++k) add(x - 4 + k, y, k);
  for (int y = 8; y <= 40; y += 8)
    for (int x = 4; x <= 59; ++x)
      for (int k = 0; k < 8; ++k) add(x, y - 4 + k, k);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(first_sums[k], want[k]) << k;
  // The reconstruction is not the target: the pass learns a real change.
  EXPECT_NE(recon.bytes, target.bytes);
  enh_set_threshold(enh_threshold_initial);
}

// Rebuilds each pass's samples independently and compares their number and the products of the
// centre input with each output. Earlier tests may already have trained the same objects, so only
// the increase is compared.
TEST(EnhanceTrainingPasses, upscaler_passes_collect_every_block_with_its_outputs) {
  Picture picture(192, 192);
  std::mt19937 random(12);
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 192; ++x)
      picture.luma()[y * 192 + x] = static_cast<uint8_t>((x * x / 7 + 3 * y) % 256 + random() % 5);
  auto datapoints = [](const enh_training* t) { return t ? t->datapoints : 0; };
  const enh_training* (*objects[3])() = {enh_2x2_training, enh_2x1_training, enh_15x15_training};
  // Outputs for each block: four for 2x2, two for 2x1 and four for 3/2, in the order of `objects`.
  const int outputs[3] = {4, 2, 4};
  int before_points[3];
  double before[3][4];
  for (int f = 0; f < 3; ++f) {
    before_points[f] = datapoints(objects[f]());
    // These filters have 12 inputs, so output p is in column 12 + p.
    for (int p = 0; p < outputs[f]; ++p) before[f][p] = all_classes(objects[f](), 4, 12 + p);
  }
  enh_train_2x2(&picture.s);
  enh_train_2x1(&picture.s);
  enh_train_15x15(&picture.s);

  // The passes' pictures, made again: the sharpened target and the scaler's small pictures.
  Picture target(picture), half(96, 96), third(128, 128);
  // Only the target is sharpened. The small pictures below are scaled from the picture as it was,
  // so the filters learn to sharpen as well as to enlarge.
  enhance_sharpen_3x3(&target.s);
  vutil_scale_surface(&picture.s, &half.s);
  vutil_scale_surface(&picture.s, &third.s);
  auto P = [&](int x, int y) { return static_cast<double>(target.luma()[y * 192 + x]); };
  double want[3][4] = {};
  int want_points[3] = {};
  // Blocks begin at 2 and stop before 188, which gives 93 positions in each direction.
  for (int r = 2; r < 192 - 4; r += 2)
    for (int c = 2; c < 192 - 4; c += 2) {
      // The small picture's pixel that the 2 x 2 output block comes from.
      const double x = half.luma()[(r / 2) * 96 + c / 2];
      const double block[4] = {P(c, r), P(c + 1, r), P(c, r + 1), P(c + 1, r + 1)};
      for (int p = 0; p < 4; ++p) want[0][p] += x * block[p];
      // The 2x1 target has full width but half the height, so two vertical neighbours are averaged
      // with halves rounded up: 10 and 13 give floor(24 / 2) = 12.
      want[1][0] += x * std::floor((block[0] + block[2] + 1) / 2);
      want[1][1] += x * std::floor((block[1] + block[3] + 1) / 2);
      ++want_points[0], ++want_points[1];
    }
  // 3/2: per 2 x 2 source block four orientations; the outputs of positions 0-3 as (column,
  // row) offsets in the 3 x 3 output block.
  const int corner[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // The orientations mirror the output block so that position 0 is always the corner nearest the
  // chosen source pixel. Position 3 is the middle of the 3 x 3 block in all four.
  const int places[4][4][2] = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                               {{2, 0}, {1, 0}, {2, 1}, {1, 1}},
                               {{0, 2}, {1, 2}, {0, 1}, {1, 1}},
                               {{2, 2}, {1, 2}, {2, 1}, {1, 1}}};
  // The blocks begin at 2 and stop before 124, which makes 61 positions in each direction, each
  // used four times.
  for (int g = 2; g < 128 - 4; g += 2)
    for (int i = 2; i < 128 - 4; i += 2)
      for (int o = 0; o < 4; ++o) {
        const double x = third.luma()[(g + corner[o][1]) * 128 + i + corner[o][0]];
        // The source columns are even, so 3 * i / 2 is exact: source column 2 maps to output
        // column 3.
        for (int p = 0; p < 4; ++p)
          want[2][p] += x * P(3 * i / 2 + places[o][p][0], 3 * g / 2 + places[o][p][1]);
        ++want_points[2];
      }
  EXPECT_EQ(want_points[0], 93 * 93);
  EXPECT_EQ(want_points[2], 4 * 61 * 61);
  for (int f = 0; f < 3; ++f) {
    ASSERT_NE(objects[f](), nullptr) << f;
    EXPECT_EQ(datapoints(objects[f]()) - before_points[f], want_points[f]) << f;
    for (int p = 0; p < outputs[f]; ++p)
      EXPECT_EQ(all_classes(objects[f](), 4, 12 + p) - before[f][p], want[f][p]) << f << " " << p;
  }
}

// Runs the tool as a separate process, so its training starts from nothing whatever the other
// tests have done.
TEST(EnhanceTrainingPasses, the_tool_writes_the_four_headers) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_BIN_DIR) + "/enh_train";
  const std::string input = scratch.path() + "/in.yuv";
  // Three generated test pictures in raw I420, the format the tool reads together with the size
  // given on its command line.
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=192x192:rate=30", "-frames:v", "3", "-pix_fmt",
                             "yuv420p", "-f", "rawvideo", input},
                            nullptr),
            0);
  std::string printed;
  ASSERT_EQ(oracle_tool_run({tool, "--seed", "7", scratch.path(), input, "192x192"}, &printed), 0);
  EXPECT_NE(printed.find("enh_train: 3 pictures of " + input + "\n"), std::string::npos);
  EXPECT_NE(printed.find("Enh Postprocess: Generate coefficients\n"), std::string::npos);
  EXPECT_NE(printed.find("Generate coefficients done\n"), std::string::npos);
  const char* files[] = {"vutil_enhance_postprocess_coeffs.h", "vutil_enhance_2x2_coeffs.h",
                         "vutil_enhance_15x15_coeffs.h", "vutil_enhance_2x1_coeffs.h"};
  const char* guards[] = {"__ENHANCE_postprocess_COEFFS_H", "__ENHANCE_2x2_COEFFS_H",
                          "__ENHANCE_15x15_COEFFS_H", "__ENHANCE_2x1_COEFFS_H"};
  for (int k = 0; k < 4; ++k) {
    std::vector<uint8_t> bytes = oracle_read_file(scratch.path() + "/" + files[k]);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind(std::string("#ifndef ") + guards[k] + "\n", 0), 0u) << files[k];
  }
  // The same seed gives the same tables.
  const std::string again = scratch.path() + "/again";
  ASSERT_EQ(oracle_tool_run({"mkdir", again}, nullptr), 0);
  ASSERT_EQ(oracle_tool_run({tool, "--seed", "7", again, input, "192x192"}, nullptr), 0);
  for (const char* file : files)
    EXPECT_EQ(oracle_read_file(again + "/" + file), oracle_read_file(scratch.path() + "/" + file))
        << file;
  // Bad arguments and unreadable files.
  EXPECT_EQ(oracle_tool_run({tool, scratch.path(), input, "190x192"}, nullptr), 2);
  // Status 2 stands for arguments that cannot be used, here a file without its size and then
  // --seed without a value. Status 1 stands for a file that cannot be read or a directory that
  // cannot be written.
  EXPECT_EQ(oracle_tool_run({tool, scratch.path(), input}, nullptr), 2);
  EXPECT_EQ(oracle_tool_run({tool, "--seed"}, nullptr), 2);
  EXPECT_EQ(
      oracle_tool_run({tool, scratch.path(), scratch.path() + "/missing.yuv", "192x192"}, nullptr),
      1);
  EXPECT_EQ(oracle_tool_run({tool, scratch.path() + "/no/such/dir", input, "192x192"}, nullptr), 1);
}

// --- The committed tables on held-out photographs ---

void load_trained_tables() {
  // Copies the committed tables over the live ones that the filters read. The sizes come from the
  // live arrays, so the headers must have the same shape.
  std::memcpy(vutil_enhance_postprocess_coeffs, trained_postprocess::coeffs,
              sizeof vutil_enhance_postprocess_coeffs);
  // Has to follow the copy, since it works on the live post-filter table.
  enh_postprocess_sanitise();
  std::memcpy(vutil_enhance_2x2_coeffs, trained_2x2::coeffs, sizeof vutil_enhance_2x2_coeffs);
  std::memcpy(vutil_enhance_15x15_coeffs, trained_15x15::coeffs, sizeof vutil_enhance_15x15_coeffs);
}

// A held-out photograph decoded as the training recipe decodes its pictures: width 1280,
// height in proportion at a multiple of 16.
Picture decode_photo(const std::string& name, const std::string& directory) {
  const std::string out = directory + "/" + name + ".yuv";
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                             std::string(TB_SHARED_DIR) + "/data/photos/" + name + ".jpg", "-vf",
                             "scale=1280:-16", "-pix_fmt", "yuv420p", "-f", "rawvideo", out},
                            nullptr),
            0);
  std::vector<uint8_t> bytes = oracle_read_file(out);
  // The height is derived from the file's size: a row of 1280 pixels takes 1280 x 3 / 2 = 1920
  // bytes, so 1843200 bytes mean 960 rows.
  Picture p(1280, static_cast<int>(bytes.size() / (1280 * 3 / 2)));
  EXPECT_EQ(bytes.size(), p.bytes.size());
  // Replaces the buffer, so the surface must be initialised again on the next line.
  p.bytes = bytes;
  surface_init_i420(p.width, p.height, &p.s, p.bytes.data());
  return p;
}

// ffmpeg's bicubic scaling of `small` to width x height.
Picture ffmpeg_bicubic(const Picture& small, int width, int height, const std::string& directory) {
  // The file names are fixed, so each call overwrites the files of the previous one in the same
  // directory.
  oracle_write_file(directory + "/small.yuv", small.bytes);
  const std::string out = directory + "/bicubic.yuv";
  EXPECT_EQ(oracle_tool_run(
                {"ffmpeg",
                 "-nostdin",
                 "-v",
                 "error",
                 "-y",
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 "yuv420p",
                 "-s",
                 std::to_string(small.width) + "x" + std::to_string(small.height),
                 "-i",
                 directory + "/small.yuv",
                 "-vf",
                 "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=bicubic",
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 "yuv420p",
                 out},
                nullptr),
            0);
  Picture p(width, height);
  std::vector<uint8_t> bytes = oracle_read_file(out);
  EXPECT_EQ(bytes.size(), p.bytes.size());
  // Output of the wrong size is not taken over. The picture then stays all zero and keeps a buffer
  // that fits its surface.
  if (bytes.size() == p.bytes.size()) p.bytes = bytes;
  surface_init_i420(width, height, &p.s, p.bytes.data());
  return p;
}

// One upscaler: the original shrunk by the scaler, upscaled by the trained and the starter
// table, measured against the sharpened original (the training target) and the original.
void check_upscaler(const std::string& label, const Picture& original, int num, int den,
                    int (*upscale)(const surface*, surface*), enh_table starter,
                    const std::string& directory) {
  // The factor is num / den: for 3/2 a width of 1248 shrinks to 1248 x 2 / 3 = 832. The original's
  // size must divide evenly, or the upscaled picture would not match it.
  Picture small(original.width * den / num, original.height * den / num);
  vutil_scale_surface(&original.s, &small.s);
  Picture target(original);
  enhance_sharpen_3x3(&target.s);
  Picture trained(original.width, original.height), plain(original.width, original.height);
  // Both measurements go through the same live table, so the order matters: load the trained one,
  // upscale, replace it with the starter, upscale again. Loading anew on each call undoes the
  // starter table left by the call before.
  load_trained_tables();
  ASSERT_EQ(upscale(&small.s, &trained.s), 1) << label;
  enh_fill_starter(starter);
  ASSERT_EQ(upscale(&small.s, &plain.s), 1) << label;
  Picture bicubic = ffmpeg_bicubic(small, original.width, original.height, directory);
  const double t = luma_psnr(trained, target), s = luma_psnr(plain, target),
               b = luma_psnr(bicubic, target);
  std::printf(
      "%s: against the sharpened original: trained %.2f dB, starter %.2f dB, ffmpeg "
      "bicubic %.2f dB; against the original: trained %.2f dB, starter %.2f dB, ffmpeg "
      "bicubic %.2f dB\n",
      label.c_str(), t, s, b, luma_psnr(trained, original), luma_psnr(plain, original),
      luma_psnr(bicubic, original));
  // Only the comparison of trained and starter tables against the training target is asserted. The
  // other figures are just printed.
  EXPECT_GT(t, s) << label;
}

// The post-filter on the H.263 encoder's reconstruction at a fixed quantiser, measured
// against the edge-preserving mean of the original (the training target) and the original.
void check_post_filter(const std::string& label, const Picture& original, int32_t quantiser) {
  // Filter and encoder use the same quantiser, because it selects the group of classes within the
  // trained table.
  Picture decoded = code_at_fixed_quantiser(original, quantiser, original.width, original.height);
  Picture target(original);
  enh_edge_preserving_mean(original.luma(), original.width, original.width, original.height,
                           quantiser, target.luma(), target.width);
  load_trained_tables();
  Picture filtered(original.width, original.height);
  ASSERT_EQ(enh_postprocess_apply(&decoded.s, &filtered.s, quantiser), 1);
  const double f = luma_psnr(filtered, target), u = luma_psnr(decoded, target);
  std::printf(
      "%s q %d: against the edge-preserving mean: post-filtered %.2f dB, unfiltered "
      "%.2f dB; against the original: post-filtered %.2f dB, unfiltered %.2f dB\n",
      label.c_str(), quantiser, f, u, luma_psnr(filtered, original), luma_psnr(decoded, original));
  // The filter must bring the decoded picture closer to the training target than leaving it alone
  // does. The figures against the original are for information only.
  EXPECT_GT(f, u) << label << " q " << quantiser;
}

// A failed ASSERT leaves only the function it is in, so a problem with one photograph does not
// stop the checks of the next.
void check_held_out(const std::string& name) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  Picture original = decode_photo(name, scratch.path());
  ASSERT_EQ(original.bytes.size(), static_cast<size_t>(original.width) * original.height * 3 / 2);
  check_upscaler(name + " 2x2", original, 2, 1, enhance_2x2, enh_table::upscale_2x2,
                 scratch.path());
  // The 3/2 filter as trained: the top-left region of multiples of 96.
  Picture region(original.width / 96 * 96, original.height / 96 * 96);
  surface_yuv420_copy(&original.s, 0, 0, region.width, region.height, &region.s);
  check_upscaler(name + " 3/2", region, 3, 2, enhance_15x15, enh_table::upscale_15x15,
                 scratch.path());
  // The post-filter is tested on the whole photograph, at two quantisers.
  for (int32_t q : {15, 25}) check_post_filter(name, original, q);
}

// One photograph keeps this test short. The one below repeats it with two more.
TEST(EnhanceTrainedTables, beat_the_starter_tables_and_no_filtering_on_a_held_out_photograph) {
  check_held_out("Dune");
}

TEST(EnhanceTrainedTablesLong,
     beat_the_starter_tables_and_no_filtering_on_every_held_out_photograph) {
  for (const char* name : {"Dune", "LadyBird", "Wood"}) check_held_out(name);
}

}  // namespace
