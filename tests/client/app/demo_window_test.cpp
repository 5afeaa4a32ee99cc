// The windowed demo on a private 1280x1024 X server: the client's window is 816 wide, the
// run ends with 0, and once the call is up the screen shows the far-end video in the video
// area: its tag, read by the tagged video's own reader, is there (shots are taken until it
// reads, within the call's 30 s).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/screen_oracle.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"

namespace {

constexpr int32_t kScreenWidth = 1280, kScreenHeight = 1024;

struct window_place {
  int32_t x = -1, y = -1, width = 0, height = 0;
};

// The client's window as xdotool reads it; width 0 while there is none.
window_place client_window() {
  std::string output;
  window_place place;
  if (oracle_tool_run({"xdotool", "search", "--name", "VELDMARK Tallowbridge",
                       "getwindowgeometry"},
                      &output) != 0)
    return place;
  const size_t position = output.find("Position: "), geometry = output.find("Geometry: ");
  if (position == std::string::npos || geometry == std::string::npos) return place;
  if (std::sscanf(output.c_str() + position, "Position: %d,%d", &place.x, &place.y) != 2 ||
      std::sscanf(output.c_str() + geometry, "Geometry: %dx%d", &place.width, &place.height) != 2)
    return {};
  return place;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DemoWindowLong, the_window_is_816_wide_and_shows_the_far_end_video_in_the_call) {
  private_xvfb server("1280x1024x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string out = scratch.path() + "/demo";
  ChildProcess demo({std::string(TB_SOURCE_DIR) + "/scripts/demo", "30", "--window", "--bin",
                     TB_BIN_DIR, "--out", out});
  ASSERT_TRUE(demo.started());
  // The waits' bounds only guard against a hang.
  const window_place window = eventually_read(
      client_window, [](const window_place& place) { return place.width != 0; }, 60'000);
  EXPECT_EQ(window.width, 816);
  EXPECT_EQ(window.height, 694);
  const std::string log = out + "/home/.config/VELDMARK/Tallowbridge/klav_log.txt";
  const bool call_up = eventually(
      [&] { return file_text(log).find("Callback: Remote Capabilities") != std::string::npos; },
      60'000);
  ASSERT_TRUE(call_up) << demo.read_all();
  // The video area: 8 in, below the button band, the title band and 20 more (58), 800x600.
  ASSERT_GE(window.x, 0);
  ASSERT_LE(window.x + 816, kScreenWidth);
  ASSERT_LE(window.y + 58 + 600, kScreenHeight);
  const platform_rect video{window.x + 8, window.y + 58, window.x + 808, window.y + 658};
  const int32_t tag = eventually_read(
      [&] {
        const screen_shot shot =
            take_screen_shot(server, kScreenWidth, kScreenHeight, scratch.path());
        return shot.bgr0.empty() ? -1 : tag_in(shot, video, scratch.path());
      },
      [](int32_t read) { return read >= 0; }, 60'000);
  EXPECT_GE(tag, 0);
  const std::string report = demo.read_all();
  EXPECT_EQ(demo.wait(), 0) << report;
}

}  // namespace
