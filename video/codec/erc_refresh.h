// video/codec/erc_refresh.h: the H.263 encoder's error-resilience refresh. Per macroblock an
// activity value models how much a transmission error in earlier pictures could still show
// there: it follows the motion vectors from picture to picture, grows with the macroblock's own
// change, and falls to zero when the macroblock is intra coded. Each inter picture the
// macroblocks whose activity lies in the top refresh-level percent are coded intra.
// The grid has a one-macroblock border on every side: (size + 32) / 16 entries each way.
// Threads: the record belongs to its encoder on the video engine thread.
// Ownership: the map memory is the encoder wrapper's, sized for the largest picture's grid.
#pragma once
#include <cstdint>

namespace erc_refresh {

constexpr int32_t erc_activity_max = 2048;
constexpr int32_t erc_bins = 128;

struct erc_state {
  uint16_t grid_width;   // macroblocks, border included
  uint16_t grid_height;
  uint16_t* activity;  // row-major, stride grid_width, 0..2048; border entries stay 0
  uint16_t w1;         // weight of the macroblock's own change
  uint16_t w2;         // weight of the propagated activity; w1 + w2 = 256
  int32_t level;       // percent of entries expected at or above the threshold
  int32_t threshold;   // a multiple of 16, 0 or 16..2048
};

// Grid entries of a picture side.
constexpr int32_t erc_grid(int32_t pixels) { return (pixels + 32) / 16; }

// w1 0, w2 256, level 2, threshold 1024, map cleared; prints a line while "dbgvs" is on.
void erc_init(erc_state* state, int32_t grid_width, int32_t grid_height, uint16_t* map);
// A new grid size for the input surface; the map is kept.
void erc_set_camera_frame(erc_state* state, int32_t grid_width, int32_t grid_height);
// The refresh-level command: level = w1 = v, w2 = 256 - v (v limited to 0..256).
void erc_set_level(erc_state* state, int32_t level);
[[nodiscard]] int32_t erc_mb_activity(const erc_state* state, int32_t index);
// Recomputes the threshold from a 128-bin histogram of the map: 16 x the bins summed until the
// count passes (100 - level)% of the entries; 0 for a level above 100.
int32_t erc_activity_threshold(erc_state* state, int32_t level);
// After an intra-picture macroblock with intra cost `cost`.
void erc_activity_intra(erc_state* state, int32_t index, uint16_t cost);
// After an inter-picture macroblock: `zero_sad` is the zero-vector SAD of the block match,
// the vector in half-pels; `made_intra` drops the propagated part. The reference area is read
// from the four entries the vector points between, kept inside the grid.
void erc_activity_inter(erc_state* state, int32_t index, int made_intra, int32_t zero_sad,
                        int32_t vx_half, int32_t vy_half);
// Raises every entry at least `margin` inside the grid to the SAD / 4 between the input's
// macroblock at (16 (column - margin), 16 (row - margin)) and the reference luma's at
// (16 column, 16 row) (a padded picture).
void erc_activity_from_difference(erc_state* state, const uint8_t* input, int32_t input_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  int32_t margin);
[[nodiscard]] int32_t erc_sad16(const uint8_t* a, int32_t a_stride, const uint8_t* b,
                                int32_t b_stride);

}  // namespace erc_refresh
