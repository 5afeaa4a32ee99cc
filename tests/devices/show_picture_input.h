// tests/devices/show_picture_input.h: the picture both display tests give the show_picture
// tool (one testsrc frame at CIF) and the bytes the tool's canvas mode makes of it, which is
// what its windows must show.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

struct show_picture_input {
  std::string tool = std::string(TB_BIN_DIR) + "/show_picture";
  std::string y4m;
  std::vector<uint8_t> canvas_bytes;
};

// Fails the calling test (ASSERT) when ffmpeg or the tool's canvas mode fails.
inline void make_show_picture_input(const std::string& directory, show_picture_input* input) {
  input->y4m = directory + "/in.y4m";
  std::string bgr0 = directory + "/canvas.bgr0";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=352x288:rate=1", "-frames:v", "1", "-pix_fmt",
                             "yuv420p", input->y4m},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({input->tool, input->y4m, "--canvas", bgr0}, nullptr), 0);
  input->canvas_bytes = oracle_read_file(bgr0);
  ASSERT_EQ(input->canvas_bytes.size(), size_t(352 * 288 * 4));
}
