// tests/client/crash_log_reader.h: the rows of a crash log the tests judge (the backtrace's
// program counters and return addresses, the Modules block), and the check that an annotation
// names each frame of a program as addr2line does. Inline, as the other fixtures.
#pragma once
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/oracle_tool.h"

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

struct frame_row {
  uintptr_t pc, return_address;
};

struct parsed_log {
  std::vector<frame_row> frames;
  std::vector<std::pair<uintptr_t, std::string>> modules;  // base, path
};

inline parsed_log parse_log(const std::string& text) {
  parsed_log log;
  std::vector<std::string> lines = split_lines(text);
  size_t i = 0;
  while (i < lines.size() && lines[i] != "Backtrace:") ++i;
  for (i += 2; i < lines.size(); ++i) {
    int number = 0;
    char far = 0, virtual_flag = 0;
    uintptr_t pc = 0, return_address = 0, frame = 0, stack = 0;
    if (std::sscanf(lines[i].c_str(), "%3d %c %c %" SCNxPTR " %" SCNxPTR " %" SCNxPTR " %" SCNxPTR,
                    &number, &far, &virtual_flag, &pc, &return_address, &frame, &stack) < 7)
      break;
    log.frames.push_back({pc, return_address});
  }
  while (i < lines.size() && lines[i] != "Modules:") ++i;
  for (++i; i < lines.size() && !lines[i].empty(); ++i) {
    size_t blank = lines[i].find(' ');
    log.modules.emplace_back(std::stoull(lines[i].substr(0, blank), nullptr, 16),
                             lines[i].substr(blank + 1));
  }
  return log;
}

// The function addr2line names at `offset` in `program` ("" when it fails).
inline std::string addr2line_function(const std::string& program, uint64_t offset) {
  char offset_text[32];
  std::snprintf(offset_text, sizeof offset_text, "0x%" PRIx64, offset);
  std::string output;
  if (oracle_tool_run({"addr2line", "-f", "-C", "-e", program, offset_text}, &output) != 0)
    return "";
  std::vector<std::string> lines = oracle_output_lines(output);
  return lines.empty() ? "" : lines[0];
}

// For every frame of `log` inside `program` (by the Modules block: the module of the highest
// base at or below the frame's address), the annotation `output` names the function
// addr2line names at the frame's offset. The functions, in frame order.
inline std::vector<std::string> expect_program_frames_named(const parsed_log& log,
                                                            const std::string& program,
                                                            const std::string& output) {
  std::vector<std::string> functions;
  for (const frame_row& frame : log.frames) {
    const std::pair<uintptr_t, std::string>* module = nullptr;
    for (const auto& candidate : log.modules)
      if (candidate.first <= frame.pc && (!module || candidate.first > module->first))
        module = &candidate;
    if (!module || module->second != program) continue;
    const std::string function = addr2line_function(program, frame.pc - module->first);
    EXPECT_FALSE(function.empty());
    EXPECT_NE(output.find(" in " + function + "\n"), std::string::npos) << function << "\n"
                                                                        << output;
    functions.push_back(function);
  }
  return functions;
}
