// The scaler's plain kernels, its mode table and the kernel table. Every SIMD body must give
// these bytes exactly.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "media/base/os.h"
#include "platform/cpu.h"
#include "video/vutil/vutil_scale.h"
#include "video/vutil/vutil_scale_internal.h"

namespace {

// Half a sample in 16.16. Positions name sample centres, so taking this off turns 1.5, the centre
// of sample 1, into index 1 with fraction 0.
constexpr int32_t kHalf = 0x8000;
constexpr int32_t kSlack = 10;  // the tolerance of the fixed ratios

// The lower bound is inclusive and the upper one exclusive, so a ratio of 2 accepts 0x1FFF6 to
// 0x20009.
constexpr int32_t lo(int32_t ratio) {
  return ratio - kSlack;
}
constexpr int32_t hi(int32_t ratio) {
  return ratio + kSlack;
}

// Halves round up. Nested averages therefore depend on their order: averaging 1, 0, 0, 0 in pairs
// gives 1, while one rounded mean of the four gives 0.
int avg(int a, int b) {
  return (a + b + 1) >> 1;
}

uint8_t clamp_byte(int value) {
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// The row may be -1, which addresses the line before the pointer; the widening keeps the product
// out of int range trouble.
const uint8_t* row_at(const uint8_t* source, int stride, int row) {
  return source + static_cast<ptrdiff_t>(row) * stride;
}

// Reads from one sample before m to two after it, so the line must be readable there. The result
// is in 64ths and can be negative or above 255 * 64.
int four_taps(const int16_t* taps, const uint8_t* line, int m) {
  return taps[0] * line[m - 1] + taps[1] * line[m] + taps[2] * line[m + 1] +
         taps[3] * line[m + 2];
}

// Output line i of a kernel that interpolates between two source rows: the upper row, the
// one below it and the lower row's weight in 64ths.
struct row_pair {
  const uint8_t* top;
  const uint8_t* bottom;
  // 0 to 63; the upper row gets 64 minus this.
  int weight;
};

// For a centre at 0x4000 the shifted position is -0x4000: the rows are -1 and 0, and row 0 has
// weight 48 of 64. The arithmetic shift rounds down, which keeps the weight positive for negative
// positions.
row_pair rows_around(int32_t y_start, int i, int32_t yy, const uint8_t* source, int stride) {
  int32_t y = y_start + i * yy - kHalf;
  int n = y >> 16;
  return {row_at(source, stride, n), row_at(source, stride, n + 1), (y & 0xFFFF) >> 10};
}

// Output column j of a 4-tap kernel: the sample at the tap pair's centre and the phase's taps.
struct column_taps {
  // The second of the four taps falls on this sample.
  int m;
  const int16_t* taps;
};

// The top six bits of the fraction choose one of the table's 64 phases of four taps each.
column_taps taps_at(int32_t x_start, int j, int32_t xx, const int16_t* table) {
  int32_t x = x_start + j * xx - kHalf;
  return {x >> 16, table + 4 * ((x >> 10) & 63)};
}

// Which of the two samples around a position (less one half) is the nearer: the index of the
// near one and of the far one.
void near_far(int32_t position, int* near_index, int* far_index) {
  // With a step of one half, centres 0x4000 and 0xC000 both have sample 0 as the near one; their
  // far ones are -1 and 1. A position exactly halfway takes the upper sample as near.
  int32_t p = position - kHalf;
  int base = p >> 16;
  bool upper = (p & 0x8000) != 0;
  *near_index = upper ? base + 1 : base;
  *far_index = upper ? base : base + 1;
}

// Filled once from the processor's flags and refilled by vutil_scale_select_kernels. Readers hold
// a plain pointer to it and take no lock.
vutil_scale_kernels active;
std::once_flag active_once;
// Orders rebuilds among themselves; it does not hold back a scaling that is using the table, so
// rebuild between scalings.
std::mutex active_mutex;

// This pointer and its context are plain variables without a lock; set them while no scaling runs.
vutil_scale_observer_fn observer_fn = nullptr;
void* observer_context = nullptr;

}  // namespace

// Order matters, since the first matching row is taken. Ratio 1 on both axes also fits the
// vertical and the general row, so the copy row has to stand before them, and the general row,
// which takes all pairs from 0 to below 16, has to stay last.
const scale_mode scale_modes[scale_mode_count] = {
    {lo(0x8000), hi(0x8000), lo(0x8000), hi(0x8000), vutil_scale_slot_double,
     vutil_scale_slot_finish, 15, 1},
    {lo(0x10000), hi(0x10000), lo(0x10000), hi(0x10000), vutil_scale_slot_copy,
     vutil_scale_slot_copy, 0, 0},
    {lo(0x20000), hi(0x20000), lo(0x20000), hi(0x20000), vutil_scale_slot_half,
     vutil_scale_slot_finish, 15, 1},
    {lo(0x40000), hi(0x40000), lo(0x40000), hi(0x40000), vutil_scale_slot_quarter,
     vutil_scale_slot_finish, 15, 1},
    {lo(0x20000), hi(0x20000), lo(0x10000), hi(0x10000), vutil_scale_slot_half_h,
     vutil_scale_slot_finish, 15, 1},
    {lo(0x40000), hi(0x40000), lo(0x10000), hi(0x10000), vutil_scale_slot_quarter_h,
     vutil_scale_slot_finish, 15, 1},
    {lo(0x10000), hi(0x10000), 0, hi(0x100000), vutil_scale_slot_vertical,
     vutil_scale_slot_finish, 15, 0},
    {0, 0x100000, 0, 0x100000, vutil_scale_slot_general, vutil_scale_slot_finish, 15, 0},
};

// 0x20000 by 0x18000 misses the fixed rows and ends in the general one, row 7. A negative ratio,
// or one well beyond 16, fits no row and gives -1, which must not be used as an index.
int vutil_scale_find_mode(int32_t xx, int32_t yy) {
  for (int row = 0; row < scale_mode_count; ++row) {
    const scale_mode& mode = scale_modes[row];
    if (xx >= mode.x_min && xx < mode.x_max && yy >= mode.y_min && yy < mode.y_max) return row;
  }
  return -1;
}

void vutil_scale_copy(int32_t, int32_t, int32_t, int32_t, const uint8_t* source,
                      int source_stride, uint8_t* destination, int destination_stride, int width,
                      int rows) {
  // Rounded up to a multiple of 4: a width of 13 copies 16 bytes, so both lines need room for up
  // to three bytes past the width.
  size_t bytes = (static_cast<size_t>(width) + 3) & ~size_t{3};
  for (int i = 0; i < rows; ++i)
    std::memcpy(destination + static_cast<ptrdiff_t>(i) * destination_stride,
                row_at(source, source_stride, i), bytes);
}

namespace {

// Reduction by `factor` (2 or 4) horizontally: the `factor` columns around each output
// centre, first averaged with the row above when `vertical` (the two middle lines of each
// group), then averaged in pairs.
template <int factor, bool vertical>
void reduce_ref(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
                const uint8_t* source, int source_stride, uint8_t* destination,
                int destination_stride, int width, int rows) {
  for (int i = 0; i < rows; ++i) {
    // The centre of a group of two or four lines lies on the boundary between its middle lines; r
    // is the line below that boundary and r - 1 the one above.
    int r = (y_fraction + i * yy) >> 16;
    const uint8_t* above = row_at(source, source_stride, r - 1);
    const uint8_t* line = row_at(source, source_stride, r);
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    for (int j = 0; j < width; ++j) {
      // For factor 4 the first centre is at column 2, which is where the source pointer stands, so
      // the group starts two samples before it and covers columns 0 to 3.
      int first = ((x_fraction + j * xx) >> 16) - factor / 2;
      int p[factor];
      for (int k = 0; k < factor; ++k)
        p[k] = vertical ? avg(above[first + k], line[first + k]) : line[first + k];
      // Rows first, then neighbouring pairs, then the two pairs. Each average rounds up, so
      // another order would give other bytes.
      int value = avg(p[0], p[1]);
      if constexpr (factor == 4) value = avg(value, avg(p[2], p[3]));
      out[j] = static_cast<uint8_t>(value);
    }
  }
}

}  // namespace

void vutil_scale_half(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s, int ss,
                      uint8_t* d, int ds, int w, int r) {
  reduce_ref<2, true>(xf, xx, yf, yy, s, ss, d, ds, w, r);
}
void vutil_scale_quarter(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s,
                         int ss, uint8_t* d, int ds, int w, int r) {
  reduce_ref<4, true>(xf, xx, yf, yy, s, ss, d, ds, w, r);
}
// With a vertical ratio of 1 there is no second line to average in. This is what the line-skipping
// view of the fast switch leads to.
void vutil_scale_half_h(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s,
                        int ss, uint8_t* d, int ds, int w, int r) {
  reduce_ref<2, false>(xf, xx, yf, yy, s, ss, d, ds, w, r);
}
void vutil_scale_quarter_h(int32_t xf, int32_t xx, int32_t yf, int32_t yy, const uint8_t* s,
                           int ss, uint8_t* d, int ds, int w, int r) {
  reduce_ref<4, false>(xf, xx, yf, yy, s, ss, d, ds, w, r);
}

void vutil_scale_double(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
                        const uint8_t* source, int source_stride, uint8_t* destination,
                        int destination_stride, int width, int rows) {
  // A misaligned destination stops the process. Only the first line is checked, so the stride has
  // to keep the later ones aligned.
  if (reinterpret_cast<uintptr_t>(destination) % 8 != 0)
    os_exitf("bad alignment in scale_double sub\n");
  for (int i = 0; i < rows; ++i) {
    int near_row, far_row;
    near_far(y_fraction + i * yy, &near_row, &far_row);
    const uint8_t* near_line = row_at(source, source_stride, near_row);
    const uint8_t* far_line = row_at(source, source_stride, far_row);
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    for (int j = 0; j < width; ++j) {
      int near_column, far_column;
      near_far(x_fraction + j * xx, &near_column, &far_column);
      // Two nested averages weigh near and far about 3 to 1, rounding up twice: 10 and 20 give
      // avg(10, 15) = 13 where the exact value is 12.5. The columns are mixed vertically first and
      // then with each other by the same rule.
      int near_value = avg(near_line[near_column], avg(near_line[near_column], far_line[near_column]));
      int far_value = avg(near_line[far_column], avg(near_line[far_column], far_line[far_column]));
      out[j] = static_cast<uint8_t>(avg(near_value, avg(near_value, far_value)));
    }
  }
}

void vutil_scale_vertical(int32_t, int32_t, int32_t y_fraction, int32_t yy,
                          const uint8_t* source, int source_stride, uint8_t* destination,
                          int destination_stride, int width, int rows) {
  // The horizontal positions are ignored because column j comes straight from column j. The table
  // lies in the thread's scratch buffer, so nothing in the loops may fetch another one.
  const int16_t* table = vutil_scale_get_coeffs(yy);
  for (int i = 0; i < rows; ++i) {
    int32_t y = y_fraction + i * yy - kHalf;
    int n = y >> 16;
    const int16_t* taps = table + 4 * ((y >> 10) & 63);
    const uint8_t* lines[4];
    // The four lines run from one above row n to two below it, and all are read even where a tap
    // is 0.
    for (int k = 0; k < 4; ++k) lines[k] = row_at(source, source_stride, n - 1 + k);
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    for (int j = 0; j < width; ++j) {
      int sum = taps[0] * lines[0][j] + taps[1] * lines[1][j] + taps[2] * lines[2][j] +
                taps[3] * lines[3][j];
      // 32 is half of 64 and rounds to nearest. The clamp is needed because tables with negative
      // taps can overshoot at sharp edges.
      out[j] = clamp_byte((sum + 32) >> 6);
    }
  }
}

void vutil_scale_general(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
                         const uint8_t* source, int source_stride, uint8_t* destination,
                         int destination_stride, int width, int rows) {
  // The table follows the horizontal ratio alone; between rows the mix is linear whatever yy is.
  const int16_t* table = vutil_scale_get_coeffs(xx);
  for (int i = 0; i < rows; ++i) {
    row_pair rows_i = rows_around(y_fraction, i, yy, source, source_stride);
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    for (int j = 0; j < width; ++j) {
      column_taps c = taps_at(x_fraction, j, xx, table);
      // Each row's sum is cut down, not rounded, and clamped before the mix: 6463 becomes 100.
      // Only the mix below rounds, and SIMD bodies have to keep both habits.
      int h0 = std::clamp(four_taps(c.taps, rows_i.top, c.m) >> 6, 0, 255);
      int h1 = std::clamp(four_taps(c.taps, rows_i.bottom, c.m) >> 6, 0, 255);
      out[j] = clamp_byte(((64 - rows_i.weight) * h0 + rows_i.weight * h1 + 32) >> 6);
    }
  }
}

void vutil_scale_finish(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
                        const uint8_t* source, int source_stride, uint8_t* destination,
                        int destination_stride, int width, int rows) {
  for (int i = 0; i < rows; ++i) {
    int32_t y = y_fraction + i * yy - kHalf;
    // Eight fraction bits per axis here, finer than the 6-bit phases of the tapped kernels.
    int fy = (y >> 8) & 255;
    const uint8_t* top = row_at(source, source_stride, y >> 16);
    const uint8_t* bottom = row_at(source, source_stride, (y >> 16) + 1);
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    for (int j = 0; j < width; ++j) {
      int32_t x = x_fraction + j * xx - kHalf;
      int fx = (x >> 8) & 255;
      int m = x >> 16;
      // The four weights add up to 65536, so the sum stays within int and the result within 0 to
      // 255 without a clamp. The right and lower neighbours are read even when their weight is 0.
      int sum = top[m] * (256 - fx) * (256 - fy) + top[m + 1] * fx * (256 - fy) +
                bottom[m] * (256 - fx) * fy + bottom[m + 1] * fx * fy;
      out[j] = static_cast<uint8_t>((sum + 0x8000) >> 16);
    }
  }
}

void vutil_scale_glyph(int32_t x_start, int32_t xx, int32_t y_start, int32_t yy,
                       const uint8_t* source, int source_stride, uint8_t* destination,
                       int destination_stride, int width, int rows) {
  const int16_t* table = vutil_scale_get_coeffs(xx);
  for (int i = 0; i < rows; ++i) {
    // The starts are full positions, so the source pointer is the glyph's first sample. A start at
    // 0x8000 still reads column -1, so the coverage needs readable samples around it.
    row_pair rows_i = rows_around(y_start, i, yy, source, source_stride);
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    for (int j = 0; j < width; ++j) {
      column_taps c = taps_at(x_start, j, xx, table);
      // The row sums stay unshifted and unclamped up to here; taps and row weights total 64 * 64 =
      // 4096, hence the shift by 12. An overshoot in one row can therefore offset the other,
      // unlike in vutil_scale_general.
      int value = ((64 - rows_i.weight) * four_taps(c.taps, rows_i.top, c.m) +
                   rows_i.weight * four_taps(c.taps, rows_i.bottom, c.m) + 32) >> 12;
      value = std::clamp(value, 0, 255);
      if (value != 0) out[j] = static_cast<uint8_t>(value);
    }
  }
}

void vutil_scale_kernels_init(vutil_scale_kernels* table, uint32_t cpu_flags) {
  // Every slot is set again first, so a rebuild from fewer flags leaves no body of a higher level
  // behind.
  table->kernel[vutil_scale_slot_copy] = vutil_scale_copy;
  table->kernel[vutil_scale_slot_half] = vutil_scale_half;
  table->kernel[vutil_scale_slot_quarter] = vutil_scale_quarter;
  table->kernel[vutil_scale_slot_half_h] = vutil_scale_half_h;
  table->kernel[vutil_scale_slot_quarter_h] = vutil_scale_quarter_h;
  table->kernel[vutil_scale_slot_double] = vutil_scale_double;
  table->kernel[vutil_scale_slot_vertical] = vutil_scale_vertical;
  table->kernel[vutil_scale_slot_general] = vutil_scale_general;
  table->kernel[vutil_scale_slot_finish] = vutil_scale_finish;
  // Cleared for the same reason: double_then_general takes any non-null pointer as usable.
  table->double_general = nullptr;
  if (!(cpu_flags & platform_cpu_sse2)) return;
  vutil_scale_kernels_init_sse2(table);
  // Each level rests on the one before, so flags with AVX2 but without SSSE3 stop at the SSE2
  // bodies.
  if (!(cpu_flags & platform_cpu_ssse3)) return;
  vutil_scale_kernels_init_ssse3(table);
  if (!(cpu_flags & platform_cpu_avx2)) return;
  vutil_scale_kernels_init_avx2(table);
  if (cpu_flags & platform_cpu_avx_vnni) vutil_scale_kernels_init_avx_vnni(table);
}

const vutil_scale_kernels* vutil_scale_active_kernels() {
  // Callers that arrive together wait until the first one has filled the table.
  std::call_once(active_once, [] { vutil_scale_kernels_init(&active, platform_cpu_flags()); });
  return &active;
}

void vutil_scale_select_kernels(uint32_t cpu_flags) {
  // Uses up the once-flag first; otherwise a later first use would overwrite the chosen kernels
  // with the processor's own.
  vutil_scale_active_kernels();
  std::lock_guard<std::mutex> lock(active_mutex);
  vutil_scale_kernels_init(&active, cpu_flags);
}

void vutil_scale_set_observer(vutil_scale_observer_fn observer, void* context) {
  observer_fn = observer;
  observer_context = context;
}

// The event is passed by reference and callers here build it in place, so an observer that wants
// to keep it has to copy it.
void vutil_scale_notify(const vutil_scale_event& event) {
  if (observer_fn) observer_fn(event, observer_context);
}
