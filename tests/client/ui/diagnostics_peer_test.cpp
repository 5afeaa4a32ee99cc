// The diagnostics dialog in a real run against tools/mcu_peer (echoing, mirroring): opened from
// the menu once the call is up, its fields read by the UI script's show rule a few refreshes
// later. The connection mode follows the tunnel (UDP, or TCP when the peer offers no UDP), the
// outgoing picture is the camera's 640 x 480 (a Y4M written by tools/tagged_video.py; the
// processor-idle reading pinned between the adaptive thresholds by ClientHome), and both bit
// rates carry the echoed media.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/support/child_process.h"

namespace {

// The text the script showed for `field` of the diagnostics dialog, "<none>" when none.
std::string shown(const std::string& output, int field) {
  std::smatch match;
  const std::regex line("ui script: show 136 " + std::to_string(field) + " \"([^\"\n]*)\"");
  return std::regex_search(output, match, line) ? match[1].str() : "<none>";
}

// "<n> kbit/s" as n; -1 when the text is not that.
long kbps(const std::string& text) {
  std::smatch match;
  const std::regex rate("([0-9]+) kbit/s");
  return std::regex_match(text, match, rate) ? std::stol(match[1].str()) : -1;
}

struct ModeCase {
  std::vector<std::string> peer_flags;
  const char* mode;
};

TEST(DiagnosticsWithAPeer, ModeSizeAndRatesDuringACall) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string camera = scratch.path() + "/camera.y4m";
  ASSERT_TRUE(write_tagged_camera(camera));
  const ModeCase rows[] = {
      {{"--echo", "--mirror"}, "UDP"},
      {{"--echo", "--mirror", "--no-udp"}, "TCP"},
  };
  for (const ModeCase& row : rows) {
    SCOPED_TRACE(row.mode);
    const std::string client_udp = free_udp_port();
    ASSERT_FALSE(client_udp.empty());
    std::unique_ptr<ChildProcess> mcu;
    const std::string port =
        start_mcu_peer(&mcu, row.peer_flags, {"TB_PORT_MAP=5082=" + client_udp});
    ASSERT_FALSE(port.empty());
    ClientHome home("estimate_bandwidth = false\n");
    // Command 11 is the menu's Diagnostics; the fields are read after several refreshes, with
    // the call's media flowing through each. Once the last is shown, SIGTERM closes the
    // client as a user's close does.
    ChildProcess client(
        home.command({"kwe:demo@127.0.0.1"},
                     {"TB_PORT_MAP=80=" + port + ",5082=" + client_udp, "TB_CAMERA_Y4M=" + camera,
                      "TB_UI_SCRIPT=command 11 after CM_CALL_UP 1000\n"
                      "show 136 1009 1016 1018 1019 after CM_CALL_UP 5500"}));
    std::string output;  // the count only guards against a run that never shows the fields
    for (int lines = 0; lines < 1'000'000; ++lines) {
      const std::string line = client.read_line();
      output += line + "\n";
      if (line.rfind("ui script: show 136 1019 ", 0) == 0) break;
      if (line.empty() && client.timed_out()) break;
    }
    ::kill(client.pid(), SIGTERM);
    output += client.read_all();
    EXPECT_EQ(client.wait(), 0) << output;
    ASSERT_NE(home.log().find("KLAV: Callback: Call connected"), std::string::npos) << output;
    EXPECT_EQ(shown(output, 1009), row.mode) << output;
    EXPECT_EQ(shown(output, 1016), "640 x 480") << output;
    // Bits over milliseconds: kbit/s, so a call at the configured 768 kbit/s stays far below
    // the thousands that bit/s or bytes would give.
    for (int field : {1018, 1019}) {
      const long rate = kbps(shown(output, field));
      EXPECT_GT(rate, 0) << field << "\n" << output;
      EXPECT_LT(rate, 5000) << field << "\n" << output;
    }
  }
}

}  // namespace
