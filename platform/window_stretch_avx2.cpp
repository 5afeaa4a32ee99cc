// The area-averaging stretch with AVX2. Each source row's horizontal sums are made once, four
// 32-bit lanes a column (B, G, R and a zero lane), and kept in a ring while target rows need
// them; a target row weighs its source rows' sums two columns a vector. Within the bounds
// checked below every sum, rounding half included, stays below 2^31, and the rounded quotient
// is taken through doubles: (n + 0.5) times the divisor's reciprocal lies at least 0.5 / d
// from any integer and its error is below 2^-44, so the truncation is the exact quotient.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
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

}  // namespace

bool stretch_halftone_avx2(const stretch_job& job) {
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
