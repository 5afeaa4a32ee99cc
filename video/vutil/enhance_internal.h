// video/vutil/enhance_internal.h: arithmetic shared by the post-filter and the upscalers.
#pragma once
#include <cstdint>

// Sum of coefficient x input over `taps` taps, plus 32, over 64, limited to 0..255.
inline uint8_t enh_apply_row(const int8_t* coefficients, const uint8_t* inputs, int taps) {
  int32_t sum = 32;
  for (int k = 0; k < taps; ++k) sum += coefficients[k] * inputs[k];
  sum >>= 6;
  return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
}
