// The login window with an invalid link, in a real run of the client: the link typed into the
// window or given on the command line is refused, the window finishes with its button reading
// "Close", and a click on that button (the UI script's injected press and release) ends the
// client with exit code 1. On a private X server the status text is found on the screen, as
// the built-in font draws it, and the click comes from xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"
#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/client/x11_window_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "video/vutil/font.h"
#include "video/win32/display_d3d/display_d3d.h"

namespace {

struct LinkCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string typing;  // script lines before the button is read
};

TEST(LoginInvalidLink, TheWindowFinishesWithCloseAndItsClickEndsTheClientWith1) {
  const LinkCase rows[] = {
      {"typed", {}, "type @2001 nobody after CM_SET_STATE 0\n"
       "key @2001 Enter after CM_SET_STATE 100\n"},
      {"command line", {"kwe:nobody"}, ""},
      // No name before the at sign.
      {"typed, no user", {}, "type @2001 @127.0.0.1 after CM_SET_STATE 0\n"
       "key @2001 Enter after CM_SET_STATE 100\n"},
  };
  for (const LinkCase& row : rows) {
    SCOPED_TRACE(row.name);
    ClientHome home("estimate_bandwidth = false\n");
    ChildProcess client(home.command(
        row.arguments, {"TB_UI_SCRIPT=" + row.typing + "show @2002 at 1500\nclick @2002 at 2000"}));
    const std::string output = client.read_all();
    EXPECT_EQ(client.wait(), 1) << output;
    // Still open and finished half a second before the click.
    EXPECT_NE(output.find("ui script: show @2002 \"Close\""), std::string::npos) << output;
    const std::string log = home.log();
    EXPECT_NE(log.find("KLAV: Login Win: CM_SET_STATE 3"), std::string::npos) << log;
    EXPECT_EQ(log.find("KLAV: Calling "), std::string::npos) << log;
  }
}

// `text` in the login window's dark grey on its light grey, as the client's text engine draws
// it with the built-in font: the rows of the box it changed (0x00RRGGBB), empty when nothing.
std::vector<std::vector<uint32_t>> drawn_text(const char* text) {
  constexpr int32_t kWidth = 400, kHeight = 40;
  std::vector<uint32_t> pixels(size_t(kWidth) * kHeight, 0xE0E0E0);
  (void)display_win32_text_engine.draw(pixels.data(), kWidth, kWidth, kHeight, 24, 12, 0x333333,
                                       text);
  int32_t left = kWidth, top = kHeight, right = 0, bottom = 0;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x)
      if ((pixels[size_t(y) * kWidth + x] & 0xFFFFFF) != 0xE0E0E0)
        left = std::min(left, x), right = std::max(right, x + 1), top = std::min(top, y),
        bottom = std::max(bottom, y + 1);
  std::vector<std::vector<uint32_t>> rows;
  for (int32_t y = top; y < bottom; ++y) {
    std::vector<uint32_t> row;
    for (int32_t x = left; x < right; ++x) row.push_back(pixels[size_t(y) * kWidth + x] & 0xFFFFFF);
    rows.push_back(row);
  }
  return rows;
}

// Whether the screen (bgr0 pixels, `width` wide) shows `rows` anywhere, pixel for pixel.
bool screen_shows(const std::vector<uint8_t>& screen, int32_t width,
                  const std::vector<std::vector<uint32_t>>& rows) {
  if (rows.empty() || width <= 0) return false;
  const auto height = int32_t(screen.size() / 4 / size_t(width));
  const auto text_width = int32_t(rows[0].size()), text_height = int32_t(rows.size());
  auto at = [&](int32_t x, int32_t y) {
    const uint8_t* p = &screen[(size_t(y) * size_t(width) + size_t(x)) * 4];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  };
  for (int32_t y = 0; y + text_height <= height; ++y)
    for (int32_t x = 0; x + text_width <= width; ++x) {
      bool same = true;
      for (int32_t row = 0; row < text_height && same; ++row)
        for (int32_t column = 0; column < text_width && same; ++column)
          same = at(x + column, y + row) == rows[size_t(row)][size_t(column)];
      if (same) return true;
    }
  return false;
}

// On the x11 backend the button is an X window of its own, named by the text it was made
// with ("Connect"). Once the script has shown it reading "Close", xdotool clicks its middle.
// The automatic close after 30 s only guards against a run that does not end (it would end
// with 1 too, so the log must not show it).
TEST(LoginInvalidLink, OnAnXServerTheClickOnCloseEndsTheClientWith1) {
  private_xvfb server("1280x1024x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ClientHome home("estimate_bandwidth = false\n");
  ChildProcess client(home.command({"-close30", "kwe:nobody"},
                                   {"TB_PLATFORM=x11", "TB_UI_SCRIPT=show @2002 at 1000"}));
  EXPECT_EQ(line_after(client, "ui script: show @2002 "), "\"Close\"");
  // The status line on the screen; the connecting text, never shown, is not found, and the
  // finished state's is (a paint may still be on its way: a bounded number of tries).
  font_module_init();
  const auto invalid = drawn_text("Invalid link");
  const auto connecting = drawn_text("Connecting you to your conference...");
  ASSERT_FALSE(invalid.empty());
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  bool shown = false;
  std::vector<uint8_t> screen;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    screen = xvfb_screenshot(server.display(), "", scratch.path());
    shown = screen.size() == size_t(1280) * 1024 * 4 && screen_shows(screen, 1280, invalid);
  }
  EXPECT_TRUE(shown);
  EXPECT_FALSE(screen_shows(screen, 1280, connecting));
  const std::string line =
      x11_poll_tree_line("Connect", [](const std::string& found) { return !found.empty(); });
  ASSERT_FALSE(line.empty()) << client.read_all();
  const x11_tree_place button = x11_place_of(line);
  ASSERT_GT(button.width, 0) << line;
  ASSERT_GT(button.height, 0) << line;
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", std::to_string(button.x + button.width / 2),
                             std::to_string(button.y + button.height / 2), "click", "1"},
                            nullptr),
            0);
  const std::string output = client.read_all();
  EXPECT_EQ(client.wait(), 1) << output;
  const std::string log = home.log();
  EXPECT_NE(log.find("KLAV: Login Win: CM_SET_STATE 3"), std::string::npos) << log;
  EXPECT_EQ(log.find("Automated close occuring"), std::string::npos) << log;
}

}  // namespace
