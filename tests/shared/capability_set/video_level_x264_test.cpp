// Cross-checks h264_level_for_format against libx264's own level choice: x264
// picks the lowest level whose frame size, macroblock rate and VBV rate cover
// the stream, and ffprobe reads the level_idc it wrote into the SPS.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/capability_set/video_level.h"
#include "tests/support/oracle_tool.h"

namespace {

// Level index -> level_idc (index 0: no level).
constexpr int kLevelIdc[16] = {0, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};

struct X264Row {
  uint32_t width;
  uint32_t height;
  const char* rate;  // frame rate as ffmpeg takes it: 30/k or 25/k
  uint32_t base;     // 30 or 25
  uint32_t k;        // divisor of the base
  uint32_t kbit_per_second;
};

// Sizes are multiples of 16 so that x264 pads nothing. 176x144 at 65-128 kbit/s
// is avoided: x264 calls that level 1b and writes it as 11.
constexpr X264Row kRows[] = {
    {176, 144, "15", 30, 2, 64},       // 1
    {176, 120, "15/2", 30, 4, 48},     // 1
    {176, 144, "30", 30, 1, 192},      // 1.1
    {352, 288, "15", 30, 2, 384},      // 1.2
    {320, 240, "10", 30, 3, 300},      // 1.2 by bit rate
    {352, 288, "30", 30, 1, 768},      // 1.3
    {352, 288, "30", 30, 1, 2000},     // 2
    {512, 288, "25/2", 25, 2, 500},    // 2.1
    {640, 480, "15", 30, 2, 3000},     // 2.2
    {848, 480, "25/3", 25, 3, 1000},   // 2.2
    {704, 576, "25", 25, 1, 4000},     // 3
    {1024, 768, "6", 30, 5, 800},      // 3.1
    {1280, 720, "30", 30, 1, 1000},    // 3.1
    {1280, 720, "30", 30, 1, 15000},   // 3.2 by bit rate
    {1280, 1024, "30", 30, 1, 2000},   // 3.2
    {1920, 1072, "30", 30, 1, 4000},   // 4
    {1920, 1072, "30", 30, 1, 25000},  // 4.1 by bit rate
};

// (interval30, interval25) of a rate base/k: (k, k) at 30/k, (2k, k) at 25/k.
void intervals(const X264Row& row, uint32_t* interval30, uint32_t* interval25) {
  *interval30 = row.base == 30 ? row.k : 2 * row.k;
  *interval25 = row.k;
}

TEST(H264LevelForFormatAgainstX264, LevelMatchesTheEncodersChoice) {
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-version"}, nullptr), 0)
      << "ffmpeg is needed (scripts/install-deps installs it)";
  ASSERT_EQ(oracle_tool_run({"ffprobe", "-version"}, nullptr), 0);
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string stream = scratch.path() + "/o.264";
  for (const X264Row& row : kRows) {
    const std::string size = std::to_string(row.width) + "x" + std::to_string(row.height);
    const std::string rate = std::to_string(row.kbit_per_second);
    SCOPED_TRACE(size + "@" + row.rate + " " + rate + "k");
    // ffmpeg reports its errors on the standard error, which the test shows.
    // clang-format off
    const std::vector<std::string> encode = {
        "ffmpeg", "-nostdin", "-v", "error", "-y",
        "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + row.rate, "-frames:v", "5",
        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-refs", "1",
        "-maxrate", rate + "k", "-bufsize", std::to_string(row.kbit_per_second / 2) + "k",
        "-f", "h264", stream};
    // clang-format on
    ASSERT_EQ(oracle_tool_run(encode, nullptr), 0);
    std::string probed;
    ASSERT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-show_entries", "stream=level", "-of",
                               "csv=p=0", stream},
                              &probed),
              0);
    const int x264_level_idc = std::atoi(probed.c_str());

    uint32_t interval30, interval25;
    intervals(row, &interval30, &interval25);
    const uint32_t index = h264_level_for_format(row.width, row.height, row.kbit_per_second * 1000,
                                                 interval30, interval25, 0, true);
    ASSERT_LT(index, 16u);
    EXPECT_EQ(kLevelIdc[index], x264_level_idc);
  }
}

}  // namespace
