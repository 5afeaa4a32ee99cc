// A call on an overloaded machine, end to end: the client, told by the headless idle script
// that the processor is 2% idle, steps its 640x480 picture down to 320x240 and then asks for
// level-1 video, which mcu_peer (mirroring) reports as a far-end offer of 320x240 only; the
// recorded stream, depacketised by tools/h264_stream.py, shows 640x480 then 320x240 to
// ffprobe. Bounded by events (the re-offer), with the peers' read bounds as hang guards.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/client_home.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"

namespace {

std::string line_after(ChildProcess& child, const std::string& prefix, const std::string& part) {
  for (int lines = 0; lines < 20000; ++lines) {
    std::string line = child.read_line();
    if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) return line;
    if (line.empty() && child.timed_out()) break;
  }
  return "";
}

// The picture sizes of the stream, each run of one size once.
std::vector<std::string> frame_sizes(const std::string& annexb) {
  std::string output;
  EXPECT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-f", "h264", "-show_frames",
                             "-show_entries", "frame=width,height", "-of", "csv=p=0", annexb},
                            &output),
            0);
  std::vector<std::string> sizes;
  for (std::string line : oracle_output_lines(output)) {
    line = line.substr(0, line.find(',', line.find(',') + 1));
    line[line.find(',')] = 'x';
    if (sizes.empty() || sizes.back() != line) sizes.push_back(line);
  }
  return sizes;
}

TEST(AdaptiveCall, two_percent_idle_steps_the_picture_down_and_asks_for_level_1) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string camera = scratch.path() + "/camera.y4m";
  ASSERT_TRUE(write_tagged_camera(camera));
  const std::string record = scratch.path() + "/rec";
  std::filesystem::create_directories(record);
  // The hang-up is only a guard: the test ends the call itself once the re-offer came.
  auto mcu = std::make_unique<ChildProcess>(std::vector<std::string>{
      "sh", "-c", "exec \"$0\" \"$@\" 2>&1", std::string(TB_BIN_DIR) + "/mcu_peer",
      "--http-port", "0", "--udp-port", "0", "--mirror", "--echo", "--record", record,
      "--hangup-after", "300000"});
  std::string ready = line_after(*mcu, "ready http=", "");
  ASSERT_FALSE(ready.empty());
  const std::string port = ready.substr(11, ready.find(' ', 11) - 11);

  ClientHome home("estimate_bandwidth = true\n");
  ChildProcess client(home.command({"kwe:demo@127.0.0.1"},
                                   {"TB_PORT_MAP=80=" + port, "TB_CPU_IDLE=2",
                                    "TB_CAMERA_Y4M=" + camera}));
  ASSERT_TRUE(client.started());
  std::string output;
  std::thread drain([&] { output = client.read_all(); });  // the client's pipe never fills

  const std::string offer = line_after(*mcu, "{\"event\":\"remote_capabilities\"",
                                       "\"video_formats\":[\"320x240\"]");
  ::kill(client.pid(), SIGTERM);
  drain.join();
  EXPECT_EQ(client.wait(), 0) << output;
  ::kill(mcu->pid(), SIGTERM);
  (void)mcu->read_all();
  mcu.reset();
  ASSERT_NE(offer, "") << "no far-end offer of 320x240 reached mcu_peer\n" << output;
  EXPECT_NE(offer.find("\"far_end_offer\":1"), std::string::npos) << offer;

  const std::string log = home.log();
  size_t at = 0;
  for (const char* line : {"KLAV: Callback: Call connected",
                           "KLAV: Started performance auto adaption. Counter path: /proc/stat cpu idle",
                           "KLAV: Decreasing tx video resolution to 320x240",
                           "KLAV: Decreasing advertised rx video resolution to 320x240"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }

  const std::string annexb = scratch.path() + "/video.264";
  ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py",
                             "depacketise", record + "/video.rtp", annexb, "--in", "records",
                             "--out", "annexb"},
                            nullptr),
            0);
  const std::vector<std::string> sizes = frame_sizes(annexb);
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], "640x480");
  EXPECT_EQ(sizes[1], "320x240");
}

}  // namespace
