// The area-averaging stretch with AVX2. Enlargements whose ratio reduces to small terms take
// a body of 2x2 blocks in 16-bit lanes (see stretch_enlarge); the rest the general one: each
// source row's horizontal sums are made once, four 32-bit lanes a column (B, G, R and a zero
// lane), and kept in a ring while target rows need them; a target row weighs its source rows'
// sums two columns a vector. Within the bounds checked below every sum, rounding half
// included, stays below 2^31, and the rounded quotient is taken through doubles: (n + 0.5)
// times the divisor's reciprocal lies at least 0.5 / d from any integer and its error is below
// 2^-44, so the truncation is the exact quotient.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/stretch_internal.h"

namespace {

constexpr uint64_t largest_source_pixels = uint64_t{1} << 23;  // 256 x pixels < 2^31
constexpr int32_t largest_weight = 32767;                      // a signed 16-bit factor

// floor((sum + half) / d) of eight 32-bit lanes, two pixels of B, G, R, 0, as eight bytes.
struct rounded_quotient {
  __m256d bias, reciprocal;
  explicit rounded_quotient(uint64_t divisor)
      : bias(_mm256_set1_pd(static_cast<double>(divisor / 2) + 0.5)),
        reciprocal(_mm256_set1_pd(1.0 / static_cast<double>(divisor))) {}
  __m128i pixels(__m256i sums) const {
    const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(sums));
    const __m256d high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(sums, 1));
    const __m128i q_low = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_add_pd(low, bias), reciprocal));
    const __m128i q_high =
        _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_add_pd(high, bias), reciprocal));
    const __m128i words = _mm_packus_epi32(q_low, q_high);
    return _mm_packus_epi16(words, words);
  }
};

// Writes the pixels of `columns` columns (two a step, an odd last one alone) from `sums`.
template <typename Sums>
void write_row(uint32_t* out, size_t columns, const rounded_quotient& quotient, Sums sums) {
  size_t u = 0;
  for (; u + 2 <= columns; u += 2)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + u), quotient.pixels(sums(u)));
  if (u < columns) out[u] = static_cast<uint32_t>(_mm_cvtsi128_si32(quotient.pixels(sums(u))));
}

// --- Enlargements: a 2x2 block per target pixel, 16-bit lanes ---
//
// When the target is at least as large as the source on both axes, a target column (row)
// overlaps at most two source pixels, so each result is a weighted 2x2 block. Every weight is a
// multiple of g = gcd(source, target) on its axis, and with W = width / g_x, H = height / g_y
// the rounded quotient is unchanged by dividing sum and divisor by g:
// floor((g n + floor(g d / 2)) / (g d)) = floor((n + floor(d / 2)) / d), since
// floor(g d / 2) = g floor(d / 2) + r with 0 <= r < g. With W <= 127 each horizontal weight fits
// a signed byte and a row's 2-tap sum, at most 255 W <= 32385, fits maddubs' signed 16-bit
// lanes; with W H <= 256 the vertical 2-tap sum, at most 255 W H <= 65280, fits unsigned
// 16-bit lanes. Other pictures take the general body below.

constexpr int32_t largest_reduced_width = 127;
constexpr int32_t largest_reduced_area = 256;

// floor((n + floor(d / 2)) / d) for n <= 255 d, d <= 256, through floats: n + floor(d / 2) + 0.5
// is exact below 2^24, the quotient is below 257 and its computed value errs by less than
// 2^-14, while the true value lies at least 0.5 / d >= 2^-9 from any integer above it and
// 0.5 / d past the floor, so truncation gives the floor.
struct small_quotient {
  __m256 bias, reciprocal;
  explicit small_quotient(int32_t divisor)
      : bias(_mm256_set1_ps(static_cast<float>(divisor / 2) + 0.5f)),
        reciprocal(_mm256_set1_ps(1.0f / static_cast<float>(divisor))) {}
  __m256i lanes(__m256i sums) const {
    return _mm256_cvttps_epi32(
        _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(sums), bias), reciprocal));
  }
  // Eight pixels from the 16-bit sums of pixels 0, 1 | 4, 5 (`low`) and 2, 3 | 6, 7 (`high`).
  __m256i pixels(__m256i low, __m256i high) const {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = lanes(_mm256_unpacklo_epi16(low, zero));   // pixels 0 | 4
    const __m256i b = lanes(_mm256_unpackhi_epi16(low, zero));   // pixels 1 | 5
    const __m256i c = lanes(_mm256_unpacklo_epi16(high, zero));  // pixels 2 | 6
    const __m256i d = lanes(_mm256_unpackhi_epi16(high, zero));  // pixels 3 | 7
    return _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
  }
};

// Eight target columns: their first source pixel relative to `first`, and the byte weights of
// (left, right) source pixel per channel in maddubs' order after an 8-bit unpack of the two
// gathered pixel vectors (pixels 0, 1 | 4, 5 low, 2, 3 | 6, 7 high; the fourth byte weighs 0).
struct enlarge_block {
  __m256i index, weights_low, weights_high;
  int32_t first;
};

std::vector<enlarge_block> enlarge_blocks(const std::vector<stretch_span>& columns,
                                          const std::vector<uint32_t>& weights, uint32_t g) {
  std::vector<enlarge_block> blocks((columns.size() + 7) / 8);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const int32_t first = columns[b * 8].first;
    int32_t index[8] = {};
    int8_t low[32] = {}, high[32] = {};
    for (size_t k = 0; k < 8 && b * 8 + k < columns.size(); ++k) {
      const stretch_span& column = columns[b * 8 + k];
      const uint32_t* w = &weights[static_cast<size_t>(column.weights_at)];
      index[k] = column.first - first;
      const auto left = static_cast<int8_t>(w[0] / g);
      const auto right = static_cast<int8_t>(column.count == 2 ? w[1] / g : 0);
      // Pixel k sits in lane k / 4 of the vector its pair (k / 2) % 2 unpacks into.
      int8_t* bytes = (k / 2) % 2 == 0 ? low : high;
      const size_t at = (k / 4) * 16 + (k % 2) * 8;
      for (size_t channel = 0; channel < 3; ++channel) {
        bytes[at + channel * 2] = left;
        bytes[at + channel * 2 + 1] = right;
      }
    }
    blocks[b].first = first;
    blocks[b].index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index));
    blocks[b].weights_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low));
    blocks[b].weights_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high));
  }
  return blocks;
}

// A source row's 2-tap sums, two vectors a block. The columns of a block start at most 7
// pixels after its first, so nine source pixels from it cover both taps; near the row's end
// they come from a zero-padded copy.
void enlarge_row(const uint32_t* line, int32_t width, const std::vector<enlarge_block>& blocks,
                 __m256i* out) {
  for (size_t b = 0; b < blocks.size(); ++b) {
    const enlarge_block& block = blocks[b];
    __m256i left, right;
    if (block.first + 9 <= width) {
      left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + block.first));
      right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + block.first + 1));
    } else {
      uint32_t window[9] = {};
      std::memcpy(window, line + block.first, size_t(width - block.first) * 4);
      left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
      right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 1));
    }
    left = _mm256_permutevar8x32_epi32(left, block.index);
    right = _mm256_permutevar8x32_epi32(right, block.index);
    out[2 * b] = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(left, right), block.weights_low);
    out[2 * b + 1] = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(left, right), block.weights_high);
  }
}

bool stretch_enlarge(const stretch_job& job) {
  const int32_t target_width = job.target.right - job.target.left;
  const int32_t target_height = job.target.bottom - job.target.top;
  if (target_width < job.width || target_height < job.height) return false;
  const int32_t gx = std::gcd(job.width, target_width), gy = std::gcd(job.height, target_height);
  const int32_t reduced_width = job.width / gx, reduced_height = job.height / gy;
  if (reduced_width > largest_reduced_width ||
      reduced_width * reduced_height > largest_reduced_area)
    return false;
  std::vector<stretch_span> columns, rows;
  std::vector<uint32_t> column_weights, row_weights;
  stretch_build_spans(target_width, job.width, job.drawn.left - job.target.left,
                      job.drawn.right - job.target.left, &columns, &column_weights);
  stretch_build_spans(target_height, job.height, job.drawn.top - job.target.top,
                      job.drawn.bottom - job.target.top, &rows, &row_weights);
  const std::vector<enlarge_block> blocks =
      enlarge_blocks(columns, column_weights, static_cast<uint32_t>(gx));
  const size_t drawn_width = columns.size();
  // Two source rows' sums: a target row's rows are consecutive and rise.
  std::vector<__m256i> ring(blocks.size() * 4);
  int32_t ring_source[2] = {-1, -1};
  auto horizontal = [&](int32_t source_y) -> const __m256i* {
    const size_t slot = size_t(source_y) % 2;
    __m256i* out = &ring[slot * blocks.size() * 2];
    if (ring_source[slot] == source_y) return out;
    ring_source[slot] = source_y;
    const uint8_t* line = job.source + int64_t{source_y} * job.stride_bytes;
    enlarge_row(reinterpret_cast<const uint32_t*>(line), job.width, blocks, out);
    return out;
  };
  auto store = [&](uint32_t* out, size_t b, __m256i pixels) {
    if (b * 8 + 8 <= drawn_width) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 8), pixels);
      return;
    }
    uint32_t last[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(last), pixels);
    std::memcpy(out + b * 8, last, (drawn_width - b * 8) * 4);
  };
  // A target row within one source row divides that row's sums by the width alone (the plain
  // body's rounding); any other its two rows' weighted sums by the area.
  const small_quotient by_width(reduced_width), by_area(reduced_width * reduced_height);
  for (size_t v = 0; v < rows.size(); ++v) {
    const stretch_span& row = rows[v];
    uint32_t* out = job.destination +
                    int64_t{job.drawn.top + static_cast<int32_t>(v)} * job.dest_stride +
                    job.drawn.left;
    if (row.count == 1) {
      const __m256i* sums = horizontal(row.first);
      for (size_t b = 0; b < blocks.size(); ++b)
        store(out, b, by_width.pixels(sums[2 * b], sums[2 * b + 1]));
      continue;
    }
    const uint32_t* weights = &row_weights[static_cast<size_t>(row.weights_at)];
    const __m256i* top = horizontal(row.first);
    const __m256i* bottom = horizontal(row.first + 1);
    const __m256i w0 = _mm256_set1_epi16(static_cast<int16_t>(weights[0] / uint32_t(gy)));
    const __m256i w1 = _mm256_set1_epi16(static_cast<int16_t>(weights[1] / uint32_t(gy)));
    for (size_t b = 0; b < blocks.size(); ++b) {
      const __m256i low = _mm256_add_epi16(_mm256_mullo_epi16(top[2 * b], w0),
                                           _mm256_mullo_epi16(bottom[2 * b], w1));
      const __m256i high = _mm256_add_epi16(_mm256_mullo_epi16(top[2 * b + 1], w0),
                                            _mm256_mullo_epi16(bottom[2 * b + 1], w1));
      store(out, b, by_area.pixels(low, high));
    }
  }
  return true;
}

}  // namespace

bool stretch_halftone_avx2(const stretch_job& job) {
  if (stretch_enlarge(job)) return true;
  const int32_t target_width = job.target.right - job.target.left;
  const int32_t target_height = job.target.bottom - job.target.top;
  const uint64_t total = uint64_t(job.width) * uint64_t(job.height);
  if (total > largest_source_pixels || target_width > largest_weight) return false;
  std::vector<stretch_span> columns, rows;
  std::vector<uint32_t> column_weights, row_weights;
  stretch_build_spans(target_width, job.width, job.drawn.left - job.target.left,
                      job.drawn.right - job.target.left, &columns, &column_weights);
  stretch_build_spans(target_height, job.height, job.drawn.top - job.target.top,
                      job.drawn.bottom - job.target.top, &rows, &row_weights);
  const size_t drawn_width = columns.size();
  // Rows of the ring hold an even number of columns, so a pair can always be loaded.
  const size_t row_lanes = (drawn_width + 1) / 2 * 2 * 4;
  int32_t ring_rows = 1;
  for (const stretch_span& row : rows) ring_rows = std::max(ring_rows, row.count);
  std::vector<int32_t> ring(size_t(ring_rows) * row_lanes, 0);
  std::vector<int32_t> ring_source(size_t(ring_rows), -1);
  auto horizontal = [&](int32_t source_y) -> const int32_t* {
    const size_t slot = size_t(source_y % ring_rows);
    int32_t* out = &ring[slot * row_lanes];
    if (ring_source[slot] == source_y) return out;
    ring_source[slot] = source_y;
    const uint32_t* line =
        reinterpret_cast<const uint32_t*>(job.source + int64_t{source_y} * job.stride_bytes);
    for (size_t u = 0; u < drawn_width; ++u) {
      const stretch_span& column = columns[u];
      const uint32_t* weights = &column_weights[static_cast<size_t>(column.weights_at)];
      const uint32_t* pixels = line + column.first;
      __m128i sum = _mm_setzero_si128();
      for (int32_t j = 0; j < column.count; ++j) {
        // Channels as 32-bit lanes (high halves 0) times the weight (high half 0).
        const __m128i channels =
            _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(pixels[j] & 0xFFFFFF)));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(channels,
                                                _mm_set1_epi32(static_cast<int>(weights[j]))));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + u * 4), sum);
    }
    return out;
  };
  auto pair_at = [](const int32_t* sums, size_t u) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + u * 4));
  };
  // A target row within one source row takes that row's sums over the source width (the
  // plain body's rounding); any other the weighted rows' over the whole area.
  const rounded_quotient by_width(uint64_t(job.width)), by_area(total);
  std::vector<const int32_t*> many(static_cast<size_t>(ring_rows));
  for (size_t v = 0; v < rows.size(); ++v) {
    const stretch_span& row = rows[v];
    uint32_t* out = job.destination +
                    int64_t{job.drawn.top + static_cast<int32_t>(v)} * job.dest_stride +
                    job.drawn.left;
    if (row.count == 1) {
      const int32_t* sums = horizontal(row.first);
      write_row(out, drawn_width, by_width, [&](size_t u) { return pair_at(sums, u); });
      continue;
    }
    const int32_t* sources[2];
    const uint32_t* weights = &row_weights[static_cast<size_t>(row.weights_at)];
    if (row.count == 2) {
      // The common case of an enlargement or a mild reduction, without the loop.
      sources[0] = horizontal(row.first);
      sources[1] = horizontal(row.first + 1);
      const __m256i w0 = _mm256_set1_epi32(static_cast<int>(weights[0]));
      const __m256i w1 = _mm256_set1_epi32(static_cast<int>(weights[1]));
      write_row(out, drawn_width, by_area, [&](size_t u) {
        return _mm256_add_epi32(_mm256_mullo_epi32(pair_at(sources[0], u), w0),
                                _mm256_mullo_epi32(pair_at(sources[1], u), w1));
      });
      continue;
    }
    for (int32_t k = 0; k < row.count; ++k) many[static_cast<size_t>(k)] = horizontal(row.first + k);
    write_row(out, drawn_width, by_area, [&](size_t u) {
      __m256i sum = _mm256_setzero_si256();
      for (int32_t k = 0; k < row.count; ++k)
        sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(pair_at(many[static_cast<size_t>(k)], u),
                                                       _mm256_set1_epi32(static_cast<int>(weights[k]))));
      return sum;
    });
  }
  return true;
}
