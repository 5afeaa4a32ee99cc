// video/training/enhance_training.h: offline training of the enhancement filters' coefficient
// tables (enhance.h). Each filter has a training object that classifies samples (N inputs
// followed by P wanted outputs) and accumulates, per class, the augmented normal equations of
// a least-squares fit; generation solves them by Gauss-Jordan reduction, quantises each
// solution to signed 8-bit taps in 1/64 summing to 64, repairs implausible rows, writes the
// live table and a header the tables are compiled from, and prints per-tap statistics.
// Training data come from passes over example pictures: the post-filter pass codes each
// picture with the H.263 encoder at a fixed quantiser (redrawn every 64 coded pictures) and
// learns to map the reconstruction towards an edge-preserving mean of the original; the
// upscaler passes shrink each picture with the scaler and learn to map the small picture to
// a sharpened full one.
// The client never trains: the tool enh_train drives this module and commits its headers.
// Threads: one thread; nothing is locked. A pass must not overlap the filter whose table it
// rewrites, nor run while an algorithm is active on its thread (the post-filter pass
// activates its own encoder).
// Ownership: the four per-filter training objects and the training encoder are created on
// first use and kept for the process; enh_training_create's objects are the caller's.
// Messages go to standard output.
#pragma once
#include <cstdint>

struct surface;
struct enh_training;

// A sample's class; a negative class rejects the sample.
using enh_classifier = int32_t (*)(const enh_training* training, const uint8_t* sample);

// Augmented system: `rows` rows of `columns` doubles in row order, zeroed at creation.
struct matrix {
  int32_t columns;
  int32_t rows;
  double* elements;  // right behind the record, in the same block
  double& at(int32_t row, int32_t column) { return elements[row * columns + column]; }
  double at(int32_t row, int32_t column) const { return elements[row * columns + column]; }
};

struct enh_training {
  const char* name;  // prefixes every message
  enh_classifier classifier;
  int32_t classes;    // K; class K is the default class
  int32_t positions;  // P outputs per sample
  int32_t taps;       // N inputs per sample
  int32_t datapoints;
  int32_t* counts;    // K + 1
  matrix** matrices;  // K + 1, N rows of N + P columns
};

// Samples between two progress lines.
constexpr int32_t enh_training_progress_interval = 524288;
// A class with fewer samples is not solved (zero rows, then repaired).
constexpr int32_t enh_training_min_samples = 512;

// --- Matrices ---

// Null when memory fails.
[[nodiscard]] matrix* matrix_create(int32_t columns, int32_t rows);
[[nodiscard]] matrix* matrix_copy(const matrix* m);
void matrix_free(matrix* m);  // null is ignored
void matrix_swap_rows(matrix* m, int32_t a, int32_t b);
// One Gauss-Jordan step: 1 when pivot k is singular (no row from k on has a value outside
// +-0.000001 in column k; that column is then zeroed in every row), else 0.
int32_t matrix_eliminate_pivot(matrix* m, int32_t k);
// Reduces in place (pivots 0 .. rows-1, the first usable row each time, not the largest);
// the number of singular pivots.
int32_t matrix_gauss_jordan(matrix* m);
void matrix_get_column(const matrix* m, int32_t column, double* out);
void matrix_print(const matrix* m);

// --- Training objects ---

// Null classifier: enh_classify_default. Null when memory fails.
[[nodiscard]] enh_training* enh_training_create(const char* name, int32_t classes,
                                                int32_t positions, int32_t taps,
                                                enh_classifier classifier);
void enh_training_destroy(enh_training* training);
// Classifies and accumulates one sample of taps + positions bytes.
void enh_training_add_sample(enh_training* training, const uint8_t* sample);

// Post-filter classes by the module threshold index (enhance.h); never the default class.
int32_t enh_classify(const enh_training* training, const uint8_t* sample);
// Upscaler classes over the first nine bytes; flat samples get the default class K.
int32_t enh_classify_default(const enh_training* training, const uint8_t* sample);

// --- Generation ---

// Quantises N solution values to taps in 1/64 summing to 64: 0 on success, 1 on failure
// (sum outside 0.85..1.15, a value beyond +-2.1, or no exact sum in 20 attempts).
int enh_coeff_quantize(const double* solution, int8_t* out, int32_t taps);
// Replaces every row of classes 0..K-1 whose taps do not sum to 60..68 by the default class's
// row of the same position; prints the count.
void sanity_check(int8_t* table, int32_t classes, int32_t positions, int32_t taps);
// Solves every class into `table` ([K+1][P][N]), repairs it, writes the header at `path`
// with guard `guard` and prints statistics. 1 when the header was written.
int enh_write_coeff_header(const enh_training* training, int8_t* table, const char* path,
                           const char* guard);

// --- The four filters ---

// Each creates its training object on first use. The header writers fill the live table
// and write the header named after it into `directory`; without samples they say so and
// write nothing (0).
void enh_postprocess_add_sample(const uint8_t* sample);
void enh_2x2_add_sample(const uint8_t* sample);
void enh_15x15_add_sample(const uint8_t* sample);
void enh_2x1_add_sample(const uint8_t* sample);
int enh_postprocess_write_header(const char* directory);  // sanitises the live table after
int enh_2x2_write_header(const char* directory);
int enh_15x15_write_header(const char* directory);
int enh_2x1_write_header(const char* directory);
// The post-filter's generation between its two messages.
int enh_generate_coeffs(const char* directory);
// The training objects (null before their first sample), for reports and tests.
const enh_training* enh_postprocess_training();
const enh_training* enh_2x2_training();
const enh_training* enh_15x15_training();
const enh_training* enh_2x1_training();

// --- Passes ---

// One post-filter pass over a picture (width and height multiples of 16, within the surface
// limits).
void enh_postprocess_train(const surface* picture);
void enh_postprocess_train_entry(const surface* picture);
// The training encoder's fixed quantiser (31 until the first draw).
int32_t enh_postprocess_fixed_quantiser();
// The edge-preserving mean of a luma plane (the post-filter's target) into `out`, with the
// thresholds of an average quantiser; the outer row and column of `out` are not written.
void enh_edge_preserving_mean(const uint8_t* luma, int32_t stride, int32_t width, int32_t height,
                              int32_t quantiser, uint8_t* out, int32_t out_stride);

void enh_train_2x2(const surface* picture);
void enh_train_15x15(const surface* picture);
void enh_train_2x1(const surface* picture);
void enh_collect_2x2(const uint8_t* target, int32_t stride, int32_t width, int32_t height,
                     const uint8_t* small, int32_t small_stride);
void enh_collect_2x1(const uint8_t* target, int32_t stride, int32_t width, int32_t height,
                     const uint8_t* small, int32_t small_stride);
void enh_collect_15x15(const uint8_t* target, int32_t stride, int32_t width, int32_t height,
                       const uint8_t* small, int32_t small_stride, int32_t small_width,
                       int32_t small_height);

// Sharpens the luma plane in place: each inner pixel is pushed away from neighbours that
// differ strongly from it (direct ones by more than 8, diagonal ones by more than 12).
void enhance_sharpen_3x3(surface* picture);
