// tests/shared/misc/text_oracle.h: runs tools/text_oracle/text_oracle.py (Python's
// codecs and urllib as the reference) and reads its answers; seeds for random cases.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The whole standard output of the oracle run with `arguments`; fails the test
// when python3 or the script does not finish cleanly.
inline std::string run_text_oracle(const std::string& arguments) {
  const std::string command =
      "python3 " TB_SOURCE_DIR "/tools/text_oracle/text_oracle.py " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start: " << command;
    return {};
  }
  std::string output;
  char chunk[65536];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, count);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

// Bytes from lowercase hex; "-" is the empty string.
inline std::string bytes_from_hex(std::string_view hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::vector<std::string> split_fields(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}

// The seed of a random test: TB_TEST_SEED when set, else a fixed one; printed so
// that a failure can be replayed.
inline uint32_t random_test_seed(uint32_t fixed_seed) {
  const char* text = std::getenv("TB_TEST_SEED");
  const uint32_t seed =
      text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : fixed_seed;
  std::printf("seed %u (set TB_TEST_SEED to replay)\n", seed);
  return seed;
}
