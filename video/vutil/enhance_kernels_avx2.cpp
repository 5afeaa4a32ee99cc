// AVX2 bodies of the enhancement filters' hot loops; each gives the plain loops' bytes
// exactly. This file is compiled with AVX2 enabled (cmake/modules.cmake gives every
// *_avx2.cpp that option); its bodies run only when the flag word holds AVX2.
#include <immintrin.h>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_avx2.h"
#include "video/vutil/enhance_internal.h"

namespace {

constexpr int block_pixels = enh_block_pixels;

// --- Post-filter ---

// Per position of one segment (its eight samples in every quadword of s), the 32-bit sums
// of rows 0-3 (m[0]: rows 0, 1 | rows 2, 3, two partial sums each) and 4-7 (m[1]). As in the
// SSSE3 body each sample is split into s >> 1 and s & 1 so that no 16-bit pair sum of
// pmaddubsw can saturate, whatever the table.
struct split_sums {
  static void sums(__m256i s, const int8_t* rows, __m256i (&m)[2]) {
    const __m256i ones = _mm256_set1_epi16(1), twos = _mm256_set1_epi16(2);
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(s, 1), _mm256_set1_epi8(0x7F));
    __m256i low = _mm256_and_si256(s, _mm256_set1_epi8(1));
    for (int q = 0; q < 2; ++q) {
      __m256i raw = load32(rows + 32 * q);
      m[q] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(high, raw), twos),
                              _mm256_madd_epi16(_mm256_maddubs_epi16(low, raw), ones));
    }
  }
};

// --- Doubling upscalers ---

using pixel_block = enh_pixel_block;

// One class of the prepared quad rows: 256 x 96 still fits 16 bits.
constexpr int quad_class_bytes = enh_tap_quads * 32;


// One pixel per register in 16-bit lanes (exact for any table, so the speed does not hang on
// the table's values): each tap quad's four samples, staged in memory, are repeated by a load
// against the class's prepared quad rows, so the only shuffles left are the final sums and
// packs.

// Where the samples of pixel p (0-31) of a block sit among the 32 staged quadwords of a tap
// quad: the order in which the in-lane unpacks leave them.
constexpr int staged_slot(int p) {
  int half = p / 16, j = (p % 16) / 4, r = p % 4;
  return 8 * j + (r < 2 ? r : r + 2) + 2 * half;
}

// Sums of one pixel: positions 0, 1 (low half) and 2, 3 (high half), two partial sums each.
inline __m256i pixel_sums_quads(const int64_t* staged, int slot, const uint8_t* rows) {
  __m256i sum = _mm256_setzero_si256();
  for (int q = 0; q < enh_tap_quads; ++q)
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_set1_epi64x(staged[32 * q + slot]),
                                                  load32(rows + 32 * q)));
  return sum;
}

// Words of four pixels from `first`: row 0 (positions 0, 1 of each in turn) in the low half,
// row 1 in the high half.
inline __m256i four_pixels_quads(const int64_t* staged, const uint8_t* table,
                                 const pixel_block& block, int first) {
  __m256i s[4];
  for (int i = 0; i < 4; ++i)
    s[i] = pixel_sums_quads(staged, staged_slot(first + i), table + block.offset[first + i]);
  const __m256i half = _mm256_set1_epi32(32);
  __m256i a = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(s[0], s[1]), half), 6);
  __m256i b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(s[2], s[3]), half), 6);
  return _mm256_packs_epi32(a, b);  // |sum >> 6| < 6200: exact
}

void doubling_quads(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                    int32_t out_stride, const enh_prepared_doubling* tables, int positions,
                    bool classified) {
  const auto* table = reinterpret_cast<const uint8_t*>(tables->quads);
  const __m256i zero = _mm256_setzero_si256();
  for (int32_t start = 1; start < length - 1; start += block_pixels) {
    int32_t x = start + block_pixels <= length - 1 ? start : length - 1 - block_pixels;
    pixel_block block;
    load_block(row, stride, x, classified, quad_class_bytes, block);
    __m256i grouped[enh_tap_quads][4];
    group_quads(block, grouped);
    alignas(32) int64_t staged[enh_tap_quads * block_pixels];
    for (int q = 0; q < enh_tap_quads; ++q)
      for (int j = 0; j < 4; ++j) {
        auto* to = reinterpret_cast<__m256i*>(staged + 32 * q + 8 * j);
        _mm256_store_si256(to, _mm256_unpacklo_epi8(grouped[q][j], zero));
        _mm256_store_si256(to + 1, _mm256_unpackhi_epi8(grouped[q][j], zero));
      }
    for (int first = 0; first < block_pixels; first += 8) {
      __m256i bytes = _mm256_packus_epi16(four_pixels_quads(staged, table, block, first),
                                          four_pixels_quads(staged, table, block, first + 4));
      uint8_t* at = out + 2 * (x + first);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(bytes));
      if (positions == 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + out_stride),
                         _mm256_extracti128_si256(bytes, 1));
    }
  }
}

// Columns 1..length-2 in blocks of 32 (the last moved back to end at column length - 2, so
// the columns it repeats get the same bytes again); rows too short for a block go to the
// SSSE3 body.
void doubling(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out, int32_t out_stride,
              const int8_t* table, const void* prepared, int positions, bool classified) {
  if (length < block_pixels + 2)
    enh_doubling_ssse3(row, length, stride, out, out_stride, table, prepared, positions,
                       classified);
  else
    doubling_quads(row, length, stride, out, out_stride,
                   static_cast<const enh_prepared_doubling*>(prepared), positions, classified);
}

}  // namespace

void enh_kernels_init_avx2(enh_kernels* kernels) {
  kernels->row_segments = row_segments<table_pairs<split_sums>>;
  kernels->column_segments = column_segments<table_pairs<split_sums>>;
  kernels->doubling = doubling;
}
