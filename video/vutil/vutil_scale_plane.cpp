// One plane pass of the scaler: strips of output columns, batches of output lines, source
// windows of 32 lines with edge replication, the comb filter, and the two kernel passes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/base/console.h"
#include "media/base/dbg.h"
#include "media/base/os.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/vutil_scale.h"
#include "video/vutil/vutil_scale_internal.h"

namespace {

constexpr int32_t kFactorMin = 0x2000;   // 1/8
constexpr int32_t kFactorMax = 0x80000;  // 8
constexpr int kWindowLines = 32;
constexpr int kWindowAbove = 4;  // lines above the batch's first centre row
constexpr int kStripStart = 512;
constexpr int kStripMin = 32;
constexpr int kCombGroup = 8;
constexpr int kCombThreshold = 32;

thread_local unsigned misaligned_windows = 0;

struct plane_geometry {
  const uint8_t* source;
  int stride, width, height;
};

int round_up(int value, int unit) {
  return (value + unit - 1) / unit * unit;
}

// Centre of output sample `index` in source coordinates (16.16).
int32_t centre(int index, int32_t ratio) {
  return index * ratio + ratio / 2;
}

// Window lines from `first_row` with columns from `first_column`, every sample outside the
// plane replaced by the nearest edge sample.
void fill_window(const plane_geometry& plane, uint8_t* window, int span, int first_row,
                 int first_column, int columns) {
  for (int k = 0; k < kWindowLines; ++k) {
    int row = std::clamp(first_row + k, 0, plane.height - 1);
    const uint8_t* line = plane.source + static_cast<ptrdiff_t>(row) * plane.stride;
    uint8_t* out = window + static_cast<ptrdiff_t>(k) * span;
    int left = std::clamp(-first_column, 0, columns);
    if (left > 0) std::memset(out, line[0], left);
    int column = first_column + left;
    int inside = std::clamp(plane.width - column, 0, columns - left);
    std::memcpy(out + left, line + column, inside);
    if (int right = columns - left - inside; right > 0)
      std::memset(out + left + inside, line[plane.width - 1], right);
  }
}

// Replaces each group of 8 samples of a filtered line by the rounded average of its
// neighbours when they differ by 32 or more in sum.
void comb_line(uint8_t* window, int span, int k, int columns) {
  const uint8_t* above = window + static_cast<ptrdiff_t>(k > 0 ? k - 1 : k + 1) * span;
  const uint8_t* below =
      window + static_cast<ptrdiff_t>(k < kWindowLines - 1 ? k + 1 : k - 1) * span;
  uint8_t* line = window + static_cast<ptrdiff_t>(k) * span;
  for (int group = 0; group + kCombGroup <= columns; group += kCombGroup) {
    uint8_t average[kCombGroup];
    int difference = 0;
    for (int t = 0; t < kCombGroup; ++t) {
      average[t] = static_cast<uint8_t>((above[group + t] + below[group + t] + 1) >> 1);
      difference += std::abs(average[t] - line[group + t]);
    }
    if (difference >= kCombThreshold) std::memcpy(line + group, average, kCombGroup);
  }
}

// Filters the window lines that hold odd source lines; in a strip's first window the odd
// window lines.
void comb_window(uint8_t* window, int span, int first_row, int first_column, int columns,
                 bool first_window) {
  if (first_column % 8 != 0 && ++misaligned_windows % 255 == 0)
    console_printf(0, "count %d %d %d %d %x", misaligned_windows, first_column, columns,
                   first_row, window);
  for (int k = 0; k < kWindowLines; ++k) {
    bool odd = first_window ? (k & 1) != 0 : ((first_row + k) & 1) != 0;
    if (odd) comb_line(window, span, k, columns);
  }
}

int32_t ratio(int from, int to) {
  return static_cast<int32_t>((int64_t{from} << 16) / to);
}

int32_t span_of(int32_t xx, int columns) {
  return static_cast<int>(((int64_t{xx} * columns >> 16) + 51) & ~int64_t{31});
}

// Output lines per batch, and the widest strip of output columns whose two windows and
// output lines fit the work area (0: none does).
int lines_per_batch(int32_t yy) {
  return (0x180000 / yy) & ~1;
}

int strip_for(int32_t xx, int line_incr, int work_bytes) {
  int strip = kStripStart;
  while (int64_t{strip} * 2 * line_incr + int64_t{64} * span_of(xx, strip) > work_bytes) {
    strip /= 2;
    if (strip < kStripMin) return 0;
  }
  return strip;
}

}  // namespace

void vutil_scale_plane_notify(int source_width, int source_height, int destination_width,
                              int destination_height) {
  int32_t xx = ratio(source_width, destination_width);
  int32_t yy = ratio(source_height, destination_height);
  vutil_scale_notify({nullptr, source_width, source_height, destination_width,
                      destination_height, vutil_scale_find_mode(xx, yy),
                      vutil_scale_table_index(xx), vutil_scale_table_index(yy)});
}

bool vutil_scale_plane_doubles_then_general(int source_width, int source_height,
                                            int destination_width, int destination_height,
                                            int work_bytes) {
  if (source_width <= 0 || source_height <= 0 || destination_width <= 0 ||
      destination_height <= 0 || destination_width > vutil_scale_double_general_width_max)
    return false;
  int doubled_width = 2 * source_width, doubled_height = 2 * source_height;
  // The doubling pass: its row over whole runs of 16 columns.
  int first = vutil_scale_find_mode(0x8000, 0x8000);
  if (first < 0 || scale_modes[first].first_pass != vutil_scale_slot_double ||
      doubled_width % (scale_modes[first].mask + 1) != 0 ||
      strip_for(0x8000, lines_per_batch(0x8000), work_bytes) == 0)
    return false;
  // The general pass, within the plane pass's limits (beyond them it stops the process).
  int32_t xx = ratio(doubled_width, destination_width);
  int32_t yy = ratio(doubled_height, destination_height);
  if (xx < kFactorMin || xx > kFactorMax || yy < kFactorMin || yy > kFactorMax) return false;
  int second = vutil_scale_find_mode(xx, yy);
  if (second < 0 || scale_modes[second].first_pass != vutil_scale_slot_general ||
      destination_width % (scale_modes[second].mask + 1) != 0)
    return false;
  int line_incr = lines_per_batch(yy);
  if (line_incr == 0 || strip_for(xx, line_incr, work_bytes) == 0) return false;
  // Strips are multiples of 16 wide, so no strip leaves columns to the finishing row.
  return vutil_scale_double_general_work_bytes(source_width, destination_width) <= work_bytes;
}

void vutil_scale_plane(const uint8_t* source, int source_stride, int source_width,
                       int source_height, uint8_t* destination, int destination_stride,
                       int destination_width, int destination_height, uint8_t comb, uint8_t* work,
                       int work_bytes) {
  if (source_width <= 0 || source_height <= 0 || destination_width <= 0 ||
      destination_height <= 0) {
    // A chroma plane of a 1-wide or 1-high picture is empty: nothing to scale, and no ratio.
    os_errorf("vutil_scale_plane: empty plane %dx%d -> %dx%d\n", source_width, source_height,
              destination_width, destination_height);
    return;
  }
  int32_t xx = ratio(source_width, destination_width);
  int32_t yy = ratio(source_height, destination_height);
  if (xx < kFactorMin || xx > kFactorMax || yy < kFactorMin || yy > kFactorMax)
    os_exitf("vutil_scale_plane: bad factors %x %x (%d %d %d %d)\n", xx, yy, source_width,
             source_height, destination_width, destination_height);
  if (!source || !destination) os_exitf("scale_plane: null pointer %x %x\n", source, destination);
  int row = vutil_scale_find_mode(xx, yy);
  if (row < 0)
    os_exitf("No scale entry found in vutil scale plane xx_fact=%d yy_fact=%d\n", xx, yy);
  const scale_mode& mode = scale_modes[row];
  vutil_scale_notify({nullptr, source_width, source_height, destination_width,
                      destination_height, row, vutil_scale_table_index(xx),
                      vutil_scale_table_index(yy)});

  if (mode.first_pass == vutil_scale_slot_copy && xx == 0x10000 && yy == 0x10000) {
    // Every output sample is its source sample: no window is needed.
    plane_copy(source, source_stride, destination, destination_stride, destination_width,
               destination_height);
    dbg_trace("scale plane2");
    return;
  }
  int line_incr = lines_per_batch(yy);
  if (line_incr == 0) os_exitf("Line incr zero in vutil scale\n");
  int strip = strip_for(xx, line_incr, work_bytes);
  if (strip == 0)
    os_exitf("Scale malloc too big; fact %d %d line_len=%d line_incr=%d\n", xx, yy,
             span_of(xx, kStripMin / 2), line_incr);
  int span = span_of(xx, strip);
  uint8_t* windows[2] = {work, work + static_cast<ptrdiff_t>(kWindowLines) * span};
  uint8_t* output = work + static_cast<ptrdiff_t>(2 * kWindowLines) * span;
  int output_stride = round_up(strip, 16);
  const vutil_scale_kernels* kernels = vutil_scale_active_kernels();
  vutil_scale_kernel_fn* first_pass = kernels->kernel[mode.first_pass];
  vutil_scale_kernel_fn* second_pass = kernels->kernel[mode.second_pass];
  bool filter = comb != 0 && mode.no_comb == 0;
  plane_geometry plane{source, source_stride, source_width, source_height};
  // Kernels write exactly their width of each line, so they can write into the destination;
  // the copy kernel rounds its lines up to 4 bytes and goes through the output lines.
  bool direct_output =
      mode.first_pass != vutil_scale_slot_copy && mode.second_pass != vutil_scale_slot_copy;

  for (int j0 = 0; j0 < destination_width; j0 += strip) {
    int width = std::min(strip, destination_width - j0);
    int32_t x_start = centre(j0, xx);
    int first_sample = x_start >> 16;
    int last_sample = centre(j0 + width - 1, xx) >> 16;
    int first_column = (first_sample - 4) & ~3;
    int columns = round_up(round_up(last_sample + 5, 4) - first_column, 8);
    if (columns > span) os_exitf("scale ll=%d ell=%d\n", columns, span);
    // A strip whose windows never reach past the plane's sides (with the kernels' 16 bytes
    // of over-read) can take its windows from the plane itself where they do not reach past
    // the top or bottom either: the same samples, without the copy.
    bool columns_inside = first_column >= 0 && first_column + columns + 16 <= source_width;
    int window_index = 0;
    for (int i0 = 0; i0 < destination_height; i0 += line_incr, window_index ^= 1) {
      int rows = std::min(line_incr, destination_height - i0);
      int32_t y_start = centre(i0, yy);
      int first_row = (y_start >> 16) - kWindowAbove;
      const uint8_t* window;
      int window_stride;
      if (columns_inside && !filter && first_row >= 0 &&
          first_row + kWindowLines <= source_height) {
        window = source + static_cast<ptrdiff_t>(first_row) * source_stride + first_column;
        window_stride = source_stride;
      } else {
        fill_window(plane, windows[window_index], span, first_row, first_column, columns);
        if (filter)
          comb_window(windows[window_index], span, first_row, first_column, columns, i0 == 0);
        window = windows[window_index];
        window_stride = span;
      }
      const uint8_t* origin = window + static_cast<ptrdiff_t>(kWindowAbove) * window_stride;
      uint8_t* out = direct_output
                         ? destination + static_cast<ptrdiff_t>(i0) * destination_stride + j0
                         : output;
      int out_stride = direct_output ? destination_stride : output_stride;
      int first_width = width & ~mode.mask;
      if (width > mode.mask && first_width > 0)
        first_pass(x_start & 0xFFFF, xx, y_start & 0xFFFF, yy,
                   origin + (first_sample - first_column), window_stride, out, out_stride,
                   first_width, rows);
      if (int rest = width & mode.mask; rest != 0) {
        int32_t x_rest = centre(j0 + first_width, xx);
        second_pass(x_rest & 0xFFFF, xx, y_start & 0xFFFF, yy,
                    origin + ((x_rest >> 16) - first_column), window_stride, out + first_width,
                    out_stride, rest, rows);
      }
      if (!direct_output)
        for (int i = 0; i < rows; ++i)
          std::memcpy(destination + static_cast<ptrdiff_t>(i0 + i) * destination_stride + j0,
                      output + static_cast<ptrdiff_t>(i) * output_stride, width);
    }
  }
  dbg_trace("scale plane2");
}
