// Plane PSNR of the encoder instances (see plane_psnr.h).
#include "video/codec/plane_psnr.h"

#include <cmath>

// Both functions walk two planes of 8-bit samples row by row through separate strides. The 64-bit
// total of squared differences goes to plane_psnr, which turns its mean into decibels.
uint64_t plane_sse(const uint8_t* a, ptrdiff_t stride_a, const uint8_t* b, ptrdiff_t stride_b,
                   int32_t width, int32_t height) {
  uint64_t sum = 0;
  for (int32_t y = 0; y < height; ++y) {
    uint32_t row = 0;  // at most 65025 x 32767 per row: fits 32 bits
    const uint8_t* p = a + y * stride_a;
    const uint8_t* q = b + y * stride_b;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t d = int32_t(p[x]) - int32_t(q[x]);
      row += uint32_t(d * d);
    }
    sum += row;
  }
  return sum;
}

float plane_psnr(const uint8_t* a, ptrdiff_t stride_a, const uint8_t* b, ptrdiff_t stride_b,
                 int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 1000.0f;
  const uint64_t sum = plane_sse(a, stride_a, b, stride_b, width, height);
  // A zero sum would divide by zero below.
  if (sum == 0) return 1000.0f;
  const double mse = double(sum) / (double(width) * double(height));
  // A mean squared error of 1 gives 48.16 dB.
  return float(10.0 * std::log10(65536.0 / mse));
}
