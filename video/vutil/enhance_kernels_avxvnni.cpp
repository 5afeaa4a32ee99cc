// AVX-VNNI bodies of the enhancement filters: the post-filter's passes and the doubling
// upscalers; they give the plain loops' bytes exactly. This file is built with AVX2 and
// AVX-VNNI enabled; its bodies run only when the flag word holds both.
#include <immintrin.h>

#include "video/vutil/enhance.h"
#include "video/vutil/enhance_avx2.h"
#include "video/vutil/enhance_internal.h"

namespace {

// --- Post-filter ---

// Per position of one segment (its eight samples in every quadword of s), the 32-bit sums of
// rows 0-3 (m[0]: rows 0, 1 | rows 2, 3, two partial sums each) and 4-7 (m[1]): each dot
// product of four bytes adds exactly into 32 bits, whatever the table.
struct dot_sums {
  static void sums(__m256i s, const int8_t* rows, __m256i (&m)[2]) {
    for (int q = 0; q < 2; ++q)
      m[q] = _mm256_dpbusd_avx_epi32(
          _mm256_setzero_si256(), s,
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 32 * q)));
  }
};

// --- Doubling upscalers ---

// One class of the prepared byte rows: per tap quad, 16 bytes (four positions x four taps).
constexpr int class_bytes = enh_tap_quads * 16;

__m256i load_pair(const uint8_t* low, const uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Pixel a (4j + r) in the low half and b (16 + 4j + r) in the high half: per position the sum
// of its 12 taps plus 32, over 64. Each dot product of four bytes adds exactly into 32 bits,
// whatever the table.
template <int r>
__m256i pair_sums(const __m256i (&grouped)[enh_tap_quads][4], int j, const uint8_t* table,
                  const enh_pixel_block& block) {
  const uint8_t* a = table + block.offset[4 * j + r];
  const uint8_t* b = table + block.offset[16 + 4 * j + r];
  __m256i sum = _mm256_set1_epi32(32);
  for (int q = 0; q < enh_tap_quads; ++q) {
    __m256i samples = _mm256_shuffle_epi32(grouped[q][j], r * 0x55);
    sum = _mm256_dpbusd_avx_epi32(sum, samples, load_pair(a + 16 * q, b + 16 * q));
  }
  return _mm256_srai_epi32(sum, 6);
}

void store8(uint8_t* at, __m128i value) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(at), value);
}

void doubling_dot(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out,
                  int32_t out_stride, const enh_prepared_doubling* tables, int positions,
                  bool classified) {
  const auto* table = reinterpret_cast<const uint8_t*>(tables->bytes);
  // Bytes of four pixels (positions 0-3 each) into positions 0, 1 of each, then 2, 3 of each.
  const __m256i rows = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                        4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  for (int32_t start = 1; start < length - 1; start += enh_block_pixels) {
    int32_t x = start + enh_block_pixels <= length - 1 ? start : length - 1 - enh_block_pixels;
    enh_pixel_block block;
    load_block(row, stride, x, classified, class_bytes, block);
    __m256i grouped[enh_tap_quads][4];
    group_quads(block, grouped);
    for (int j = 0; j < 4; ++j) {
      // |sum >> 6| < 6200: the packs are exact, the last one limits to 0..255.
      __m256i first = _mm256_packs_epi32(pair_sums<0>(grouped, j, table, block),
                                         pair_sums<1>(grouped, j, table, block));
      __m256i second = _mm256_packs_epi32(pair_sums<2>(grouped, j, table, block),
                                          pair_sums<3>(grouped, j, table, block));
      __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(first, second), rows);
      __m128i low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
      uint8_t* at = out + 2 * (x + 4 * j);
      store8(at, low);
      store8(at + 32, high);
      if (positions == 4) {
        store8(at + out_stride, _mm_unpackhi_epi64(low, low));
        store8(at + out_stride + 32, _mm_unpackhi_epi64(high, high));
      }
    }
  }
}

// Columns 1..length-2 in blocks of 32 as the AVX2 body; rows too short for a block go to the
// SSSE3 body.
void doubling(const uint8_t* row, int32_t length, int32_t stride, uint8_t* out, int32_t out_stride,
              const int8_t* table, const void* prepared, int positions, bool classified) {
  if (length < enh_block_pixels + 2)
    enh_doubling_ssse3(row, length, stride, out, out_stride, table, prepared, positions,
                       classified);
  else
    doubling_dot(row, length, stride, out, out_stride,
                 static_cast<const enh_prepared_doubling*>(prepared), positions, classified);
}

}  // namespace

void enh_kernels_init_avx_vnni(enh_kernels* kernels) {
  kernels->row_segments = row_segments<dot_sums>;
  kernels->column_segments = column_segments<dot_sums>;
  kernels->doubling = doubling;
}
