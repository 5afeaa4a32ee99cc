// video/codec/plane_psnr.h: the PSNR that the video encoder instances report (command 13),
// one plane against another over a width x height rectangle.
// Threads: any; pure function.
#pragma once
#include <cstddef>
#include <cstdint>

// 10 x log10(65536 / (sum of squared differences / (width x height))); 1000.0 when the planes
// are equal. The peak is 65536, not 255^2, so values sit about 0.034 dB above the usual
// figure; the sum is 64-bit, so no picture size wraps it.
float plane_psnr(const uint8_t* a, ptrdiff_t stride_a, const uint8_t* b, ptrdiff_t stride_b,
                 int32_t width, int32_t height);
// The sum of squared differences behind it.
uint64_t plane_sse(const uint8_t* a, ptrdiff_t stride_a, const uint8_t* b, ptrdiff_t stride_b,
                   int32_t width, int32_t height);
