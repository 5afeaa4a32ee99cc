// platform/ui_font.h: the desktop's UI font as the window system's text engine
// (platform_text_engine in platform/window.h): the sans-serif face fontconfig chooses for
// "sans-serif", at platform_ui_font_pixels, rendered by FreeType into anti-aliased coverage
// and blended onto 32-bit canvases. Text is 8-bit, each byte a Latin-1 character; control
// characters take no room and draw nothing.
// Threads: the face is opened and every glyph of the 256 codes rendered once, at the first
// call; after that the engine only reads, so any thread may draw and measure.
// Ownership: the face and its glyphs live as long as the process.
#pragma once
#include <cstdint>
#include <string>

#include "platform/window.h"

// The em in pixels. The layouts' formulas were made for the classic 8-point dialog font at 96
// dots an inch, whose line is 13 pixels and whose letters average 6 pixels (its dialog base
// units). DejaVu Sans, the desktop's default face, has a taller line for its em: at 10 pixels
// its line is 13 pixels and its letters average 6, the same proportions (at 11, 8 points, its
// line would be 14 and everything drawn from the metrics a twelfth larger).
constexpr int32_t platform_ui_font_pixels = 10;

// The engine, or null when fontconfig finds no face or FreeType cannot open it (then the
// caller installs a fallback; the reason is kept for its log).
const platform_text_engine* platform_ui_font_engine();

// What the engine uses: the face's family and file, or why there is none.
struct platform_ui_font_choice {
  bool found;
  std::string family;
  std::string file;
  int32_t face_index;
  std::string failure;  // when not found
};
platform_ui_font_choice platform_ui_font_chosen();

// The FreeType load flags every glyph is rendered with (hinted, anti-aliased), for tests that
// render the same glyphs through FreeType themselves.
int32_t platform_ui_font_load_flags();
