// tools/yuv_size_arg.h: the WxH picture-size argument of the picture tools.
#pragma once
#include <cstdlib>

// "WxH" with both figures in 1..16384; false (and the outputs untouched) otherwise.
inline bool yuv_parse_size(const char* text, int* width, int* height) {
  char* end = nullptr;
  long w = std::strtol(text, &end, 10);
  if (end == text || *end != 'x') return false;
  const char* rest = end + 1;
  long h = std::strtol(rest, &end, 10);
  if (end == rest || *end != '\0') return false;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}
