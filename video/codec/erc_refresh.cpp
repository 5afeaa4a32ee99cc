// video/codec/erc_refresh.cpp: refresh activity and threshold (see erc_refresh.h).
#include "video/codec/erc_refresh.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/base/console.h"
#include "media/base/vs_base.h"

namespace erc_refresh {
namespace {

constexpr int32_t kInitialLevel = 2;
constexpr int32_t kInitialThreshold = 1024;
// Weights are fixed-point fractions of 256, hence the + 128 and >> 8 that round the weighted sums.
constexpr int32_t kWeightOne = 256;
constexpr int32_t kZeroCostBias = 50;
// Bins are 16 activity units wide, so 128 of them span 0..2047.
constexpr int32_t kBinShift = 4;

// Caps the upper end; the callers pass values that are not negative.
int32_t limited(int64_t value) {
  return static_cast<int32_t>(std::min<int64_t>(value, erc_activity_max));
}

// Coordinates outside the grid are pulled to the nearest edge entry, so a vector pointing far out
// of the picture still reads inside the map.
int32_t entry_at(const erc_state* s, int32_t column, int32_t row) {
  column = std::clamp(column, 0, s->grid_width - 1);
  row = std::clamp(row, 0, s->grid_height - 1);
  return s->activity[row * s->grid_width + column];
}

}  // namespace

void erc_init(erc_state* state, int32_t grid_width, int32_t grid_height, uint16_t* map) {
  state->grid_width = static_cast<uint16_t>(grid_width);
  state->grid_height = static_cast<uint16_t>(grid_height);
  state->activity = map;
  // With w1 at 0 a macroblock's own change adds nothing in the intra and inter updates;
  // erc_set_level is what gives it weight.
  state->w1 = 0;
  state->w2 = kWeightOne;
  state->level = kInitialLevel;
  state->threshold = kInitialThreshold;
  if (map) std::memset(map, 0, sizeof(uint16_t) * grid_width * grid_height);
  if (vs_debug_enabled()) {
    console_printf(0, "ERC init set Erc = %d, mb_width = %d, mb_height = %d", kInitialLevel,
                   grid_width, grid_height);
  }
}

// The map must already have room for the new width x height, since nothing is allocated here.
// Existing entries are read with the new row stride from now on.
void erc_set_camera_frame(erc_state* state, int32_t grid_width, int32_t grid_height) {
  state->grid_width = static_cast<uint16_t>(grid_width);
  state->grid_height = static_cast<uint16_t>(grid_height);
  if (vs_debug_enabled()) {
    console_printf(0, "ERC set_camera_frame set mb_width = %d, mb_height = %d", grid_width,
                   grid_height);
  }
}

void erc_set_level(erc_state* state, int32_t level) {
  // The limit keeps w2 from going below zero, so the two weights still add up to 256.
  const int32_t v = std::clamp(level, 0, kWeightOne);
  state->level = v;
  state->w1 = static_cast<uint16_t>(v);
  state->w2 = static_cast<uint16_t>(kWeightOne - v);
}

int32_t erc_mb_activity(const erc_state* state, int32_t index) { return state->activity[index]; }

// Uses the level argument; state->level is neither read nor changed.
int32_t erc_activity_threshold(erc_state* state, int32_t level) {
  const int32_t entries = state->grid_width * state->grid_height;
  int32_t histogram[erc_bins] = {};
  for (int32_t i = 0; i < entries; ++i) {
    // The maximum activity 2048 would land in bin 128, so it is counted in the last bin.
    ++histogram[std::min(state->activity[i] >> kBinShift, erc_bins - 1)];
  }
  // Level 2 on a 13 x 11 grid gives 98 * 143 / 100 = 140. If the 141st lowest entry lies in bin 5
  // (80..95), the loop ends with summed at 6 and the threshold is 96.
  const int32_t target = (100 - level) * entries / 100;
  if (target < 0) {
    state->threshold = 0;
    return 0;
  }
  int32_t sum = 0;
  int32_t summed = 0;
  // At level 0 the sum can equal the target but not pass it, so the loop runs through every bin
  // and the threshold becomes 2048.
  while (summed < erc_bins) {
    sum += histogram[summed++];
    if (sum > target) break;
  }
  state->threshold = 16 * summed;
  return state->threshold;
}

// Leaves out the w2 term, because an intra macroblock takes nothing from earlier pictures. With w1
// = 2, activity 100 and cost 400 give (2 * 200 + 128) >> 8 = 2.
void erc_activity_intra(erc_state* state, int32_t index, uint16_t cost) {
  uint16_t& a = state->activity[index];
  const int64_t grown = std::min<int64_t>(a + cost / 4, 65535);
  a = static_cast<uint16_t>(limited((state->w1 * grown + 128) >> 8));
}

void erc_activity_inter(erc_state* state, int32_t index, int made_intra, int32_t zero_sad,
                        int32_t vx_half, int32_t vy_half) {
  const int32_t column = index % state->grid_width;
  const int32_t row = index / state->grid_width;
  int64_t p = 0;
  // For a macroblock made intra, p stays 0 and the vector is not looked at.
  if (!made_intra) {
    const int32_t vx = vx_half >> 1;
    const int32_t vy = vy_half >> 1;
    // The arithmetic shift and the mask belong together for negative vectors: vx_half = -6 gives
    // vx = -3, mx = -1 and fx = 13, so the left neighbour weighs 3 and the own column 13.
    const int32_t mx = vx >> 4;  // floor(v / 16)
    const int32_t my = vy >> 4;
    const int32_t fx = vx & 15;
    const int32_t fy = vy & 15;
    const int64_t a00 = entry_at(state, column + mx, row + my);
    const int64_t a01 = entry_at(state, column + mx + 1, row + my);
    const int64_t a10 = entry_at(state, column + mx, row + my + 1);
    const int64_t a11 = entry_at(state, column + mx + 1, row + my + 1);
    // Bilinear mean of the four entries; the weights add up to 16 * 16 = 256, so the shift by 8
    // brings p back to the activity scale.
    p = (a00 * (16 - fx) * (16 - fy) + a01 * fx * (16 - fy) + a10 * (16 - fx) * fy +
         a11 * fx * fy + 128) >> 8;
  }
  const uint16_t z = static_cast<uint16_t>(zero_sad - kZeroCostBias);
  uint16_t& a = state->activity[index];
  const int64_t grown = std::min<int64_t>(a + z / 4, 65535);
  // With w1 = 2 and w2 = 254, a grown value of 300 and p = 100 give (600 + 25400 + 128) >> 8 =
  // 102.
  a = static_cast<uint16_t>(limited((state->w1 * grown + state->w2 * p + 128) >> 8));
}

// The sum is at most 256 * 255 = 65280.
int32_t erc_sad16(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride) {
  int32_t sum = 0;
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) sum += std::abs(a[y * a_stride + x] - b[y * b_stride + x]);
  }
  return sum;
}

void erc_activity_from_difference(erc_state* state, const uint8_t* input, int32_t input_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  int32_t margin) {
  // The input has no padding while the reference has: with margin 1, entry (1, 1) compares input
  // pixel (0, 0) with reference pixel (16, 16). A margin of half the grid or more leaves nothing
  // to do.
  for (int32_t row = margin; row < state->grid_height - margin; ++row) {
    for (int32_t column = margin; column < state->grid_width - margin; ++column) {
      const int32_t d =
          erc_sad16(input + 16 * (row - margin) * input_stride + 16 * (column - margin),
                    input_stride, reference + 16 * row * reference_stride + 16 * column,
                    reference_stride) / 4;
      uint16_t& a = state->activity[row * state->grid_width + column];
      // Takes the maximum, so a small difference does not lower activity already recorded.
      a = static_cast<uint16_t>(limited(std::max<int32_t>(a, d)));
    }
  }
}

}  // namespace erc_refresh
