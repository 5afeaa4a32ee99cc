// YUV 4:2:0 to 32- and 24-bit RGB with fixed BT.601 coefficients. Every term is the high half
// of a signed 16 x 16-bit product of the operand times 8 and a constant (constant / 8192), and
// every body gives the reference's result: Y - 16 clamped at 0, each sum saturated, the fourth
// byte 0, whatever the destination's alignment.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "devices/canvas.h"
#include "devices/yuv_to_rgb_internal.h"
#include "platform/cpu.h"

namespace {

// Converts planar 4:2:0 frames to RGB, row by row. yuv420_to_rgb32 fills a kernel table from the
// CPU flags, and yuv420_to_rgb32_with picks aligned or unaligned kernels, steps through the planes
// and fences streamed stores at the end. The SSE2 row takes 16 pixels at a time, then 8, and
// leaves the remainder to the scalar reference, so the bodies must agree bit for bit. The 24-bit
// path runs the 32-bit one on short pieces in a stack row and drops each fourth byte.
constexpr int16_t luma_factor = yuv_luma_factor;
// The factors are signed 16-bit because the vector bodies put them in the lanes of
// _mm_mulhi_epi16, which multiplies signed 16-bit values.
constexpr int16_t v_to_red = yuv_v_to_red;
constexpr int16_t u_to_green = yuv_u_to_green;
constexpr int16_t v_to_green = yuv_v_to_green;
constexpr int16_t u_to_blue = yuv_u_to_blue;

// The shift rounds towards minus infinity, as _mm_mulhi_epi16 does: a product of -8 gives -1, not
// 0. A division would round differently, and the scalar tail of a row would no longer match its
// vector part.
int32_t high(int32_t a, int32_t c) { return (a * c) >> 16; }  // arithmetic: the high half
// Scalar counterpart of _mm_adds_epi16; to_byte below is that of _mm_packus_epi16.
int32_t saturate16(int32_t value) { return std::clamp(value, -32768, 32767); }
uint32_t to_byte(int32_t value) { return static_cast<uint32_t>(std::clamp(value, 0, 255)); }

void row_reference(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                   uint8_t* destination) {
  for (int32_t x = 0; x < width; ++x) {
    // Two neighbouring pixels share a chroma sample, and an odd last pixel uses one alone: width 5
    // reads u[0] to u[2]. The memcpy lets the destination have any alignment.
    uint32_t p = yuv420_rgb32_reference(y[x], u[x / 2], v[x / 2]);
    std::memcpy(destination + x * 4, &p, 4);
  }
}

// Eight pixels (four chroma samples) as two vectors of B, G, R, 0.
inline void convert8_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, __m128i* low,
                          __m128i* high_half) {
  const __m128i zero = _mm_setzero_si128();
  __m128i luma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y)), zero);
  // Copying exactly four bytes keeps the load from reading beyond the chroma row when these are
  // its last pixels.
  uint32_t u4, v4;
  std::memcpy(&u4, u, 4);
  std::memcpy(&v4, v, 4);
  __m128i cb = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(u4)), zero);
  __m128i cr = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v4)), zero);
  cb = _mm_unpacklo_epi16(cb, cb);  // each sample for two pixels
  cr = _mm_unpacklo_epi16(cr, cr);
  // Subtracted as signed 16-bit lanes and then clamped: a Y of 10 gives -6, then 0. The largest
  // value, 239, times 8 is 1912, so the shift below cannot overflow.
  luma = _mm_max_epi16(_mm_sub_epi16(luma, _mm_set1_epi16(16)), zero);
  luma = _mm_mulhi_epi16(_mm_slli_epi16(luma, 3), _mm_set1_epi16(luma_factor));
  cb = _mm_slli_epi16(_mm_sub_epi16(cb, _mm_set1_epi16(128)), 3);
  cr = _mm_slli_epi16(_mm_sub_epi16(cr, _mm_set1_epi16(128)), 3);
  __m128i red = _mm_adds_epi16(luma, _mm_mulhi_epi16(cr, _mm_set1_epi16(v_to_red)));
  __m128i green = _mm_adds_epi16(
      _mm_adds_epi16(luma, _mm_mulhi_epi16(cb, _mm_set1_epi16(u_to_green))),
      _mm_mulhi_epi16(cr, _mm_set1_epi16(v_to_green)));
  __m128i blue = _mm_adds_epi16(luma, _mm_mulhi_epi16(cb, _mm_set1_epi16(u_to_blue)));
  // Packing clamps each lane to 0..255, and the zero operand fills the unused upper eight bytes.
  __m128i b8 = _mm_packus_epi16(blue, zero);
  __m128i g8 = _mm_packus_epi16(green, zero);
  __m128i r8 = _mm_packus_epi16(red, zero);
  // Interleaving bytes gives B G pairs and R 0 pairs; interleaving those as 16-bit units gives B G
  // R 0 for each pixel, pixels 0 to 3 in `low` and 4 to 7 in `high_half`.
  __m128i bg = _mm_unpacklo_epi8(b8, g8);
  __m128i r0 = _mm_unpacklo_epi8(r8, zero);
  *low = _mm_unpacklo_epi16(bg, r0);
  *high_half = _mm_unpackhi_epi16(bg, r0);
}

// Sixteen pixels (eight chroma samples): the chroma terms are made once per sample and then
// spread over its two pixels. No sum can leave 16 bits for 8-bit samples, so adding the two
// green terms before the luma one gives the same saturated result.
inline void pack_pixels(__m128i luma, __m128i red_term, __m128i green_term, __m128i blue_term,
                        __m128i* low, __m128i* high_half) {
  // Expects scaled luma and chroma terms already spread to one lane per pixel, eight pixels a
  // call.
  const __m128i zero = _mm_setzero_si128();
  __m128i b8 = _mm_packus_epi16(_mm_adds_epi16(luma, blue_term), zero);
  __m128i g8 = _mm_packus_epi16(_mm_adds_epi16(luma, green_term), zero);
  __m128i r8 = _mm_packus_epi16(_mm_adds_epi16(luma, red_term), zero);
  __m128i bg = _mm_unpacklo_epi8(b8, g8);
  __m128i r0 = _mm_unpacklo_epi8(r8, zero);
  *low = _mm_unpacklo_epi16(bg, r0);
  *high_half = _mm_unpackhi_epi16(bg, r0);
}

inline void convert16_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, __m128i out[4]) {
  const __m128i zero = _mm_setzero_si128();
  // Reads 16 luma bytes, and the two 8-byte loads below read just the chroma those pixels need, so
  // nothing past the block is touched.
  __m128i luma16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  __m128i cb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero);
  __m128i cr = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero);
  cb = _mm_slli_epi16(_mm_sub_epi16(cb, _mm_set1_epi16(128)), 3);
  cr = _mm_slli_epi16(_mm_sub_epi16(cr, _mm_set1_epi16(128)), 3);
  __m128i red = _mm_mulhi_epi16(cr, _mm_set1_epi16(v_to_red));
  __m128i green = _mm_adds_epi16(_mm_mulhi_epi16(cb, _mm_set1_epi16(u_to_green)),
                                 _mm_mulhi_epi16(cr, _mm_set1_epi16(v_to_green)));
  __m128i blue = _mm_mulhi_epi16(cb, _mm_set1_epi16(u_to_blue));
  const __m128i sixteen = _mm_set1_epi16(16), factor = _mm_set1_epi16(luma_factor);
  __m128i luma_low = _mm_unpacklo_epi8(luma16, zero);
  __m128i luma_high = _mm_unpackhi_epi8(luma16, zero);
  luma_low = _mm_mulhi_epi16(_mm_slli_epi16(_mm_max_epi16(_mm_sub_epi16(luma_low, sixteen), zero), 3), factor);
  luma_high = _mm_mulhi_epi16(_mm_slli_epi16(_mm_max_epi16(_mm_sub_epi16(luma_high, sixteen), zero), 3), factor);
  // Unpacking a term with itself doubles each lane: the low half spreads chroma samples 0 to 3
  // over pixels 0 to 7, the high half below samples 4 to 7 over pixels 8 to 15. `out` is therefore
  // in pixel order.
  pack_pixels(luma_low, _mm_unpacklo_epi16(red, red), _mm_unpacklo_epi16(green, green),
              _mm_unpacklo_epi16(blue, blue), &out[0], &out[1]);
  pack_pixels(luma_high, _mm_unpackhi_epi16(red, red), _mm_unpackhi_epi16(green, green),
              _mm_unpackhi_epi16(blue, blue), &out[2], &out[3]);
}

void store_streaming(uint8_t* at, __m128i value) {
  // Faults unless `at` is a multiple of 16. These stores are weakly ordered, hence the fence at
  // the end of yuv420_to_rgb32_with.
  _mm_stream_si128(reinterpret_cast<__m128i*>(at), value);
}

void store_unaligned(uint8_t* at, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}

// One row body for both destinations: an aligned one is written around the
// cache (it is headed for the screen, not read back), any other plainly.
template <void (*Store)(uint8_t*, __m128i)>
void row_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
              uint8_t* destination) {
  // x only grows by 16 or 8, so x / 2 is exact and each block starts on its own chroma sample.
  // Width 30 takes one block of 16, one of 8 and 6 pixels through row_reference.
  int32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i out[4];
    convert16_sse2(y + x, u + x / 2, v + x / 2, out);
    for (int i = 0; i < 4; ++i) Store(destination + x * 4 + 16 * i, out[i]);
  }
  for (; x + 8 <= width; x += 8) {
    __m128i a, b;
    convert8_sse2(y + x, u + x / 2, v + x / 2, &a, &b);
    Store(destination + x * 4, a);
    Store(destination + x * 4 + 16, b);
  }
  row_reference(y + x, u + x / 2, v + x / 2, width - x, destination + x * 4);
}

// The 24-bit packer's row piece: no wider than this, the rest in further pieces.
constexpr int32_t rgb24_piece_pixels = 1280;

}  // namespace

uint32_t yuv420_rgb32_reference(uint8_t y, uint8_t u, uint8_t v) {
  // Widened to int before the subtraction, so a Y below 16 goes negative and is clamped instead of
  // wrapping. Y 16 with U and V at 128 makes every term 0, which is black.
  int32_t luma = high(std::max(y - 16, 0) * 8, luma_factor);
  int32_t cb = (u - 128) * 8, cr = (v - 128) * 8;
  uint32_t red = to_byte(saturate16(luma + high(cr, v_to_red)));
  uint32_t green =
      to_byte(saturate16(saturate16(luma + high(cb, u_to_green)) + high(cr, v_to_green)));
  uint32_t blue = to_byte(saturate16(luma + high(cb, u_to_blue)));
  // On a little-endian machine this word lies in memory as B, G, R, 0, the order the vector bodies
  // store.
  return (red << 16) | (green << 8) | blue;
}

void yuv420_rgb32_init(uint32_t cpu_flags, yuv420_rgb32_kernels* table) {
  *table = {row_reference, row_reference, false};
  // Later choices work on the table the earlier ones filled, so the order runs from the plainest
  // kernels to the widest. The `true` marks that the aligned kernel streams and needs the closing
  // fence.
  if (cpu_flags & platform_cpu_sse2)
    *table = {row_sse2<store_streaming>, row_sse2<store_unaligned>, true};
  if (cpu_flags & platform_cpu_avx2) yuv420_rgb32_init_avx2(table);
}

void yuv420_rgb32_row_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                           uint8_t* destination) {
  row_sse2<store_unaligned>(y, u, v, width, destination);
}

void yuv420_to_rgb32_with(const yuv420_rgb32_kernels& table, const uint8_t* y, const uint8_t* u,
                          const uint8_t* v, int32_t luma_stride, int32_t chroma_stride,
                          int32_t width, int32_t height, uint8_t* destination,
                          int32_t destination_stride) {
  if (width <= 0 || height <= 0) return;
  // Both must be multiples of 16 for every row start to be aligned: with an aligned start but a
  // stride of 1288, row 1 would begin 8 bytes off and the streaming store would fault.
  bool aligned = (reinterpret_cast<uintptr_t>(destination) % 16) == 0 &&
                 (destination_stride % 16) == 0;
  yuv420_rgb32_row_fn row = aligned ? table.aligned : table.unaligned;
  yuv420_rgb32_pair_fn pair = aligned ? table.aligned_pair : table.unaligned_pair;
  // Shared by both loops. With pair kernels and height 5, pairs cover rows 0 to 3 and the row
  // kernel does row 4 with chroma row 2; without them the second loop does all rows.
  int32_t line = 0;
  // Rows 2k and 2k + 1 share chroma row k.
  if (pair != nullptr)
    for (; line + 1 < height; line += 2)
      pair(y + int64_t{line} * luma_stride, luma_stride, u + int64_t{line / 2} * chroma_stride,
           v + int64_t{line / 2} * chroma_stride, width,
           destination + int64_t{line} * destination_stride, destination_stride);
  for (; line < height; ++line)
    row(y + int64_t{line} * luma_stride, u + int64_t{line / 2} * chroma_stride,
        v + int64_t{line / 2} * chroma_stride, width,
        destination + int64_t{line} * destination_stride);
  // Orders the streamed pixels before any later store, so another thread told that the frame is
  // ready does not see old contents.
  if (table.streams) _mm_sfence();
}

void yuv420_to_rgb32(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride,
                     int32_t chroma_stride, int32_t width, int32_t height, uint8_t* destination,
                     int32_t destination_stride) {
  yuv420_rgb32_kernels table;
  yuv420_rgb32_init(platform_cpu_flags(), &table);
  yuv420_to_rgb32_with(table, y, u, v, luma_stride, chroma_stride, width, height, destination,
                       destination_stride);
}

void yuv420_to_rgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_stride,
                     int32_t chroma_stride, int32_t width, int32_t height, uint8_t* destination,
                     int32_t destination_stride) {
  // Holds one piece, 5,120 bytes. Its alignment together with the stride of 0 passed below selects
  // the aligned kernels.
  alignas(16) uint8_t row[rgb24_piece_pixels * 4];
  for (int32_t line = 0; line < height; ++line) {
    const uint8_t* luma = y + int64_t{line} * luma_stride;
    const uint8_t* cb = u + int64_t{line / 2} * chroma_stride;
    const uint8_t* cr = v + int64_t{line / 2} * chroma_stride;
    uint8_t* out = destination + int64_t{line} * destination_stride;
    // Pieces start at even pixels, so each begins on its own chroma sample.
    for (int32_t x = 0; x < width; x += rgb24_piece_pixels) {
      // A width of 1920 becomes pieces of 1280 and 640; only the last piece can be odd.
      int32_t piece = std::min(rgb24_piece_pixels, width - x);
      // A single row per call, so the strides are never used to step and can be 0.
      yuv420_to_rgb32(luma + x, cb + x / 2, cr + x / 2, 0, 0, piece, 1, row, 0);
      // Copies B, G and R and leaves the fourth byte behind. Exactly width * 3 bytes are written
      // per row, so padding up to the stride is untouched.
      for (int32_t i = 0; i < piece; ++i) std::memcpy(out + (x + i) * 3, row + i * 4, 3);
    }
  }
}
