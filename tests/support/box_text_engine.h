// tests/support/box_text_engine.h: a text engine for the window system that draws each
// character as a solid 6 x 10 box in the text's colour, so that every label, entry and button
// text leaves pixels of its own, the same on every backend, with no font involved.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/window.h"

inline platform_rect box_text(uint32_t* pixels, int32_t stride, int32_t width, int32_t height,
                              int32_t x, int32_t y, uint32_t colour, const char* text) {
  const platform_rect box{x, y, x + 6 * int32_t(std::strlen(text)), y + 10};
  for (int32_t row = std::max(box.top, 0); row < std::min(box.bottom, height); ++row)
    for (int32_t column = std::max(box.left, 0); column < std::min(box.right, width); ++column)
      pixels[row * stride + column] = colour;
  return box;
}

inline platform_point box_text_extent(const char* text) {
  return {6 * int32_t(std::strlen(text)), 10};
}

inline constexpr platform_text_engine kBoxEngine{
    box_text, box_text_extent, [] { return platform_text_metrics{10, 0, 6}; }};

// The box engine for a scope, the engine found before it put back at the end: for a test of
// a window that, on a screen, refuses to show a dialog nobody could read.
class scoped_box_text {
 public:
  scoped_box_text() : before_(platform_window_text_engine()) {
    platform_window_set_text_renderer(&kBoxEngine);
  }
  ~scoped_box_text() { platform_window_set_text_renderer(before_); }
  scoped_box_text(const scoped_box_text&) = delete;
  scoped_box_text& operator=(const scoped_box_text&) = delete;

 private:
  const platform_text_engine* before_;
};
