// tests/client/screen_oracle.h: what a person sees of the client on the test's private X
// server, read by outside tools: a whole-screen shot (xwd, through ffmpeg), the text of a part
// of it (tesseract, on the part enlarged), the tag of the tagged camera's picture shown in a
// part (tools/tagged_video.py), and whether the screen shows a block of pixels exactly.
#pragma once
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ui_font.h"
#include "platform/window.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "video/vutil/font.h"
#include "video/display_layer/display_layer.h"

struct screen_shot {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgr0;  // empty when the shot failed
  uint32_t at(int32_t x, int32_t y) const {
    const uint8_t* p = &bgr0[(size_t(y) * size_t(width) + size_t(x)) * 4];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
  bool holds(platform_rect r) const {
    return !bgr0.empty() && r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height &&
           r.right > r.left && r.bottom > r.top;
  }
};

inline screen_shot take_screen_shot(const private_xvfb& server, int32_t width, int32_t height,
                                    const std::string& directory) {
  screen_shot shot{width, height, xvfb_screenshot(server.display(), "", directory)};
  if (shot.bgr0.size() != size_t(width) * size_t(height) * 4) shot.bgr0.clear();
  return shot;
}

// The part `r` of the shot as raw bgr0 in `directory`, and the ffmpeg input words for it.
inline std::vector<std::string> crop_input(const screen_shot& shot, platform_rect r,
                                           const std::string& directory) {
  std::string crop;
  for (int32_t row = r.top; row < r.bottom; ++row)
    crop.append(reinterpret_cast<const char*>(&shot.bgr0[(size_t(row) * size_t(shot.width) +
                                                          size_t(r.left)) *
                                                         4]),
                size_t(r.right - r.left) * 4);
  const std::string raw = directory + "/crop.raw";
  std::ofstream(raw, std::ios::binary) << crop;
  return {"-f",  "rawvideo", "-pix_fmt", "bgr0", "-s",
          std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top), "-i", raw};
}

// How tesseract reads a part.
enum class ocr_layout { block, line };

// The text tesseract reads in part `r`, enlarged four times in grey (light text on a dark
// ground, as a window manager's title, turned dark on light); "" when a tool failed.
inline std::string ocr_text(const screen_shot& shot, platform_rect r, const std::string& directory,
                            ocr_layout layout = ocr_layout::block, bool light_on_dark = false) {
  if (!shot.holds(r)) return "";
  std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-y"};
  for (const std::string& word : crop_input(shot, r, directory)) arguments.push_back(word);
  const std::string png = directory + "/ocr.png";
  std::string filter = "scale=iw*4:ih*4:flags=lanczos,format=gray";
  if (light_on_dark) filter += ",lut=y='if(gt(val,200),0,255)'";
  for (const std::string& word : {std::string("-vf"), filter, png}) arguments.push_back(word);
  if (oracle_tool_run(arguments, nullptr) != 0) return "";
  std::string text;
  if (oracle_tool_run({"tesseract", png, "-", "--psm", layout == ocr_layout::line ? "7" : "6"},
                      &text) != 0)
    return "";
  return text;
}

// Letters and digits alone, in lower case: what a reading is compared by.
inline std::string ocr_plain(const std::string& text) {
  std::string plain;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)))
      plain += char(std::tolower(static_cast<unsigned char>(c)));
  return plain;
}
inline bool ocr_reads(const std::string& text, const std::string& words) {
  return ocr_plain(text).find(ocr_plain(words)) != std::string::npos;
}

// The tag of the picture shown in part `r`, scaled back to the camera's 640x480 where the
// tag's blocks are 32 pixels; -1 unread.
inline int32_t tag_in(const screen_shot& shot, platform_rect r, const std::string& directory) {
  if (!shot.holds(r)) return -1;
  std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-y"};
  for (const std::string& word : crop_input(shot, r, directory)) arguments.push_back(word);
  const std::string png = directory + "/video.png";
  for (const char* word : {"-vf", "scale=640:480", "-pix_fmt", "rgb24"}) arguments.push_back(word);
  arguments.push_back(png);
  if (oracle_tool_run(arguments, nullptr) != 0) return -1;
  std::string tags;
  if (oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/tagged_video.py", "tags",
                       png},
                      &tags) != 0)
    return -1;
  int32_t tag = -1;
  (void)std::sscanf(tags.c_str(), "%d", &tag);
  return tag;
}

// Whether the shot shows `rows` (0x00RRGGBB) anywhere, pixel for pixel.
inline bool screen_shows(const screen_shot& shot, const std::vector<std::vector<uint32_t>>& rows) {
  if (rows.empty() || rows[0].empty() || shot.bgr0.empty()) return false;
  const auto text_width = int32_t(rows[0].size()), text_height = int32_t(rows.size());
  for (int32_t y = 0; y + text_height <= shot.height; ++y)
    for (int32_t x = 0; x + text_width <= shot.width; ++x) {
      bool same = true;
      for (int32_t row = 0; row < text_height && same; ++row)
        for (int32_t column = 0; column < text_width && same; ++column)
          same = shot.at(x + column, y + row) == rows[size_t(row)][size_t(column)];
      if (same) return true;
    }
  return false;
}

// The box of pixels that drawing changed on a plain `background` (width x height, rows of
// 0x00RRGGBB), cut out as rows; empty when nothing changed.
inline std::vector<std::vector<uint32_t>> changed_rows(const std::vector<uint32_t>& pixels,
                                                       int32_t width, int32_t height,
                                                       uint32_t background) {
  int32_t left = width, top = height, right = 0, bottom = 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      if ((pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF) != background) {
        left = std::min(left, x), right = std::max(right, x + 1);
        top = std::min(top, y), bottom = std::max(bottom, y + 1);
      }
  std::vector<std::vector<uint32_t>> rows;
  for (int32_t y = top; y < bottom; ++y) {
    std::vector<uint32_t> row;
    for (int32_t x = left; x < right; ++x)
      row.push_back(pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF);
    rows.push_back(row);
  }
  return rows;
}

// The text engine the client draws with on a screen: the desktop's face when fontconfig finds
// one, else the built-in font (started here as the client starts it).
inline const platform_text_engine* client_screen_text_engine() {
  if (const platform_text_engine* engine = platform_ui_font_engine()) return engine;
  font_module_init();
  return &display_layer_text_engine;
}

// `text` drawn by `engine` in `ink` at (24, 12) of a plain `background`, cut to what changed.
inline std::vector<std::vector<uint32_t>> drawn_text(const platform_text_engine* engine,
                                                     const char* text, uint32_t ink,
                                                     uint32_t background) {
  constexpr int32_t kWidth = 400, kHeight = 40;
  std::vector<uint32_t> pixels(size_t(kWidth) * kHeight, background);
  (void)engine->draw(pixels.data(), kWidth, kWidth, kHeight, 24, 12, ink, text);
  return changed_rows(pixels, kWidth, kHeight, background);
}
