// SSE2 bodies of the scaler's kernels; each gives the plain kernel's bytes exactly. The
// halving and quartering bodies take the exact ratios (2.0 or 4.0, where every output's
// columns are a fixed step apart); a ratio within the table's slack but not exact goes to
// the plain kernel.
#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "video/vutil/vutil_scale.h"
#include "video/vutil/vutil_scale_internal.h"
#include "video/vutil/vutil_scale_rows.h"

namespace {

// Rounded averages of neighbouring byte pairs of a and b (32 bytes) as 16 bytes.
__m128i pair_average(__m128i a, __m128i b) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  __m128i even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
  __m128i odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
  return _mm_avg_epu8(even, odd);
}

__m128i load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One output line of a reduction by `factor` (2 or 4) horizontally; `above` (optional) and
// `line` are averaged first. The first output's leftmost column is `first`.
template <int factor, bool vertical>
void reduce_line(const uint8_t* above, const uint8_t* line, uint8_t* out, int width) {
  auto sample = [&](const uint8_t* at) {
    __m128i value = load(at);
    if constexpr (vertical) value = _mm_avg_epu8(load(above + (at - line)), value);
    return value;
  };
  int j = 0;
  for (; j + 16 <= width; j += 16) {
    const uint8_t* at = line + j * factor;
    __m128i result;
    if constexpr (factor == 2) {
      result = pair_average(sample(at), sample(at + 16));
    } else {
      __m128i first = pair_average(sample(at), sample(at + 16));
      __m128i second = pair_average(sample(at + 32), sample(at + 48));
      result = pair_average(first, second);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), result);
  }
  for (; j < width; ++j) {
    const uint8_t* at = line + j * factor;
    int p[factor];
    for (int k = 0; k < factor; ++k) {
      int value = at[k];
      if constexpr (vertical) value = (above[at - line + k] + value + 1) >> 1;
      p[k] = value;
    }
    if constexpr (factor == 2) {
      out[j] = static_cast<uint8_t>((p[0] + p[1] + 1) >> 1);
    } else {
      int a = (p[0] + p[1] + 1) >> 1, b = (p[2] + p[3] + 1) >> 1;
      out[j] = static_cast<uint8_t>((a + b + 1) >> 1);
    }
  }
}

template <int factor, bool vertical, vutil_scale_kernel_fn* plain>
void reduce(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
            const uint8_t* source, int source_stride, uint8_t* destination,
            int destination_stride, int width, int rows) {
  int32_t exact_y = vertical ? factor << 16 : 0x10000;
  if (xx != factor << 16 || yy != exact_y || x_fraction != 0 || y_fraction != 0) {
    plain(x_fraction, xx, y_fraction, yy, source, source_stride, destination,
          destination_stride, width, rows);
    return;
  }
  int lines_per_output = vertical ? factor : 1;
  for (int i = 0; i < rows; ++i) {
    const uint8_t* line = source + static_cast<ptrdiff_t>(i) * lines_per_output * source_stride -
                          factor / 2;
    reduce_line<factor, vertical>(line - source_stride, line,
                                  destination + static_cast<ptrdiff_t>(i) * destination_stride,
                                  width);
  }
}

// The general kernel filters each source row horizontally once per call (consecutive output
// lines share rows) and then mixes two filtered rows per output line.
constexpr int kGeneralColumnsMax = vutil_scale_columns_max;
constexpr int kGeneralRowsMax = 40;

// Horizontal 4-tap pass of one source row: out[j] = clamp(sum >> 6, 0, 255).
void filter_row(const uint8_t* line, const int* offsets, const int16_t* taps, uint8_t* out,
                int width) {
  const __m128i zero = _mm_setzero_si128();
  int j = 0;
  for (; j + 4 <= width; j += 4) {
    auto word = [&](int k) {
      int32_t value;
      std::memcpy(&value, line + offsets[j + k], 4);
      return _mm_cvtsi32_si128(value);
    };
    // Built in registers: a store of four words read back as one vector stalls.
    __m128i samples = _mm_unpacklo_epi64(_mm_unpacklo_epi32(word(0), word(1)),
                                         _mm_unpacklo_epi32(word(2), word(3)));
    __m128i low = _mm_unpacklo_epi8(samples, zero);   // columns j, j + 1
    __m128i high = _mm_unpackhi_epi8(samples, zero);  // columns j + 2, j + 3
    __m128i tap_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + 4 * j));
    __m128i tap_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + 4 * j + 8));
    __m128i a = _mm_shuffle_epi32(_mm_madd_epi16(low, tap_low), _MM_SHUFFLE(3, 1, 2, 0));
    __m128i b = _mm_shuffle_epi32(_mm_madd_epi16(high, tap_high), _MM_SHUFFLE(3, 1, 2, 0));
    __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    __m128i values = _mm_srai_epi32(sums, 6);
    values = _mm_packs_epi32(values, values);
    values = _mm_packus_epi16(values, values);
    int32_t packed = _mm_cvtsi128_si32(values);
    std::memcpy(out + j, &packed, 4);
  }
  for (; j < width; ++j) {
    const uint8_t* s = line + offsets[j];
    const int16_t* t = taps + 4 * j;
    int sum = t[0] * s[0] + t[1] * s[1] + t[2] * s[2] + t[3] * s[3];
    sum >>= 6;
    out[j] = static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
  }
}

// ((64 - l) * top + l * bottom + 32) >> 6, 16 samples at a time.
void mix_rows(const uint8_t* top, const uint8_t* bottom, int l, uint8_t* out, int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weight_top = _mm_set1_epi16(static_cast<int16_t>(64 - l));
  const __m128i weight_bottom = _mm_set1_epi16(static_cast<int16_t>(l));
  const __m128i rounding = _mm_set1_epi16(32);
  int j = 0;
  for (; j + 16 <= width; j += 16) {
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + j));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + j));
    auto half = [&](__m128i tt, __m128i bb) {
      __m128i sum = _mm_add_epi16(_mm_mullo_epi16(tt, weight_top), _mm_mullo_epi16(bb, weight_bottom));
      return _mm_srli_epi16(_mm_add_epi16(sum, rounding), 6);
    };
    __m128i low = half(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));
    __m128i high = half(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(low, high));
  }
  for (; j < width; ++j) out[j] = static_cast<uint8_t>(((64 - l) * top[j] + l * bottom[j] + 32) >> 6);
}

// Per-column state of one general-kernel call: where each column's 4 taps start and the taps.
struct general_columns {
  int offsets[kGeneralColumnsMax];
  alignas(16) int16_t taps[4 * kGeneralColumnsMax + 8];
};

// SSSE3 and above: each group of 4 columns whose 4-sample windows lie within 16 bytes is
// gathered with one byte shuffle and filtered with one multiply-add of bytes (taps fit signed
// bytes).
using ssse3_groups = vutil_scale_groups;

// False when a group's samples span more than 16 bytes (reductions beyond about 4).
bool prepare_ssse3(const general_columns& columns, int width, ssse3_groups* groups) {
  for (int g = 0; g < width / 4; ++g) {
    int base = columns.offsets[4 * g];
    groups->bases[g] = base;
    for (int k = 0; k < 4; ++k) {
      int from = columns.offsets[4 * g + k] - base;
      if (from < 0 || from + 3 >= 16) return false;
      for (int t = 0; t < 4; ++t) {
        groups->shuffles[g][4 * k + t] = static_cast<uint8_t>(from + t);
        groups->taps[g][4 * k + t] = static_cast<int8_t>(columns.taps[4 * (4 * g + k) + t]);
      }
    }
  }
  groups->sums_fit_words = true;
  for (int j = 0; j < width; ++j) {
    int positive = 0, negative = 0;
    for (int t = 0; t < 4; ++t) {
      int tap = columns.taps[4 * j + t];
      (tap > 0 ? positive : negative) += tap;
    }
    if (positive > 128 || negative < -128) groups->sums_fit_words = false;
  }
  // Pairs of groups from one window where both fit.
  groups->pairs_fit = true;
  for (int p = 0; p < width / 8 && groups->pairs_fit; ++p) {
    int base = columns.offsets[8 * p];
    groups->pair_bases[p] = base;
    for (int k = 0; k < 8; ++k) {
      int from = columns.offsets[8 * p + k] - base;
      if (from < 0 || from + 3 >= 16) groups->pairs_fit = false;
      for (int t = 0; t < 4; ++t)
        groups->pair_shuffles[p][4 * k + t] = static_cast<uint8_t>(from + t);
    }
  }
  // Two pairs from one window where all four groups fit.
  groups->quads_fit = groups->pairs_fit;
  for (int q = 0; q < width / 16 && groups->quads_fit; ++q) {
    int base = columns.offsets[16 * q];
    groups->quad_bases[q] = base;
    for (int k = 0; k < 16; ++k) {
      int from = columns.offsets[16 * q + k] - base;
      if (from < 0 || from + 3 >= 16) groups->quads_fit = false;
      for (int t = 0; t < 4; ++t)
        groups->quad_shuffles[2 * q + k / 8][4 * (k % 8) + t] = static_cast<uint8_t>(from + t);
    }
  }
  return true;
}

__attribute__((target("ssse3"))) void filter_row_ssse3(const uint8_t* line,
                                                       const general_columns& columns,
                                                       const ssse3_groups& groups, uint8_t* out,
                                                       int width, int first = 0) {
  const __m128i ones = _mm_set1_epi16(1);
  int g = first / 4;
  for (; 4 * g + 8 <= width; g += 2) {
    __m128i sums[2];
    for (int h = 0; h < 2; ++h) {
      __m128i samples = _mm_shuffle_epi8(load(line + groups.bases[g + h]),
                                         _mm_load_si128(reinterpret_cast<const __m128i*>(groups.shuffles[g + h])));
      __m128i pairs = _mm_maddubs_epi16(samples, _mm_load_si128(reinterpret_cast<const __m128i*>(groups.taps[g + h])));
      sums[h] = _mm_srai_epi32(_mm_madd_epi16(pairs, ones), 6);
    }
    __m128i values = _mm_packs_epi32(sums[0], sums[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * g), _mm_packus_epi16(values, values));
  }
  int j = 4 * g;
  filter_row(line, columns.offsets + j, columns.taps + 4 * j, out + j, width - j);
}

enum class general_level { sse2, ssse3, avx2, avx_vnni };

// The column layout of one kernel call. The calls of a strip (its batches of lines) share
// their columns, and every picture of a stream repeats its strips, so each thread keeps its
// last few layouts and reuses one while the first column's fraction, the ratio, the width and
// the level stay the same.
struct general_layout {
  bool valid = false;
  int32_t x_fraction = 0, xx = 0;
  int width = 0;
  general_level level = general_level::sse2;
  bool grouped = false;
  general_columns columns;
  ssse3_groups groups;
};

constexpr int kLayoutsKept = 8;  // a picture's strips: up to 4 of luma and 2 of chroma

struct layout_cache {
  general_layout entry[kLayoutsKept];
  int next = 0;
};

const general_layout& layout_for(int32_t x_fraction, int32_t xx, int width, general_level level) {
  thread_local std::unique_ptr<layout_cache> cache;
  if (!cache) cache = std::make_unique<layout_cache>();
  for (const general_layout& kept : cache->entry)
    if (kept.valid && kept.x_fraction == x_fraction && kept.xx == xx && kept.width == width &&
        kept.level == level)
      return kept;
  general_layout& layout = cache->entry[cache->next];
  cache->next = (cache->next + 1) % kLayoutsKept;
  const int16_t* table = vutil_scale_get_coeffs(xx);
  for (int j = 0; j < width; ++j) {
    int32_t x = x_fraction + j * xx - 0x8000;
    layout.columns.offsets[j] = (x >> 16) - 1;
    std::memcpy(layout.columns.taps + 4 * j, table + 4 * ((x >> 10) & 63), 4 * sizeof(int16_t));
  }
  layout.grouped =
      level != general_level::sse2 && prepare_ssse3(layout.columns, width, &layout.groups);
  layout.valid = true;
  layout.x_fraction = x_fraction;
  layout.xx = xx;
  layout.width = width;
  layout.level = level;
  return layout;
}

// One source line through a layout's columns.
template <general_level level>
void filter_line(const general_layout& layout, const uint8_t* line, uint8_t* out, int width) {
  if (!layout.grouped) {
    filter_row(line, layout.columns.offsets, layout.columns.taps, out, width);
    return;
  }
  int done = 0;
  if (level == general_level::avx_vnni)
    done = vutil_scale_filter_row_avx_vnni(line, layout.groups, out, width);
  if (level >= general_level::avx2)
    done = vutil_scale_filter_row_avx2(line, layout.groups, out, width, done);
  filter_row_ssse3(line, layout.columns, layout.groups, out, width, done);
}

template <general_level level>
void mix_line(const uint8_t* top, const uint8_t* bottom, int l, uint8_t* out, int width) {
  if (level >= general_level::avx2)
    vutil_scale_mix_rows_avx2(top, bottom, l, out, width);
  else
    mix_rows(top, bottom, l, out, width);
}

template <general_level level>
void general_simd(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
                  const uint8_t* source, int source_stride, uint8_t* destination,
                  int destination_stride, int width, int rows) {
  if (rows <= 0 || width <= 0) return;
  int first_row = (y_fraction - 0x8000) >> 16;
  int last_row = (y_fraction + (rows - 1) * yy - 0x8000) >> 16;
  int row_count = last_row - first_row + 2;
  if (width > kGeneralColumnsMax || row_count > kGeneralRowsMax) {
    vutil_scale_general(x_fraction, xx, y_fraction, yy, source, source_stride, destination,
                        destination_stride, width, rows);
    return;
  }
  const general_layout& layout = layout_for(x_fraction, xx, width, level);
  alignas(32) uint8_t filtered[kGeneralRowsMax][kGeneralColumnsMax];
  for (int r = 0; r < row_count; ++r)
    filter_line<level>(layout, source + static_cast<ptrdiff_t>(first_row + r) * source_stride,
                       filtered[r], width);
  for (int i = 0; i < rows; ++i) {
    int32_t y = y_fraction + i * yy - 0x8000;
    int n = (y >> 16) - first_row;
    mix_line<level>(filtered[n], filtered[n + 1], (y & 0xFFFF) >> 10,
                    destination + static_cast<ptrdiff_t>(i) * destination_stride, width);
  }
}

// The fused doubling and general passes. The doubled line r is made from source lines
// r / 2 and its neighbour above (r even) or below (r odd), columns alike, every index
// clamped to the plane as the passes' windows replicate its edges; it is kept with 64
// replicated samples on both sides, which the rows' over-reads take (and the doubling
// row's tail writes).
constexpr int kDoubledMargin = 64;

int align32(int bytes) {
  return (bytes + 31) & ~31;
}

struct double_general_buffers {
  uint8_t* doubled;  // one doubled line with its margins
  uint8_t* filtered[2];
};

double_general_buffers double_general_split(uint8_t* work, int source_width,
                                            int destination_width) {
  double_general_buffers buffers;
  auto* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(work) + 31) & ~uintptr_t{31});
  buffers.doubled = at + kDoubledMargin;
  at += align32(2 * source_width + 2 * kDoubledMargin);
  for (uint8_t*& line : buffers.filtered) {
    line = at;
    at += align32(destination_width);
  }
  return buffers;
}

template <general_level level>
void double_general(const uint8_t* source, int source_stride, int source_width,
                    int source_height, uint8_t* destination, int destination_stride,
                    int destination_width, int destination_height, uint8_t* work) {
  int doubled_width = 2 * source_width, doubled_height = 2 * source_height;
  int32_t xx = static_cast<int32_t>((int64_t{doubled_width} << 16) / destination_width);
  int32_t yy = static_cast<int32_t>((int64_t{doubled_height} << 16) / destination_height);
  double_general_buffers buffers = double_general_split(work, source_width, destination_width);
  // The layouts of the strips of columns, fetched once for the plane.
  static_assert(vutil_scale_double_general_width_max / kGeneralColumnsMax <= kLayoutsKept);
  const general_layout* layouts[vutil_scale_double_general_width_max / kGeneralColumnsMax];
  for (int j0 = 0; j0 < destination_width; j0 += kGeneralColumnsMax) {
    int32_t x_start = j0 * xx + xx / 2;
    layouts[j0 / kGeneralColumnsMax] = &layout_for(
        x_start & 0xFFFF, xx, std::min(kGeneralColumnsMax, destination_width - j0), level);
  }
  int held[2] = {-1, -1};  // the doubled line each filtered line holds
  auto line_of = [&](int r) -> const uint8_t* {
    r = std::clamp(r, 0, doubled_height - 1);
    for (int k = 0; k < 2; ++k)
      if (held[k] == r) return buffers.filtered[k];
    // Replace the held line of smaller index: lines are asked for in rising order, so when
    // an output line asks for its second line, its first is the larger one held.
    int k = held[0] < held[1] ? 0 : 1;
    int near_row = r >> 1;
    int far_row = std::clamp(near_row + ((r & 1) ? 1 : -1), 0, source_height - 1);
    vutil_scale_double_row_avx2(source + static_cast<ptrdiff_t>(near_row) * source_stride,
                                source + static_cast<ptrdiff_t>(far_row) * source_stride,
                                source_width, buffers.doubled);
    std::memset(buffers.doubled - kDoubledMargin, buffers.doubled[0], kDoubledMargin);
    std::memset(buffers.doubled + doubled_width, buffers.doubled[doubled_width - 1],
                kDoubledMargin);
    for (int j0 = 0; j0 < destination_width; j0 += kGeneralColumnsMax) {
      int width = std::min(kGeneralColumnsMax, destination_width - j0);
      int32_t x_start = j0 * xx + xx / 2;
      filter_line<level>(*layouts[j0 / kGeneralColumnsMax],
                         buffers.doubled + (x_start >> 16), buffers.filtered[k] + j0, width);
    }
    held[k] = r;
    return buffers.filtered[k];
  };
  for (int i = 0; i < destination_height; ++i) {
    int32_t y = i * yy + yy / 2 - 0x8000;
    int n = y >> 16;
    const uint8_t* top = line_of(n);
    const uint8_t* bottom = line_of(n + 1);
    mix_line<level>(top, bottom, (y & 0xFFFF) >> 10,
                    destination + static_cast<ptrdiff_t>(i) * destination_stride,
                    destination_width);
  }
}

// Doubling at the exact ratio 0.5, with every strip and batch starting on an even output
// (positions a quarter sample past the source sample): output 2k takes sample k with weight
// 3/4 and k - 1 with 1/4, output 2k + 1 sample k and k + 1; lines alike.
constexpr int kDoubleColumnsMax = 1024;

__m128i near_mix(__m128i near_value, __m128i far_value) {
  return _mm_avg_epu8(near_value, _mm_avg_epu8(near_value, far_value));
}

int near_mix(int near_value, int far_value) {
  return (near_value + ((near_value + far_value + 1) >> 1) + 1) >> 1;
}

void double_sse2(int32_t x_fraction, int32_t xx, int32_t y_fraction, int32_t yy,
                 const uint8_t* source, int source_stride, uint8_t* destination,
                 int destination_stride, int width, int rows) {
  if (xx != 0x8000 || yy != 0x8000 || x_fraction != 0x4000 || y_fraction != 0x4000 ||
      width > kDoubleColumnsMax || reinterpret_cast<uintptr_t>(destination) % 8 != 0) {
    vutil_scale_double(x_fraction, xx, y_fraction, yy, source, source_stride, destination,
                       destination_stride, width, rows);
    return;
  }
  // Vertically mixed samples of source columns -1 .. width / 2 + 1, at index column + 1.
  alignas(16) uint8_t mixed[kDoubleColumnsMax / 2 + 48];
  int columns = (width - 1) / 2 + 3;
  for (int i = 0; i < rows; ++i) {
    const uint8_t* near_line = source + static_cast<ptrdiff_t>(i >> 1) * source_stride - 1;
    const uint8_t* far_line = near_line + ((i & 1) ? source_stride : -source_stride);
    int t = 0;
    for (; t + 16 <= columns; t += 16)
      _mm_store_si128(reinterpret_cast<__m128i*>(mixed + t), near_mix(load(near_line + t), load(far_line + t)));
    for (; t < columns; ++t) mixed[t] = static_cast<uint8_t>(near_mix(near_line[t], far_line[t]));
    uint8_t* out = destination + static_cast<ptrdiff_t>(i) * destination_stride;
    int j = 0;
    for (; j + 32 <= width; j += 32) {
      const uint8_t* at = mixed + j / 2;
      __m128i centre = load(at + 1);
      __m128i even = near_mix(centre, load(at));
      __m128i odd = near_mix(centre, load(at + 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_unpacklo_epi8(even, odd));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 16), _mm_unpackhi_epi8(even, odd));
    }
    for (; j < width; ++j) {
      int k = j / 2 + 1;
      out[j] = static_cast<uint8_t>(near_mix(mixed[k], mixed[(j & 1) ? k + 1 : k - 1]));
    }
  }
}

}  // namespace

int vutil_scale_double_general_work_bytes(int source_width, int destination_width) {
  return 32 + align32(2 * source_width + 2 * kDoubledMargin) +
         2 * align32(destination_width);
}

void vutil_scale_kernels_init_ssse3(vutil_scale_kernels* table) {
  table->kernel[vutil_scale_slot_general] = general_simd<general_level::ssse3>;
}

void vutil_scale_kernels_init_avx2(vutil_scale_kernels* table) {
  table->kernel[vutil_scale_slot_general] = general_simd<general_level::avx2>;
  table->kernel[vutil_scale_slot_double] = vutil_scale_double_avx2;
  table->double_general = double_general<general_level::avx2>;
}

void vutil_scale_kernels_init_avx_vnni(vutil_scale_kernels* table) {
  table->kernel[vutil_scale_slot_general] = general_simd<general_level::avx_vnni>;
  table->double_general = double_general<general_level::avx_vnni>;
}

void vutil_scale_kernels_init_sse2(vutil_scale_kernels* table) {
  table->kernel[vutil_scale_slot_half] = reduce<2, true, vutil_scale_half>;
  table->kernel[vutil_scale_slot_quarter] = reduce<4, true, vutil_scale_quarter>;
  table->kernel[vutil_scale_slot_half_h] = reduce<2, false, vutil_scale_half_h>;
  table->kernel[vutil_scale_slot_quarter_h] = reduce<4, false, vutil_scale_quarter_h>;
  table->kernel[vutil_scale_slot_general] = general_simd<general_level::sse2>;
  table->kernel[vutil_scale_slot_double] = double_sse2;
}
