// The login window with an invalid link, in a real run of the client: the link typed into the
// window or given on the command line is refused, the window finishes with its button reading
// "Close", and a click on that button (the UI script's injected press and release) ends the
// client with exit code 1. On a private X server the status text is found on the screen, as
// the client's text engine draws it, and the click comes from xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"
#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/client/screen_oracle.h"
#include "tests/client/x11_window_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"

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
  // The status line on the screen, as the client's text engine draws it in the login window's
  // dark grey on its light grey; the connecting text, never shown, is not found, and the
  // finished state's is (a paint may still be on its way: a bounded number of tries).
  const platform_text_engine* engine = client_screen_text_engine();
  const auto invalid = drawn_text(engine, "Invalid link", 0x333333, 0xE0E0E0);
  const auto connecting =
      drawn_text(engine, "Connecting you to your conference...", 0x333333, 0xE0E0E0);
  ASSERT_FALSE(invalid.empty());
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  bool shown = false;
  screen_shot screen;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    screen = take_screen_shot(server, 1280, 1024, scratch.path());
    shown = screen_shows(screen, invalid);
  }
  EXPECT_TRUE(shown);
  EXPECT_FALSE(screen_shows(screen, connecting));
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
