// video/codec/h263_motion.h: the H.263 encoder's motion search and its cost kernels: a
// predictive integer search (zero vector, up to three neighbour predictors, a moving window)
// with fixed thresholds, an intra test and a half-pel step, walked over strips of 11
// macroblock columns so that the reference rows of a strip stay in cache.
// Threads: the kernel table is filled by its init and read-only afterwards; the search has no
// state of its own.
#pragma once
#include <cstddef>
#include <cstdint>

// Cost kernels over a 16x16 source macroblock (stride `ss`) and a reference position (`rs`).
struct h263_sad_kernels {
  // Sum of absolute differences.
  uint32_t (*sad16)(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs);
  // SADs against the rounded averages (p[x-1] + p[x] + 1) >> 1 and (p[x] + p[x+1] + 1) >> 1:
  // left << 16 | right, each limited to 65535.
  uint32_t (*hpel_h_pair)(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs);
  // The same with the rows above and below: up << 16 | down.
  uint32_t (*hpel_v_pair)(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs);
  // SAD against (h0 + max(h1 - 1, 0) + 1) >> 1, h0 and h1 the rounded horizontal averages of
  // rows y and y + 1 of `ref`.
  uint32_t (*hpel_diagonal)(const uint8_t* src, ptrdiff_t ss, const uint8_t* ref, ptrdiff_t rs);
  // Sum of |sample - mean| with mean = (sum + 128) >> 8.
  uint32_t (*intra_cost)(const uint8_t* src, ptrdiff_t ss);
  // SAD against the rounded average (a + b + 1) >> 1 of two 16x16 predictions (stride 16).
  uint32_t (*bidir_sad)(const uint8_t* src, ptrdiff_t ss, const uint8_t* a, const uint8_t* b);
};
// Plain references in every slot, then SSE2 bodies (identical values) for the flags given.
void h263_sad_kernels_init(h263_sad_kernels* kernels, uint32_t cpu_flags);

// Search flags.
constexpr uint32_t h263_search_half_pel = 0x08000000;
constexpr uint32_t h263_search_intra_test = 0x10000000;
constexpr uint32_t h263_search_border = 0x40000000;
// Block-match result for an intra macroblock.
constexpr uint16_t h263_match_intra = 0x8080;

// Searches the macroblock at `src` in the reference at the macroblock's own position `ref`
// (with a 16-pixel border around the picture). Limits in half-pels. Predictors are packed
// vectors (x high byte, y low byte). Returns the packed vector found or h263_match_intra;
// *cost the chosen cost, *zero_cost the zero-vector SAD - 50.
uint16_t h263_block_match(const h263_sad_kernels* k, const uint8_t* src, ptrdiff_t ss, const uint8_t* ref,
                          ptrdiff_t rs, int x_min, int x_max, int y_min, int y_max, int* cost, int* zero_cost,
                          uint16_t left, uint16_t above, uint16_t above_right, uint32_t flags);

// Called per macroblock: grid index, result type (1 intra, 2 inter), cost, zero cost, vector.
using h263_mb_decision_fn = void (*)(void* user, int index, int type, int cost, int zero_cost, uint16_t vector);

// The search geometry of one picture.
struct h263_search_picture {
  const uint8_t* source;  // luma of the input at (0, 0)
  ptrdiff_t source_stride;
  const uint8_t* reference;  // luma of the padded reference at the picture's (0, 0)
  ptrdiff_t reference_stride;
  int mb_columns;
  int mb_rows;
  int grid_stride;  // mb_columns + 2
  // The picture's own size from the origin, at most 16 * mb_columns by 16 * mb_rows. Where it
  // is smaller, the last macroblocks reach past it and no vector may make a sample inside the
  // picture read one outside: decoders differ over what lies there (one keeps the decoded
  // macroblock, another extends the cropped edge).
  int width;
  int height;
};

// The search limits (half-pels) of the macroblock at column `column`, row `row`.
struct h263_search_limits {
  int x_min, x_max, y_min, y_max;
};
h263_search_limits h263_search_limits_of(const h263_search_picture* picture, int column, int row, int range,
                                         uint32_t flags);

// Every macroblock's intra cost, row by row, handed to `decide` as type 1.
void h263_me_intra_pass(const h263_sad_kernels* k, const h263_search_picture* picture, h263_mb_decision_fn decide,
                        void* user);
// One strip of macroblock columns first .. first + count - 1, searched row by row.
void h263_me_strip(const h263_sad_kernels* k, const h263_search_picture* picture, h263_mb_decision_fn decide,
                   void* user, int first, int count, uint32_t flags);
// The two-reference search: every macroblock is searched in `picture`'s reference (forward)
// and in `backward` (a padded reference laid out as the forward one), and the rounded average of
// the two half-pel predictions is tried as well. Types: 16 forward, 8 backward, 32 the averaged
// pair (only when it beats the better single one by more than 50), 1 intra (both searches chose
// intra). Nothing in this client codes bidirectional macroblocks.
constexpr int h263_bidir_forward = 16;
constexpr int h263_bidir_backward = 8;
constexpr int h263_bidir_pair = 32;
using h263_bidir_decision_fn = void (*)(void* user, int index, int type, int cost, uint16_t forward,
                                        uint16_t backward);
void h263_me_bidir_pass(const h263_sad_kernels* k, const h263_search_picture* picture, const uint8_t* backward,
                        h263_bidir_decision_fn decide, void* user, uint32_t flags);
// The whole picture in strips of 11 columns.
void h263_me_inter_pass(const h263_sad_kernels* k, const h263_search_picture* picture, h263_mb_decision_fn decide,
                        void* user, uint32_t flags);
