// devices/yuy2_to_i420.cpp: packed 4:2:2 (Y0 U Y1 V) to planar 4:2:0, a plain body and an
// SSE2 body in a kernel table chosen by processor features.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "devices/camera_capture.h"
#include "platform/cpu.h"

namespace {

// One pair of rows from pixel `from` to `width` (even).
void row_pair_plain(const uint8_t* top, const uint8_t* bottom, int from, int width, uint8_t* y0,
                    uint8_t* y1, uint8_t* u, uint8_t* v) {
  // Each step handles two pixels sharing one U and one V, so an odd width would make the last step
  // touch a pixel beyond the row. A nonzero start must be even too, or x / 2 would pair chroma
  // with the wrong pixels.
  for (int x = from; x < width; x += 2) {
    const uint8_t* a = top + 2 * x;
    const uint8_t* b = bottom + 2 * x;
    y0[x] = a[0];
    y0[x + 1] = a[2];
    y1[x] = b[0];
    y1[x + 1] = b[2];
    // The added 1 rounds halves up: 10 and 13 give 24 >> 1 = 12. The SSE2 body rounds the same
    // way, so both bodies write equal bytes.
    u[x / 2] = static_cast<uint8_t>((a[1] + b[1] + 1) >> 1);
    v[x / 2] = static_cast<uint8_t>((a[3] + b[3] + 1) >> 1);
  }
}

using row_pair_fn = void (*)(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* y0,
                             uint8_t* y1, uint8_t* u, uint8_t* v);

void row_pair_reference(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* y0,
                        uint8_t* y1, uint8_t* u, uint8_t* v) {
  row_pair_plain(top, bottom, 0, width, y0, y1, u, v);
}

// 16 pixels (32 source bytes per row) per step; the rest of an even width goes through the
// plain body.
void row_pair_sse2(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* y0,
                   uint8_t* y1, uint8_t* u, uint8_t* v) {
  // In a little-endian word of the source, luma is the low byte and chroma the high one. After the
  // mask or an 8-bit shift every word is at most 255, so the signed-to-unsigned packs below never
  // clip.
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* a = reinterpret_cast<const __m128i*>(top + 2 * x);
    const auto* b = reinterpret_cast<const __m128i*>(bottom + 2 * x);
    const __m128i a0 = _mm_loadu_si128(a), a1 = _mm_loadu_si128(a + 1);
    const __m128i b0 = _mm_loadu_si128(b), b1 = _mm_loadu_si128(b + 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                     _mm_packus_epi16(_mm_and_si128(a0, low_bytes), _mm_and_si128(a1, low_bytes)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                     _mm_packus_epi16(_mm_and_si128(b0, low_bytes), _mm_and_si128(b1, low_bytes)));
    // U V U V ... of each row, then the rounded mean of the two rows.
    const __m128i chroma_a = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
    const __m128i chroma_b = _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8));
    // The byte average computes (a + b + 1) >> 1 without losing the carry, matching the plain
    // body.
    const __m128i mean = _mm_avg_epu8(chroma_a, chroma_b);
    const __m128i zero = _mm_setzero_si128();
    // Sixteen pixels yield eight U and eight V, so only the low 8 bytes are stored; a full 16-byte
    // store would run past the end of a tightly sized chroma row.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2),
                     _mm_packus_epi16(_mm_and_si128(mean, low_bytes), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2),
                     _mm_packus_epi16(_mm_srli_epi16(mean, 8), zero));
  }
  // With width 38 the loop stops at x = 32 and pixels 32-37 are done here; a multiple of 16 leaves
  // nothing.
  row_pair_plain(top, bottom, x, width, y0, y1, u, v);
}

struct kernel_row {
  uint32_t needs;  // cpu flags; rows in rising order, the last that fits wins
  row_pair_fn row_pair;
};
constexpr kernel_row kernel_rows[] = {
    {0, row_pair_reference},
    {platform_cpu_sse2, row_pair_sse2},
};

row_pair_fn pick(uint32_t cpu_flags) {
  row_pair_fn chosen = row_pair_reference;
  // There is no early exit, so a later fitting row replaces an earlier one. A row needing 0 fits
  // any flags.
  for (const kernel_row& row : kernel_rows)
    if ((cpu_flags & row.needs) == row.needs) chosen = row.row_pair;
  return chosen;
}

void convert(row_pair_fn row_pair, const uint8_t* source, int source_stride, int width,
             int height, uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int chroma_stride) {
  // An odd height rounds down: 5 rows make two pairs, and the last row is not converted.
  for (int k = 0; k < height / 2; ++k) {
    // Widening before the multiplication keeps large offsets out of int arithmetic.
    const uint8_t* top = source + static_cast<ptrdiff_t>(2 * k) * source_stride;
    uint8_t* y0 = y + static_cast<ptrdiff_t>(2 * k) * y_stride;
    row_pair(top, top + source_stride, width, y0, y0 + y_stride,
             u + static_cast<ptrdiff_t>(k) * chroma_stride,
             v + static_cast<ptrdiff_t>(k) * chroma_stride);
  }
}

// Binding the row body as a template argument gives each one a plain function with the table
// entry's signature.
template <row_pair_fn row_pair>
void convert_with(const uint8_t* source, int source_stride, int width, int height, uint8_t* y,
                  uint8_t* u, uint8_t* v, int y_stride, int chroma_stride) {
  convert(row_pair, source, source_stride, width, height, y, u, v, y_stride, chroma_stride);
}

yuy2_kernels active;
// Guards the filling of active, which is only read afterwards.
std::once_flag active_once;

}  // namespace

void yuy2_to_i420_plain(const uint8_t* source, int source_stride, int width, int height,
                        uint8_t* y, uint8_t* u, uint8_t* v, int y_stride, int chroma_stride) {
  convert(row_pair_reference, source, source_stride, width, height, y, u, v, y_stride,
          chroma_stride);
}

void yuy2_kernels_init(yuy2_kernels* kernels, uint32_t cpu_flags) {
  // A new body in kernel_rows also needs a case here, or picking it would install the reference
  // body.
  kernels->yuy2_to_i420 = pick(cpu_flags) == row_pair_sse2 ? convert_with<row_pair_sse2>
                                                           : convert_with<row_pair_reference>;
}

void yuy2_to_i420(const uint8_t* source, int source_stride, int width, int height, uint8_t* y,
                  uint8_t* u, uint8_t* v, int y_stride, int chroma_stride) {
  // Concurrent first callers wait until the table is filled, so the call below needs no lock.
  std::call_once(active_once, [] { yuy2_kernels_init(&active, platform_cpu_flags()); });
  active.yuy2_to_i420(source, source_stride, width, height, y, u, v, y_stride, chroma_stride);
}
