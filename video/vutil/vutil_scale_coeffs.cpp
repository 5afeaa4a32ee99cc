// The scaler's eight 64-phase coefficient tables, built once in floating point.
#include <cmath>
#include <cstring>
#include <mutex>

#include "media/base/os.h"
#include "video/vutil/vutil_scale.h"
#include "video/vutil/vutil_scale_internal.h"
#include "video/vutil/vutil_scratch.h"

namespace {

// Symmetric 5-tap prototypes of tables 0 to 6.
constexpr float kPrototypes[7][5] = {
    {0, 0, 1, 0, 0},
    {-0.1573f, 0.1817f, 0.9513f, 0.1817f, -0.1573f},
    {-0.1462f, 0.2926f, 0.7073f, 0.2926f, -0.1462f},
    {0, 0.28f, 0.44f, 0.28f, 0},
    {0.1188f, 0.2376f, 0.2873f, 0.2376f, 0.1188f},
    {0.1563f, 0.221f, 0.2455f, 0.221f, 0.1563f},
    {0.2f, 0.2f, 0.2f, 0.2f, 0.2f},
};

// Upper ratio bounds of tables 1 to 6.
constexpr int32_t kTableBounds[6] = {0x1346F, 0x183E0, 0x20000, 0x307C1, 0x40000, 0x640000};

// Written only by build_tables, under the once-flag. Readers have to come through
// vutil_scale_tables so that they do not see zeros or half-built rows.
vutil_scale_table tables[vutil_scale_table_count];
std::once_flag tables_once;

// Zero for negative input switches each cubic term of the spline on at its own knot.
float cube_plus(float t) {
  return t >= 0 ? t * t * t : 0.0f;
}

// Cubic B-spline.
float b_spline(float x) {
  // The usual fifth term, for x - 2, is zero up to x = 2, and the arguments used here stay between
  // -2 and 2.
  return (cube_plus(x + 2) - 4 * cube_plus(x + 1) + 6 * cube_plus(x) - 4 * cube_plus(x - 1)) / 6;
}

// Tap 0 comes from the lowest 16 bits; the cast to int16_t brings back the sign of negative taps.
void store(int table, int phase, uint64_t packed) {
  for (int tap = 0; tap < 4; ++tap)
    tables[table][phase][tap] = static_cast<int16_t>(packed >> (16 * tap));
}

void build_tables() {
  for (int k = 0; k < vutil_scale_phases; ++k) {
    float p = static_cast<float>(k) / 64;
    // The distances from a position p past sample 0 to samples -1, 0, 1 and 2. Phase 32 gives
    // 1/48, 23/48, 23/48 and 1/48, stored as 1, 31, 31, 1.
    float w[4] = {b_spline(-1 - p), b_spline(-p), b_spline(1 - p), b_spline(2 - p)};
    float sum = w[0] + w[1] + w[2] + w[3];
    store(vutil_scale_table_b, k, vutil_scale_make_coeffs(w[0] / sum, w[1] / sum, w[2] / sum,
                                                          w[3] / sum));
    float c = static_cast<float>(k) / 64;
    float d = 1 - c;
    // Five taps are blended between two neighbouring alignments, and the one that falls outside
    // the four is added to the end tap. Table 3 at phase 0 gives 0.28, 0.44, 0.28, 0, stored as
    // 18, 28, 18, 0.
    for (int t = 0; t < 7; ++t) {
      const float* f = kPrototypes[t];
      store(t, k, vutil_scale_make_coeffs(c * f[0] + d * (f[0] + f[1]), c * f[1] + d * f[2],
                                          c * f[2] + d * f[3], c * (f[3] + f[4]) + d * f[4]));
    }
  }
}

}  // namespace

uint64_t vutil_scale_make_coeffs(float w0, float w1, float w2, float w3) {
  const float ideal[4] = {64.0f * w0, 64.0f * w1, 64.0f * w2, 64.0f * w3};
  int q[4];
  int sum = 0;
  for (int k = 0; k < 4; ++k) {
    // Cut to 1/1024 and then rounded to whole 64ths, with halves going up. Rounding each tap alone
    // can miss the sum of 64.
    auto scaled = static_cast<int64_t>(std::trunc(1024.0 * static_cast<double>(ideal[k])));
    q[k] = static_cast<int>((scaled + 512) >> 10);
    sum += q[k];
  }
  // Each step moves the sum one towards 64 through the tap that ends nearest its ideal.
  for (int guard = 0; guard < 1024 && sum != 64; ++guard) {
    // Weights 0.4, 0.2, 0.2, 0.2 round to 26, 13, 13, 13, which is 65. Taking one from the first
    // tap leaves an error of 0.6 against 0.8 for the others, so it becomes 25. Ties go to the
    // lower tap.
    int step = sum < 64 ? 1 : -1;
    int best = 0;
    float best_error = std::fabs(ideal[0] - static_cast<float>(q[0] + step));
    for (int k = 1; k < 4; ++k) {
      float error = std::fabs(ideal[k] - static_cast<float>(q[k] + step));
      if (error < best_error) {
        best = k;
        best_error = error;
      }
    }
    q[best] += step;
    sum += step;
  }
  // Reached when the weights are so far from a total of 1 that 1024 single steps do not close the
  // gap.
  if (sum != 64) os_exitf("make coeff sum error %d\n", sum);
  uint64_t packed = 0;
  // The cast to 16 bits first keeps a negative tap's sign bits out of the taps above it.
  for (int k = 0; k < 4; ++k) packed |= static_cast<uint64_t>(static_cast<uint16_t>(q[k])) << (16 * k);
  return packed;
}

// Enlargements take the B-spline table and exactly 1.0 takes table 0. Above that the bounds are
// inclusive: 0x18000 gives table 2, 0x20000 still table 3, and anything past the last bound table
// 6.
int vutil_scale_table_index(int32_t ratio) {
  if (ratio < 0x10000) return vutil_scale_table_b;
  if (ratio == 0x10000) return 0;
  for (int i = 0; i < 6; ++i)
    if (kTableBounds[i] >= ratio) return i + 1;
  return 6;
}

const vutil_scale_table* vutil_scale_tables() {
  std::call_once(tables_once, build_tables);
  return tables;
}

// The 512 bytes stay valid until the same thread next uses its scratch buffer, so a second call
// replaces the first call's table.
const int16_t* vutil_scale_get_coeffs(int32_t ratio) {
  const vutil_scale_table* all = vutil_scale_tables();
  uint8_t* scratch = vutil_line_scratch();
  std::memcpy(scratch, all[vutil_scale_table_index(ratio)], sizeof(vutil_scale_table));
  return reinterpret_cast<const int16_t*>(scratch);
}
