// H.264 encoder neighbour prediction: the 16x16 vector predictor and P_Skip vector against
// cases worked by hand from ITU-T H.264 8.4.1.1 and 8.4.1.3, the predicted Intra_4x4 mode of
// 8.3.1.1 (an available neighbour not coded Intra_4x4 counts as DC in the minimum), and the
// decision's per-QP tables and costs; the DC quantisers and their 2048 limit.
#include "video/h264/h264_enc_mb_pred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/base/h264_enc_tables.h"
#include "platform/cpu.h"
#include "video/h264/h264_enc_quant.h"

namespace {

using nb = h264_enc_mv_neighbour;
constexpr nb kNone{false, false, {0}};
constexpr nb kIntra{true, false, {0}};
constexpr nb inter(int x, int y) {
  return {true, true, mv_word_xy::make(x, y)};
}

struct mv_case {
  const char* name;
  nb a, b, c, d;
  int px, py;  // predictor
  int sx, sy;  // P_Skip vector
  int spread;
};

TEST(H264EncMbPred, vector_predictor_and_skip_vector) {
  const mv_case cases[] = {
      {"no neighbour", kNone, kNone, kNone, kNone, 0, 0, 0, 0, 255},
      {"only left inter (first row)", inter(6, -2), kNone, kNone, kNone, 6, -2, 0, 0, 255},
      {"left inter, others intra", inter(6, -2), kIntra, kIntra, kIntra, 6, -2, 6, -2, 255},
      {"median of three", inter(4, 9), inter(-3, 1), inter(8, 5), kNone, 4, 5, 4, 5,
       (0 + 4) + (7 + 4) + (4 + 0)},
      {"C missing takes D", inter(4, 9), inter(-3, 1), kNone, inter(0, 20), 0, 9, 0, 9,
       (4 + 0) + (3 + 8) + (0 + 11)},
      {"only B inter", kIntra, inter(12, -7), kIntra, kIntra, 12, -7, 12, -7, 255},
      {"A zero vector gives skip 0", inter(0, 0), inter(10, 10), inter(10, 10), kNone, 10, 10, 0, 0,
       0 + 20 + 0},
      {"B zero vector gives skip 0", inter(10, 10), inter(0, 0), inter(10, 10), kNone, 10, 10, 0, 0,
       20},
      {"intra A (vector 0) does not give skip 0", kIntra, inter(10, 2), inter(14, 6), kNone, 10, 2,
       10, 2, (10 + 2) + 0 + (4 + 4)},  // intra A counts as vector 0
      {"B missing (slice start) gives skip 0", inter(5, 5), kNone, kNone, kNone, 5, 5, 0, 0, 255},
      {"all intra", kIntra, kIntra, kIntra, kIntra, 0, 0, 0, 0, 255},
  };
  for (const mv_case& c : cases) {
    const h264_enc_mv_prediction p = h264_enc_predict_mv(c.a, c.b, c.c, c.d);
    EXPECT_EQ(p.predictor.x(), c.px) << c.name;
    EXPECT_EQ(p.predictor.y(), c.py) << c.name;
    EXPECT_EQ(p.skip.x(), c.sx) << c.name;
    EXPECT_EQ(p.skip.y(), c.sy) << c.name;
    EXPECT_EQ(p.spread, c.spread) << c.name;
  }
}

// The vector helpers work on both components at once: each must agree with the per-component
// median and distance on every lane, for vectors of either sign and at the analysis' limits.
TEST(H264EncMbPred, vector_median_and_distances_agree_per_component) {
  using h264_enc_detail::median_of_three;
  using h264_enc_detail::vector_distance;
  const int extremes[] = {-2048, -129, -128, -127, -1, 0, 1, 124, 127, 128, 2047};
  std::vector<mv_word_xy> vectors;
  for (const int x : extremes)
    for (const int y : extremes) vectors.push_back(mv_word_xy::make(x, y));
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 20) - 2048;  // -2048..2047
  };
  for (int i = 0; i < 200; ++i) vectors.push_back(mv_word_xy::make(next(), next()));
  const size_t n = vectors.size();
  for (size_t i = 0; i < 20000; ++i) {
    const mv_word_xy a = vectors[i % n], b = vectors[(i * 7 + 3) % n],
                     c = vectors[(i * 13 + 5) % n];
    const mv_word_xy p = vectors[(i * 31 + 11) % n];
    const mv_word_xy median = h264_enc_detail::median_vector(a, b, c);
    ASSERT_EQ(median.x(), median_of_three(a.x(), b.x(), c.x())) << i;
    ASSERT_EQ(median.y(), median_of_three(a.y(), b.y(), c.y())) << i;
    ASSERT_EQ(h264_enc_detail::distance_sum(a, b, c, p),
              vector_distance(a, p) + vector_distance(b, p) + vector_distance(c, p))
        << i;
  }
}

TEST(H264EncMbPred, predicted_intra4x4_mode) {
  const int none = h264_enc_intra4x4_unavailable;
  const int not4x4 = h264_enc_intra4x4_dc;  // available, Intra_16x16 or inter
  EXPECT_EQ(h264_enc_predicted_intra4x4_mode(none, 0), 2);
  EXPECT_EQ(h264_enc_predicted_intra4x4_mode(7, none), 2);
  EXPECT_EQ(h264_enc_predicted_intra4x4_mode(5, 8), 5);
  // The reviewed fault: an available neighbour that is not Intra_4x4 takes part as 2, so the
  // other one's smaller mode wins.
  EXPECT_EQ(h264_enc_predicted_intra4x4_mode(not4x4, 0), 0);
  EXPECT_EQ(h264_enc_predicted_intra4x4_mode(1, not4x4), 1);
  EXPECT_EQ(h264_enc_predicted_intra4x4_mode(not4x4, 6), 2);
}

TEST(H264EncMbPred, per_qp_tables_and_costs) {
  const h264_enc_table* t = &h264_enc_default_table;
  EXPECT_EQ(h264_enc_lambda(t, 0), 1);
  EXPECT_EQ(h264_enc_lambda(t, 12), 1);
  EXPECT_EQ(h264_enc_lambda(t, 16), 2);
  EXPECT_EQ(h264_enc_lambda(t, 51), 91);
  EXPECT_EQ(h264_enc_threshold(0), 2);
  EXPECT_EQ(h264_enc_threshold(26), 38);
  EXPECT_EQ(h264_enc_threshold(51), 683);
  EXPECT_EQ(h264_enc_mv_cost(4, 0, 0), 8);
  EXPECT_EQ(h264_enc_mv_cost(4, -1, 0), 16);
  EXPECT_EQ(h264_enc_mv_cost(3, 5, -8), 3 * (2 + 6 + 8));

  const struct {
    int16_t scan[16];
    int cost;
  } blocks[] = {
      {{}, 0},
      {{1}, 3},
      {{0, -1}, 2},
      {{0, 0, 1, 0, 0, 0, 1}, 2 + 1},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, -1}, 0 + 2},  // isolated +-1 late: cheap
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, h264_enc_cost_keep},
  };
  for (const auto& b : blocks) EXPECT_EQ(h264_enc_coefficient_cost(b.scan, 16), b.cost);
  // Only `count` positions are read: the 2 in the last position lies outside 15 of them.
  EXPECT_EQ(h264_enc_coefficient_cost(blocks[5].scan, 15), 0);
  EXPECT_EQ(h264_enc_coefficient_cost(blocks[1].scan, 1), 3);
}

TEST(H264EncMbPred, neighbour_word_and_vector_bounds) {
  // A 4-macroblock-wide picture, slice from macroblock 5; macroblock 6 (top of 10) is intra.
  h264_enc_mb_record records[16] = {};
  records[6].flags = h264_enc_mb_intra;
  const uint16_t all = 0x3ff;
  EXPECT_EQ(h264_enc_neighbour_word(records, 0, 0, 0, 4), 0x300);
  EXPECT_EQ(h264_enc_neighbour_word(records, 5, 1, 5, 4), 0x300);  // first of the slice
  EXPECT_EQ(h264_enc_neighbour_word(records, 6, 2, 5, 4), 0x303);
  // Macroblock 9: left 8 (first column) inside; top 5, top-right 6 (intra), top-left 4 (before
  // the slice).
  EXPECT_EQ(h264_enc_neighbour_word(records, 9, 1, 5, 4), 0x300 | 0x03 | 0x0c | 0x10);
  EXPECT_EQ(h264_enc_neighbour_word(records, 10, 2, 5, 4), 0x300 | 0x03 | 0x04 | 0x30 | 0xc0);
  EXPECT_EQ(h264_enc_neighbour_word(records, 11, 3, 0, 4),
            0x300 | 0x03 | 0x0c | 0x40);  // last column, top-left 6 intra
  EXPECT_EQ(h264_enc_neighbour_word(records, 14, 2, 0, 4), all);
  EXPECT_EQ(h264_enc_neighbour_word(records, 12, 0, 0, 4), 0x300 | 0x0c | 0x30);  // first column

  const struct {
    int run_position;
    bool last_column;
    h264_enc_mv_bounds bounds;
  } cases[] = {{0, false, {-64, 124, -48, 44}},
               {5, false, {-128, 124, -48, 44}},
               {10, false, {-128, 60, -48, 44}},
               {3, true, {-128, 60, -48, 44}},
               {0, true, {-64, 60, -48, 44}}};
  for (const auto& c : cases) {
    const h264_enc_mv_bounds b = h264_enc_vector_bounds(c.run_position, c.last_column);
    EXPECT_EQ(b.min_x, c.bounds.min_x);
    EXPECT_EQ(b.max_x, c.bounds.max_x);
    EXPECT_EQ(b.min_y, c.bounds.min_y);
    EXPECT_EQ(b.max_y, c.bounds.max_y);
  }
}

TEST(H264EncQuant, dc_levels_and_their_limit) {
  const h264_enc_table* t = &h264_enc_default_table;
  EXPECT_EQ(h264_enc_quant_offset(0, true), 10922u);
  EXPECT_EQ(h264_enc_quant_offset(0, false), 5461u);
  EXPECT_EQ(h264_enc_quant_offset(6, false), 10922u);
  // A flat chroma residual of 255: each 4x4 DC is 16 x 255, the 2x2 transform puts 16320 in
  // the first place. Unlimited that is 2967 at QPc 1 and 2331 at QPc 3, beyond the level
  // escape; 816 at QPc 12 stays.
  const struct {
    int q;
    int level;
  } cases[] = {{1, 2048}, {3, 2048}, {12, 816}};
  for (const auto& c : cases) {
    int16_t dc[4] = {4080, 4080, 4080, 4080};
    h264_enc_chroma_dc_transform(dc);
    EXPECT_EQ(dc[0], 16320);
    EXPECT_EQ(dc[1] | dc[2] | dc[3], 0);
    EXPECT_EQ(h264_enc_quant_dc(t, dc, 4, c.q, true), 1);
    EXPECT_EQ(dc[0], c.level) << "QPc " << c.q;
  }
  int16_t negative[4] = {-16320, -5, 0, 3};
  EXPECT_EQ(h264_enc_quant_dc(t, negative, 4, 0, false), 2);
  EXPECT_EQ(negative[0], -2048);
  EXPECT_EQ(negative[1], -1);  // (5 x 13107 + 2 x 5461) >> 16
  EXPECT_EQ(negative[3], 0);   // (3 x 13107 + 2 x 5461) >> 16
  int16_t transform[4] = {1, 2, 3, 4};
  h264_enc_chroma_dc_transform(transform);
  EXPECT_EQ(transform[0], 10);
  EXPECT_EQ(transform[1], -2);
  EXPECT_EQ(transform[2], -4);
  EXPECT_EQ(transform[3], 0);
}

}  // namespace

namespace {

// Sources built from the neighbours so that one prediction matches exactly (or several tie).
TEST(H264EncMbPred, intra16_analysis_and_ties) {
  h264_intra_pred_table kernels;
  h264_intra_pred_init(&kernels, h264_side::encoder, 0);
  // The machine's analysis (the reference body's is compared with it below).
  h264_intra_pred_table machine;
  h264_intra_pred_init(&machine, h264_side::encoder, platform_cpu_flags());
  auto analysis = [&](const uint8_t* top, const uint8_t* left, unsigned available, const uint8_t* source,
                      int* mode) {
    return h264_intra_16x16_analysis(&machine, top, left, 1, available, source, 16, mode);
  };
  uint8_t top_row[17];
  uint8_t* top = top_row + 1;
  uint8_t left[16];
  for (int i = 0; i < 16; ++i) top[i] = uint8_t(40 + 9 * i), left[i] = uint8_t(200 - 7 * i);
  top[-1] = 100;
  const unsigned all = h264_intra_top | h264_intra_left | h264_intra_top_left;
  uint8_t source[16 * 16];
  int mode = -1;

  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) source[y * 16 + x] = top[x];
  EXPECT_EQ(analysis(top, left, all, source, &mode), 0);
  EXPECT_EQ(mode, h264_enc_i16_vertical);
  // The compatible mode has no top: vertical is not tried.
  EXPECT_GT(analysis(top, left, h264_intra_left, source, &mode), 0);
  EXPECT_NE(mode, h264_enc_i16_vertical);

  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) source[y * 16 + x] = left[y];
  EXPECT_EQ(analysis(top, left, all, source, &mode), 0);
  EXPECT_EQ(mode, h264_enc_i16_horizontal);

  // Flat neighbours and a flat source: every mode predicts exactly; DC wins the tie.
  std::memset(top_row, 77, sizeof top_row);
  std::memset(left, 77, sizeof left);
  std::memset(source, 77, sizeof source);
  EXPECT_EQ(analysis(top, left, all, source, &mode), 0);
  EXPECT_EQ(mode, h264_enc_i16_dc);
  // Horizontal and vertical tie below DC: horizontal wins.
  for (int i = 0; i < 16; ++i) top[i] = left[i] = i < 8 ? 0 : 200;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) source[y * 16 + x] = x < 8 && y < 8 ? 0 : 200;
  EXPECT_EQ(analysis(top, left, h264_intra_top | h264_intra_left, source, &mode),
            64 * 200);
  EXPECT_EQ(mode, h264_enc_i16_horizontal);

  // A plane: the standard's plane prediction of a linear ramp matches only by plane.
  for (int i = 0; i < 16; ++i) top[i] = uint8_t(20 + 4 * i), left[i] = uint8_t(20 + 3 * i);
  top[-1] = 17;
  kernels.intra_16x16(top, left, all, source, 16, h264_enc_i16_plane);
  EXPECT_EQ(analysis(top, left, all, source, &mode), 0);
  EXPECT_EQ(mode, h264_enc_i16_plane);
  // No neighbour: DC of 128.
  EXPECT_EQ(analysis(top, left, 0, source, &mode), [&] {
    int sad = 0;
    for (uint8_t v : source) sad += v > 128 ? v - 128 : 128 - v;
    return sad;
  }());
  EXPECT_EQ(mode, h264_enc_i16_dc);
}

// The analysis (the reference body and the machine's) against forming each prediction with
// the reference bodies and measuring it sample by sample: random and extreme neighbours (a
// steep plane, flat 0 and 255 edges), every availability, the left column read in place from
// a picture (stride 24) and from an array, so a wrong DC sum, plane gradient or left sample
// changes a SAD or the mode.
TEST(H264EncMbPred, intra16_analysis_agrees_with_formed_predictions) {
  h264_intra_pred_table kernels;
  h264_intra_pred_init(&kernels, h264_side::encoder, 0);
  h264_intra_pred_table machine;
  h264_intra_pred_init(&machine, h264_side::encoder, platform_cpu_flags());
  constexpr ptrdiff_t kPictureStride = 24;
  const unsigned top_left = h264_intra_top_left;
  const unsigned availabilities[] = {0, h264_intra_left, h264_intra_top, h264_intra_top | h264_intra_left,
                                     h264_intra_top | h264_intra_left | top_left};
  const unsigned seed = 0x5eed1416u;
  uint32_t state = seed;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return uint8_t(state >> 24);
  };
  for (int trial = 0; trial < 400; ++trial) {
    uint8_t top_row[17], left[16], source[16 * 16];
    uint8_t* top = top_row + 1;
    const int kind = trial % 5;
    for (int i = -1; i < 16; ++i) top[i] = kind == 1 ? 255 : kind == 2 ? 0 : kind == 3 ? uint8_t(i < 0 ? 0 : 17 * i) : next();
    for (int i = 0; i < 16; ++i) left[i] = kind == 1 ? 255 : kind == 2 ? 0 : kind == 3 ? uint8_t(255 - 17 * i) : next();
    for (uint8_t& v : source) v = kind == 4 ? uint8_t(next() & 1 ? 255 : 0) : next();
    for (unsigned available : availabilities) {
      int expected = -1, expected_mode = -1;
      const struct {
        int mode;
        unsigned needs;
      } trials[] = {{h264_enc_i16_dc, 0},
                    {h264_enc_i16_horizontal, h264_intra_left},
                    {h264_enc_i16_vertical, h264_intra_top},
                    {h264_enc_i16_plane, h264_intra_top | h264_intra_left | top_left}};
      for (const auto& t : trials) {
        if ((available & t.needs) != t.needs) continue;
        uint8_t prediction[16 * 16];
        kernels.intra_16x16(top, left, available, prediction, 16, t.mode);
        int value = 0;
        for (int i = 0; i < 256; ++i) value += std::abs(prediction[i] - source[i]);
        if (expected < 0 || value < expected) expected = value, expected_mode = t.mode;
      }
      // The left column as a picture holds it, one sample a row, the other samples foreign.
      uint8_t picture[16 * kPictureStride];
      for (uint8_t& v : picture) v = next();
      for (int i = 0; i < 16; ++i) picture[i * kPictureStride + 5] = left[i];
      for (const h264_intra_pred_table* table : {&kernels, &machine})
        for (const ptrdiff_t stride : {ptrdiff_t{1}, kPictureStride}) {
          const uint8_t* column = stride == 1 ? left : picture + 5;
          int mode = -1;
          EXPECT_EQ(h264_intra_16x16_analysis(table, top, column, stride, available, source, 16, &mode), expected)
              << "seed " << seed << " trial " << trial << " available " << available << " stride " << stride;
          EXPECT_EQ(mode, expected_mode)
              << "seed " << seed << " trial " << trial << " available " << available << " stride " << stride;
        }
    }
  }
}

}  // namespace

namespace {

TEST(H264EncMbPred, chroma_intra_analysis) {
  h264_intra_pred_table kernels;
  h264_intra_pred_init(&kernels, h264_side::encoder, 0);
  // The machine's SAD kernels: the analysis takes its SADs from them.
  h264_enc_sad_kernels sad;
  h264_sad_init(&sad, platform_cpu_flags());
  uint8_t cb_top_row[9], cr_top_row[9], cb_left[8], cr_left[8];
  uint8_t* cb_top = cb_top_row + 1;
  uint8_t* cr_top = cr_top_row + 1;
  for (int i = 0; i < 8; ++i) {
    cb_top[i] = uint8_t(30 + 20 * i), cb_left[i] = uint8_t(90 + 5 * i);
    cr_top[i] = uint8_t(200 - 10 * i), cr_left[i] = uint8_t(60 + 15 * i);
  }
  cb_top[-1] = cr_top[-1] = 120;
  const unsigned all = h264_intra_top | h264_intra_left | h264_intra_top_left;
  // Sources: both planes as one mode predicts them; mode 2 (vertical) is exact.
  uint8_t source[2][8 * 8], cb[64], cr[64];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) source[0][y * 8 + x] = cb_top[x], source[1][y * 8 + x] = cr_top[x];
  int mode = -1;
  EXPECT_EQ(h264_enc_chroma_intra_analysis(&kernels, &sad, cb_top, cb_left, cr_top, cr_left, all,
                                           source[0], source[1], 8, &mode, cb, cr),
            0);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(0, std::memcmp(cb, source[0], 64));
  EXPECT_EQ(0, std::memcmp(cr, source[1], 64));
  // Without the top row vertical is not tried.
  EXPECT_GT(h264_enc_chroma_intra_analysis(&kernels, &sad, cb_top, cb_left, cr_top, cr_left,
                                           h264_intra_left, source[0], source[1], 8, &mode, cb, cr),
            0);
  EXPECT_NE(mode, 2);
  // Flat everything: all four tie, DC (0) stays.
  std::memset(cb_top_row, 50, 9), std::memset(cr_top_row, 50, 9);
  std::memset(cb_left, 50, 8), std::memset(cr_left, 50, 8), std::memset(source, 50, sizeof source);
  EXPECT_EQ(h264_enc_chroma_intra_analysis(&kernels, &sad, cb_top, cb_left, cr_top, cr_left, all,
                                           source[0], source[1], 8, &mode, cb, cr),
            0);
  EXPECT_EQ(mode, 0);
}

// The analysis against each mode formed by the reference bodies and measured sample by sample:
// random and extreme planes (a source of 255 over neighbours of 0), a source stride wider than
// the block, every availability; a wrong row or plane in the SADs changes a figure or the mode.
TEST(H264EncMbPred, chroma_intra_analysis_agrees_with_formed_predictions) {
  h264_intra_pred_table kernels;
  h264_intra_pred_init(&kernels, h264_side::encoder, 0);
  h264_enc_sad_kernels sad;
  h264_sad_init(&sad, platform_cpu_flags());
  const unsigned all = h264_intra_top | h264_intra_left | h264_intra_top_left;
  const unsigned availabilities[] = {0, h264_intra_left, h264_intra_top, h264_intra_top | h264_intra_left, all};
  const unsigned seed = 0xc4c0a17u;
  uint32_t state = seed;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return uint8_t(state >> 24);
  };
  constexpr ptrdiff_t kStride = 24;
  for (int trial = 0; trial < 300; ++trial) {
    uint8_t top_rows[2][9], lefts[2][8], sources[2][8 * kStride];
    const int kind = trial % 4;
    for (int plane = 0; plane < 2; ++plane) {
      for (uint8_t& v : top_rows[plane]) v = kind == 1 ? 0 : next();
      for (uint8_t& v : lefts[plane]) v = kind == 1 ? 0 : kind == 2 ? 255 : next();
      for (uint8_t& v : sources[plane]) v = kind == 1 ? 255 : kind == 3 ? uint8_t(next() & 0x80 ? 255 : 0) : next();
    }
    const uint8_t* tops[2] = {top_rows[0] + 1, top_rows[1] + 1};
    for (unsigned available : availabilities) {
      constexpr unsigned kNeeds[4] = {0, h264_intra_left, h264_intra_top, all};
      int expected = -1, expected_mode = -1;
      uint8_t expected_predictions[2][64] = {};
      for (int m = 0; m < 4; ++m) {
        if ((available & kNeeds[m]) != kNeeds[m]) continue;
        uint8_t formed[2][64];
        h264_intra_chroma(&kernels, m, tops[0], lefts[0], tops[1], lefts[1], available, formed[0], formed[1], 8);
        int value = 0;
        for (int plane = 0; plane < 2; ++plane)
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) value += std::abs(formed[plane][y * 8 + x] - sources[plane][y * kStride + x]);
        if (expected < 0 || value < expected) {
          expected = value, expected_mode = m;
          std::memcpy(expected_predictions, formed, sizeof formed);
        }
      }
      int mode = -1;
      uint8_t cb[64], cr[64];
      EXPECT_EQ(h264_enc_chroma_intra_analysis(&kernels, &sad, tops[0], lefts[0], tops[1], lefts[1], available,
                                               sources[0], sources[1], kStride, &mode, cb, cr),
                expected)
          << "seed " << seed << " trial " << trial << " available " << available;
      EXPECT_EQ(mode, expected_mode) << "seed " << seed << " trial " << trial << " available " << available;
      EXPECT_EQ(0, std::memcmp(cb, expected_predictions[0], 64)) << "seed " << seed << " trial " << trial;
      EXPECT_EQ(0, std::memcmp(cr, expected_predictions[1], 64)) << "seed " << seed << " trial " << trial;
    }
  }
}

}  // namespace

namespace {

TEST(H264EncMbPred, luma_elimination) {
  struct level {
    int block, position, value;
  };
  const struct {
    const char* name;
    std::vector<level> levels;
    int pattern;
    h264_enc_elimination_limits limits = h264_enc_elimination_default;
  } cases[] = {
      {"nothing", {}, 0},
      {"isolated +-1 at the end of the scan: cost 0, pattern 0",
       {{0, 15, 1}, {5, 14, -1}, {10, 13, 1}},
       0},
      {"one level of 2 keeps its quadrant", {{6, 9, 2}}, 0x2},
      {"quadrant cost 3 is dropped, the other (9) kept",
       {{0, 0, 1}, {2, 0, 1}, {3, 0, 1}, {6, 0, -1}},
       0x2},
      {"two quadrants of cost 3 each: below 4 each, dropped", {{0, 0, 1}, {2, 0, -1}}, 0},
      {"quadrant of cost 4 alone: kept quadrant but total 4 <= 5, all dropped",
       {{8, 0, 1}, {8, 6, 1}},
       0},
      {"quadrants of cost 4 and 3+3: total 10 kept",
       {{8, 0, 1}, {8, 6, 1}, {15, 0, 1}, {15, 3, -1}},
       0xc},
      // The coarse quantisers' limits: a quadrant goes below 2, the macroblock below 4.
      {"coarse: quadrant cost 3 kept, the one of cost 1 dropped",
       {{0, 0, 1}, {2, 0, 1}, {3, 0, 1}, {6, 3, -1}, {8, 5, 1}},
       0x3,
       h264_enc_elimination_coarse},
      {"coarse: one quadrant of cost 3 alone, total 3 dropped", {{8, 0, 1}}, 0,
       h264_enc_elimination_coarse},
      {"coarse: one quadrant of cost 2 + 2, total 4 kept", {{12, 1, 1}, {13, 2, -1}}, 0x4,
       h264_enc_elimination_coarse},
  };
  for (const auto& c : cases) {
    int16_t blocks[16][16] = {};
    for (const level& l : c.levels) blocks[l.block][l.position] = int16_t(l.value);
    EXPECT_EQ(h264_enc_luma_elimination(blocks, 0xffff, c.limits), c.pattern) << c.name;
    for (int q = 0; q < 4; ++q)
      for (int b = 0; b < 16; ++b) {
        const int quadrant = b / 8 * 2 + b % 4 / 2;
        if (quadrant != q) continue;
        bool any = false;
        for (int i = 0; i < 16; ++i) any |= blocks[b][i] != 0;
        if (!(c.pattern >> q & 1)) {
          EXPECT_FALSE(any) << c.name << " block " << b;
        }
      }
  }
}

}  // namespace

namespace {

// The costs and the elimination written out level by level, as the rules read: the oracle for
// the bit-mask bodies.
int cost_by_walk(const int16_t* scan, int count) {
  static const int kRun[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int cost = 0, zeros = 0;
  for (int i = 0; i < count; ++i) {
    if (scan[i] == 0) {
      ++zeros;
      continue;
    }
    if (scan[i] > 1 || scan[i] < -1) return h264_enc_cost_keep;
    cost += kRun[zeros];
    zeros = 0;
  }
  return cost;
}

int elimination_by_walk(int16_t (*levels)[16], const h264_enc_elimination_limits& limits) {
  int pattern = 0, total = 0;
  for (int q = 0; q < 4; ++q) {
    int cost = 0;
    bool coded = false;
    std::vector<int> blocks;
    for (int b = 0; b < 16; ++b)
      if (b / 8 * 2 + b % 4 / 2 == q) blocks.push_back(b);
    for (int b : blocks) {
      bool any = false;
      for (int i = 0; i < 16; ++i) any |= levels[b][i] != 0;
      if (!any) continue;
      coded = true;
      cost = std::min(cost + cost_by_walk(levels[b], 16), h264_enc_cost_keep);
    }
    if (!coded) continue;
    if (cost < limits.quadrant_keep) {
      for (int b : blocks) std::memset(levels[b], 0, sizeof levels[b]);
      continue;
    }
    pattern |= 1 << q;
    total = std::min(total + cost, h264_enc_cost_keep);
  }
  if (pattern != 0 && total < limits.macroblock_keep) {
    std::memset(levels, 0, 16 * sizeof levels[0]);
    pattern = 0;
  }
  return pattern;
}

// Levels mostly 0 and +-1, some beyond, some at the ends of the range (whose bytes saturate).
int16_t random_level(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  const uint32_t r = *state >> 8;
  static const int16_t kRare[] = {2, -2, 127, -128, 128, -129, 255, 256, -256, 32767, -32768, 3};
  switch (r % 16) {
    case 0: case 1: return 1;
    case 2: case 3: return -1;
    case 4: return kRare[(r >> 4) % 12];
    default: return 0;
  }
}

TEST(H264EncMbPred, coefficient_cost_and_elimination_agree_with_the_walk) {
  uint32_t state = 12345;
  for (int trial = 0; trial < 20000; ++trial) {
    // Each count from 1 to 16, read from inside a longer array so that a body reading past
    // `count` levels would see non-zero levels there.
    int16_t scan[18];
    for (int16_t& level : scan) level = random_level(&state);
    const int count = 1 + trial % 16;
    ASSERT_EQ(h264_enc_coefficient_cost(scan + 1, count), cost_by_walk(scan + 1, count))
        << "trial " << trial << " count " << count;
  }
  for (int trial = 0; trial < 5000; ++trial) {
    int16_t levels[16][16], expected[16][16];
    // Sparse macroblocks: most blocks empty, as the residual leaves them.
    for (auto& block : levels) {
      const bool empty = (state = state * 1664525u + 1013904223u) >> 30 != 0;
      for (int16_t& level : block) level = empty ? 0 : random_level(&state);
    }
    // Both limits, and the choice by QP on either side of where it changes.
    const h264_enc_elimination_limits& limits =
        h264_enc_elimination_for(trial % 2 ? h264_enc_elimination_coarse_qp : h264_enc_elimination_coarse_qp - 1);
    std::memcpy(expected, levels, sizeof levels);
    const int pattern = elimination_by_walk(expected, limits);
    ASSERT_EQ(h264_enc_luma_elimination(levels, 0xffff, limits), pattern) << "trial " << trial;
    ASSERT_EQ(std::memcmp(levels, expected, sizeof levels), 0) << "trial " << trial;
  }
}

}  // namespace
