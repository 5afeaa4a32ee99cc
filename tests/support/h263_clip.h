// tests/support/h263_clip.h: raw H.263 clips for the video tests: reading a file, finding the
// byte-aligned picture start codes and cutting the stream into its pictures, and running
// ffmpeg (the clips' maker and the reference decoder) quietly. Inline, because the
// test-support library is linked after the product libraries.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

inline std::vector<uint8_t> h263_clip_read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>());
}

// Byte offsets of the picture start codes (22 bits: 16 zeros, 1, five zeros); encoders
// byte-align them.
inline std::vector<size_t> h263_clip_picture_offsets(const std::vector<uint8_t>& stream) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i + 2 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xFC) == 0x80)
      offsets.push_back(i);
  return offsets;
}

inline std::vector<std::vector<uint8_t>> h263_clip_pictures(const std::vector<uint8_t>& stream) {
  std::vector<size_t> offsets = h263_clip_picture_offsets(stream);
  offsets.push_back(stream.size());
  std::vector<std::vector<uint8_t>> pictures;
  for (size_t i = 0; i + 1 < offsets.size(); ++i)
    pictures.emplace_back(stream.begin() + long(offsets[i]), stream.begin() + long(offsets[i + 1]));
  return pictures;
}

// Runs ffmpeg quietly with `arguments`; its exit code.
inline int h263_clip_ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return oracle_tool_run(command, nullptr);
}
