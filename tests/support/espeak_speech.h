// tests/support/espeak_speech.h: espeak-ng speech at 16 kHz mono 16-bit (through sox), its peak
// at a given level; made once per voice, text and level within a test program. Inline, as the
// other test supports.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"
#include "tests/support/pcm16.h"

inline const std::vector<int16_t>& espeak_speech(const std::string& voice, const std::string& text,
                                                 double peak_db) {
  static std::map<std::string, std::vector<int16_t>> made;
  const std::string key = voice + "|" + text + "|" + std::to_string(peak_db);
  auto found = made.find(key);
  if (found != made.end()) return found->second;
  scratch_directory dir;
  const std::string wav = dir.path() + "/speech.wav";
  const std::string raw = dir.path() + "/speech.raw";
  EXPECT_EQ(oracle_tool_run({"espeak-ng", "-v", voice, "-w", wav, text}, nullptr), 0);
  return made[key] =
             pcm16_tool_output({"sox", wav, "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
                                "-c", "1", raw, "gain", "-n", std::to_string(peak_db)},
                               raw);
}
