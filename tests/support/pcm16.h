// tests/support/pcm16.h: raw 16-bit little-endian samples, the form in which
// the audio tests hand signals to their oracles (ffmpeg, sox, the codec tools)
// and read reference vectors back, and the SNR they compare signals by.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

inline std::vector<uint8_t> pcm16_bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
  }
  return bytes;
}

// An odd last byte is no sample and is dropped.
inline std::vector<int16_t> pcm16_samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

inline std::vector<int16_t> pcm16_read_file(const std::string& path) {
  return pcm16_samples(oracle_read_file(path));
}

inline void pcm16_write_file(const std::string& path, const std::vector<int16_t>& samples) {
  oracle_write_file(path, pcm16_bytes(samples));
}

// Runs an oracle (sox, ffmpeg, a codec tool) that writes raw samples to
// `path`, and reads them; the test fails when the tool does.
inline std::vector<int16_t> pcm16_tool_output(const std::vector<std::string>& command,
                                              const std::string& path) {
  EXPECT_EQ(oracle_tool_run(command, nullptr), 0) << command[0];
  return pcm16_read_file(path);
}

// SNR in dB of `got` against `want` over their common length; 999 when the
// two agree there.
inline double pcm16_snr_db(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
  double signal = 0;
  double error = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    signal += double(want[i]) * want[i];
    error += double(got[i] - want[i]) * (got[i] - want[i]);
  }
  return error > 0 ? 10 * std::log10(signal / error) : 999.0;
}
