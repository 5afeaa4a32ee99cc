// Enhancement training objects, their classifiers, the matrix helpers with the Gauss-Jordan
// reduction, the quantiser, the row repair and the header writer.
#include "video/training/enhance_training.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_internal.h"

namespace {

// The training messages carry floating-point figures ("%e"), which the media library's
// formatter does not convert, so they go through the C library's.
[[gnu::format(printf, 1, 2)]] void train_print(const char* format, ...) {
  // Flushing after each message makes progress show during a long run even when stdout is
  // redirected to a file or pipe.
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

// This tolerance is absolute, not scaled to the matrix, and it decides both what may serve as a
// pivot and which rows elimination skips.
constexpr double near_zero = 0.000001;
bool is_near_zero(double value) {
  return value > -near_zero && value < near_zero;
}

constexpr int quantize_attempts = 20;
// A quantised row stands for a total weight of 1.0 when its coefficients add up to 64; the
// accepted sums 60 to 68 lie within 4 of that.
constexpr int coefficient_unit = 64;
constexpr int row_sum_low = 60, row_sum_high = 68;
// Affects only the "nearly zero" figure in the progress message; whether a class is solved depends
// on enh_training_min_samples.
constexpr int32_t nearly_zero_samples = 1000;

int row_sum(const int8_t* row, int32_t taps) {
  int sum = 0;
  for (int32_t k = 0; k < taps; ++k) sum += row[k];
  return sum;
}

}  // namespace

// --- Matrices ---

matrix* matrix_create(int32_t columns, int32_t rows) {
  if (columns < 0 || rows < 0) return nullptr;
  size_t count = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  // Header and elements share one zeroed block, so a single free releases both and a new matrix
  // starts as an empty accumulator.
  void* block = std::calloc(1, sizeof(matrix) + count * sizeof(double));
  if (!block) return nullptr;
  auto* m = static_cast<matrix*>(block);
  m->columns = columns;
  m->rows = rows;
  m->elements = reinterpret_cast<double*>(m + 1);
  return m;
}

matrix* matrix_copy(const matrix* m) {
  if (!m) return nullptr;
  // Only dimensions and elements are carried over. Copying the whole struct would leave the
  // elements pointer aimed into the source's block.
  matrix* copy = matrix_create(m->columns, m->rows);
  if (copy)
    std::memcpy(copy->elements, m->elements,
                static_cast<size_t>(m->columns) * static_cast<size_t>(m->rows) * sizeof(double));
  return copy;
}

void matrix_free(matrix* m) {
  std::free(m);
}

void matrix_swap_rows(matrix* m, int32_t a, int32_t b) {
  if (a == b) return;
  for (int32_t c = 0; c < m->columns; ++c) std::swap(m->at(a, c), m->at(b, c));
}

// Reduces column k to a single 1 in row k, changing the matrix in place. Returns 1 if no usable
// pivot exists, otherwise 0. It takes the first entry at or below row k that is not near zero, not
// the largest one.
int32_t matrix_eliminate_pivot(matrix* m, int32_t k) {
  int32_t pivot = k;
  while (pivot < m->rows && is_near_zero(m->at(pivot, k))) ++pivot;
  if (pivot == m->rows) {
    for (int32_t r = 0; r < m->rows; ++r) m->at(r, k) = 0;
    return 1;
  }
  matrix_swap_rows(m, pivot, k);
  // The reciprocal is taken before the loop because the loop overwrites the pivot itself with 1.
  double scale = 1.0 / m->at(k, k);
  for (int32_t c = 0; c < m->columns; ++c) m->at(k, c) *= scale;
  for (int32_t j = 0; j < m->rows; ++j) {
    // The factor is saved first, since the subtraction clears column k of this row partway
    // through. Rows above k are reduced too, so no back substitution is needed.
    double factor = m->at(j, k);
    if (j == k || is_near_zero(factor)) continue;
    for (int32_t c = 0; c < m->columns; ++c) m->at(j, c) -= factor * m->at(k, c);
  }
  return 0;
}

int32_t matrix_gauss_jordan(matrix* m) {
  int32_t singular = 0;
  // Pivots stop at the smaller dimension. With taps rows and taps + positions columns, the
  // right-hand columns are never pivots and end up holding the solutions.
  for (int32_t k = 0; k < m->rows && k < m->columns; ++k) singular += matrix_eliminate_pivot(m, k);
  return singular;
}

void matrix_get_column(const matrix* m, int32_t column, double* out) {
  for (int32_t r = 0; r < m->rows; ++r) out[r] = m->at(r, column);
}

void matrix_print(const matrix* m) {
  for (int32_t r = 0; r < m->rows; ++r) {
    for (int32_t c = 0; c < m->columns; ++c) train_print("%5e ", m->at(r, c));
    train_print("\n");
  }
  train_print("\n");
}

// --- Training objects ---

enh_training* enh_training_create(const char* name, int32_t classes, int32_t positions,
                                  int32_t taps, enh_classifier classifier) {
  if (classes < 0 || positions < 1 || taps < 1) return nullptr;
  auto* t = static_cast<enh_training*>(std::calloc(1, sizeof(enh_training)));
  if (!t) return nullptr;
  // Only the pointer is stored, so the caller's string must outlive the training object.
  t->name = name;
  t->classifier = classifier ? classifier : enh_classify_default;
  t->classes = classes;
  t->positions = positions;
  t->taps = taps;
  // The extra slot, at index classes, belongs to the default class; the matrices array has the
  // same layout.
  t->counts = static_cast<int32_t*>(std::calloc(static_cast<size_t>(classes) + 1, sizeof(int32_t)));
  t->matrices =
      static_cast<matrix**>(std::calloc(static_cast<size_t>(classes) + 1, sizeof(matrix*)));
  bool ok = t->counts && t->matrices;
  for (int32_t c = 0; ok && c <= classes; ++c) {
    // Each matrix holds the normal equations of a least-squares fit: taps columns of input
    // products, then one right-hand column per output position.
    t->matrices[c] = matrix_create(taps + positions, taps);
    ok = t->matrices[c] != nullptr;
  }
  if (!ok) {
    // Destroying a half-built object works because calloc left the pointers not yet filled as
    // null.
    enh_training_destroy(t);
    return nullptr;
  }
  return t;
}

void enh_training_destroy(enh_training* t) {
  if (!t) return;
  if (t->matrices)
    for (int32_t c = 0; c <= t->classes; ++c) matrix_free(t->matrices[c]);
  std::free(t->matrices);
  std::free(t->counts);
  std::free(t);
}

// Adds one sample to the sums of its class. The sample holds taps input values followed by one
// wanted output value per position.
void enh_training_add_sample(enh_training* t, const uint8_t* sample) {
  int32_t c = t->classifier(t, sample);
  // A classifier answering beyond the default class would write outside the counts.
  if (c < 0 || c > t->classes) return;
  ++t->datapoints;
  ++t->counts[c];
  if (t->datapoints % enh_training_progress_interval == 0) {
    int32_t empty = 0, sparse = 0;
    for (int32_t k = 0; k <= t->classes; ++k) {
      empty += t->counts[k] == 0;
      sparse += t->counts[k] < nearly_zero_samples;
    }
    train_print("%s: training: %d datapoints %d/%d classes zero %d/%d nearly zero\n", t->name,
                t->datapoints, empty, t->classes + 1, sparse, t->classes + 1);
  }
  matrix* m = t->matrices[c];
  const int32_t n = t->taps;
  const uint8_t* x = sample;
  const uint8_t* y = sample + n;
  // Adds the products of the inputs with each other and with the targets. With two taps, inputs 3
  // and 5 and a single target 7, row 0 gains 9, 15, 21 and row 1 gains 15, 25, 35. Indexing from
  // the row pointer relies on a row's columns being adjacent in memory.
  for (int32_t i = 0; i < n; ++i) {
    double* row = &m->at(i, 0);
    const int32_t xi = x[i];
    for (int32_t j = 0; j < n; ++j) row[j] += xi * x[j];
    for (int32_t p = 0; p < t->positions; ++p) row[n + p] += xi * y[p];
  }
}

int32_t enh_classify(const enh_training*, const uint8_t* sample) {
  int32_t q = enh_threshold();
  int32_t t = enh_threshold_value(q);
  if (q == 0) q = enh_set_threshold(1);
  // The -1 falls outside the class range, so enh_training_add_sample drops the sample without
  // counting it.
  if (q < 0) return -1;
  // Thresholds are paired into groups, each offset by 256 classes: 1 and 2 give group 0, 5 gives
  // group 2 and an offset of 512, and 15 upwards stay in group 7.
  int32_t group = (q - 1) / 2;
  if (group > 7) group = 7;
  return enh_segment_pattern(sample, 1, t) + 256 * group;
}

int32_t enh_classify_default(const enh_training* training, const uint8_t* sample) {
  int32_t c = enh_upscale_class_rule(sample, true);
  // The rule's own default number is mapped to this object's last slot, which may be a different
  // index.
  return c == enh_upscale_classes ? training->classes : c;
}

// --- Generation ---

int enh_coeff_quantize(const double* solution, int8_t* out, int32_t taps) {
  double c[64];
  if (taps < 1 || taps > 64) return 1;
  double sum = 0, largest = 0;
  bool overflow = false;
  for (int32_t i = 0; i < taps; ++i) {
    out[i] = 0;
    c[i] = solution[i];
    sum += c[i];
    largest = std::fmax(largest, std::fabs(c[i]));
    overflow |= c[i] > 2.1 || c[i] < -2.1;
  }
  if (sum < 0.85 || sum > 1.15) {
    // A sum of practically zero, as from an all-zero solution, is refused without a message.
    if (std::fabs(sum) < 0.00001) return 1;
    train_print("coeff quantize out of range %e\n", sum);
    return 1;
  }
  if (overflow) {
    train_print("coeff overflow %e\n", largest);
    return 1;
  }
  // Dividing by the sum normalises the row, and the added 0.5 makes the later floor round to
  // nearest.
  for (int32_t i = 0; i < taps; ++i) c[i] = coefficient_unit * (c[i] / sum) + 0.5;
  double step = 0.5;
  // The large starting value keeps the first comparison from halving the step.
  int error = 0, previous = 99999;
  // Every weight is shifted by the same step until the rounded total is 64. Scaled weights 10.6,
  // 20.7 and 32.7 first round to 65; a shift down by 0.5 gives 62, up by 0.25 still 62, and up by
  // 0.125 gives 10 + 21 + 33 = 64.
  for (int attempt = 0; attempt < quantize_attempts; ++attempt) {
    int total = 0;
    for (int32_t i = 0; i < taps; ++i) {
      double v = std::floor(c[i]);
      // Clamping comes before the total is taken, so whatever a clamped weight loses counts as
      // error and is spread over the others.
      v = v < -128 ? -128 : v > 127 ? 127 : v;
      out[i] = static_cast<int8_t>(v);
      total += out[i];
    }
    error = coefficient_unit - total;
    if (error == 0) return 0;
    // No improvement means the step overshot or stalled, so it is halved for finer moves.
    if (std::abs(error) >= std::abs(previous)) step /= 2;
    previous = error;
    for (int32_t i = 0; i < taps; ++i) c[i] += error > 0 ? step : -step;
  }
  train_print("coeff quantize: out of iters totd=%e err=%d\n", sum, error);
  return 1;
}

// Replaces each row whose sum is outside 60 to 68 with the default class's row. Rows left zero by
// solve_class sum to 0 and are filled in here, so the default block must already be solved.
void sanity_check(int8_t* table, int32_t classes, int32_t positions, int32_t taps) {
  const size_t block = static_cast<size_t>(positions) * static_cast<size_t>(taps);
  const int8_t* fallback = table + static_cast<size_t>(classes) * block;
  int32_t corrected = 0;
  for (int32_t c = 0; c < classes; ++c)
    for (int32_t p = 0; p < positions; ++p) {
      int8_t* row = table + c * block + static_cast<size_t>(p) * taps;
      int sum = row_sum(row, taps);
      if (taps >= 1 && sum >= row_sum_low && sum <= row_sum_high) continue;
      // The default class's row of the same position: its first row in every position
      // would move the upscalers' other phases onto the top-left one.
      if (taps >= 1)
        std::memcpy(row, fallback + static_cast<size_t>(p) * taps, static_cast<size_t>(taps));
      ++corrected;
    }
  train_print("sanity_check: %d of %d sets corrected\n", corrected, classes * positions);
}

namespace {

// Solves class c into its block of the table (zero below the sample minimum).
void solve_class(const enh_training* t, int32_t c, int8_t* block) {
  const int32_t n = t->taps, p_count = t->positions;
  std::memset(block, 0, static_cast<size_t>(n) * static_cast<size_t>(p_count));
  if (t->counts[c] < enh_training_min_samples) return;
  // Elimination works in place, so a copy is reduced and the accumulated sums stay intact for
  // further samples.
  matrix* m = matrix_copy(t->matrices[c]);
  if (!m) {
    train_print("%s: no memory to solve class %d\n", t->name, c);
    return;
  }
  (void)matrix_gauss_jordan(m);
  // Sized for 64 taps; enh_write_coeff_header turns away larger objects before calling this.
  double solution[64];
  for (int32_t p = 0; p < p_count; ++p) {
    // After the reduction, column n + p holds the weights for output position p.
    matrix_get_column(m, n + p, solution);
    (void)enh_coeff_quantize(solution, block + static_cast<size_t>(p) * n, n);
  }
  matrix_free(m);
}

bool write_header_text(FILE* file, const int8_t* table, int32_t classes, int32_t positions,
                       int32_t taps, const char* guard) {
  std::fprintf(file, "#ifndef %s\n", guard);
  std::fprintf(file, "#define %s\n\n", guard);
  // The array bounds are written as macro names that the generated text does not define, so the
  // including source must supply them.
  std::fprintf(file, "static s8 coeffs[NUM_CLASSES+1][NUM_SAMPLE_POSITIONS][NUM_COEFFS]={\n");
  const int8_t* v = table;
  for (int32_t c = 0; c <= classes; ++c) {
    std::fprintf(file, "  {\n");
    for (int32_t p = 0; p < positions; ++p) {
      std::fprintf(file, "    {");
      for (int32_t k = 0; k < taps; ++k, ++v) {
        // Going through an unsigned byte gives two hex digits for negative values as well: -3 is
        // written as 0xfd.
        const unsigned byte = static_cast<uint8_t>(*v);
        std::fprintf(file, "%s0x%x%x", k ? "," : "", byte >> 4, byte & 15);
      }
      std::fprintf(file, "}%c\n", p + 1 < positions ? ',' : ' ');
    }
    std::fprintf(file, "  }%c\n", c < classes ? ',' : ' ');
  }
  std::fprintf(file, "};");
  std::fprintf(file, "\n\n#endif\n\n\n\n");
  // The stream's error flag is sticky, so one test here covers all the prints above.
  return !std::ferror(file);
}

void print_statistics(const char* name, const int8_t* table, int32_t classes, int32_t positions,
                      int32_t taps) {
  int64_t abstot[64] = {};
  int64_t total = 0;
  // The default class's block, which follows these rows, is not part of the statistics.
  for (int32_t r = 0; r < classes * positions; ++r)
    for (int32_t k = 0; k < taps; ++k)
      abstot[k] += std::abs(table[static_cast<size_t>(r) * taps + k]);
  for (int32_t k = 0; k < taps; ++k) total += abstot[k];
  for (int32_t k = 0; k < taps; ++k) {
    // An all-zero table would divide by zero.
    int64_t permille = total ? abstot[k] * 1000 / total : 0;
    train_print("%s: Coeff %2d Abstot=%8d (%2d.%d %%)\n", name, k, static_cast<int>(abstot[k]),
                static_cast<int>(permille / 10), static_cast<int>(permille % 10));
  }
  int32_t valid = 0, zero = 0;
  for (int32_t r = 0; r < classes * positions; ++r) {
    const int8_t* row = table + static_cast<size_t>(r) * taps;
    int sum = row_sum(row, taps);
    valid += sum >= row_sum_low && sum <= row_sum_high;
    bool all_zero = true;
    for (int32_t k = 0; k < taps; ++k) all_zero &= row[k] == 0;
    zero += all_zero;
  }
  train_print("%s: %d of %d rows valid, %d zero\n", name, valid, classes * positions, zero);
}

}  // namespace

// Returns 1 when the header was written and 0 otherwise, the reverse of enh_coeff_quantize. The
// table must hold (classes + 1) * positions * taps bytes and is filled even if the file cannot be
// written.
int enh_write_coeff_header(const enh_training* t, int8_t* table, const char* path,
                           const char* guard) {
  if (t->taps > 64) return 0;
  const size_t block = static_cast<size_t>(t->positions) * static_cast<size_t>(t->taps);
  for (int32_t c = 0; c <= t->classes; ++c) solve_class(t, c, table + c * block);
  sanity_check(table, t->classes, t->positions, t->taps);
  FILE* file = std::fopen(path, "w");
  bool written = false;
  if (!file) {
    train_print("%s: cannot write %s\n", t->name, path);
  } else {
    written = write_header_text(file, table, t->classes, t->positions, t->taps, guard);
    // Closing flushes buffered output, so a full disk may show up only here. The non-short-circuit
    // form closes the file even after an earlier error.
    written &= std::fclose(file) == 0;
    if (!written) train_print("%s: writing %s failed\n", t->name, path);
  }
  print_statistics(t->name, table, t->classes, t->positions, t->taps);
  return written ? 1 : 0;
}
