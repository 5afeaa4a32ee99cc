// tests/client/picture_oracle.h: the client's pictures as ffmpeg decodes them (straight
// RGBA), the independent reading tests judge drawn pixels against, and the closed form of
// a straight-alpha pixel laid over an opaque background.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/oracle_tool.h"

inline std::string picture_path(uint32_t number) {
  return std::string(TB_SOURCE_DIR) + "/client/base/resources/" + std::to_string(number) + ".png";
}

// ffmpeg's straight RGBA of a picture, width and height from ffprobe; width 0 on failure.
struct rgba_picture {
  int32_t width = 0, height = 0;
  std::string bytes;
  const uint8_t* at(int32_t x, int32_t y) const {
    return reinterpret_cast<const uint8_t*>(&bytes[size_t(y * width + x) * 4]);
  }
};
inline rgba_picture decode_with_ffmpeg(uint32_t number) {
  rgba_picture picture;
  std::string size;
  if (oracle_tool_run({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                       "csv=p=0:s=x", picture_path(number)},
                      &size) != 0 ||
      std::sscanf(size.c_str(), "%dx%d", &picture.width, &picture.height) != 2)
    return {};
  if (oracle_tool_run({"ffmpeg", "-v", "error", "-i", picture_path(number), "-f", "rawvideo",
                       "-pix_fmt", "rgba", "-"},
                      &picture.bytes) != 0)
    return {};
  return picture;
}

// Channel `channel` (0 red, 1 green, 2 blue) of RGBA pixel `p` over `background` (0xRRGGBB).
inline double blended_channel(const uint8_t* p, uint32_t background, int channel) {
  const double under = (background >> (16 - 8 * channel)) & 255;
  return (p[channel] * p[3] + under * (255 - p[3])) / 255.0;
}
