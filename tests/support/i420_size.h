// tests/support/i420_size.h: a picture size in the picture tests, with its "WxH" text and
// the bytes of one packed I420 picture.
#pragma once
#include <cstddef>
#include <string>

struct i420_size {
  int width, height;
  std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
  size_t i420_bytes() const {
    return static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
  }
};
