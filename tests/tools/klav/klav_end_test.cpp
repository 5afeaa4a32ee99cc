// The ends of a call as a user sees them, each run in a home of its own with port 80 moved to
// a real peer: the emulated MCU's error answers and close reasons with their boxes and exit
// codes, and the user's own close, which the MCU hears as reason 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/tools/klav/client_home.h"

namespace {

namespace fs = std::filesystem;

// Reads lines until one starts with `prefix`; the rest of that line, or "" when none came.
std::string line_after(ChildProcess& child, const std::string& prefix) {
  for (int lines = 0; lines < 5000; ++lines) {
    std::string line = child.read_line();
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    if (line.empty() && child.timed_out()) break;
  }
  return "";
}

struct Outcome {
  int exit_code;
  std::string output;
};

Outcome call(const ClientHome& home, const std::string& port,
             const std::vector<std::string>& arguments = {"kwe:demo@127.0.0.1"}) {
  ChildProcess client(home.command(arguments, {"TB_PORT_MAP=80=" + port}));
  std::string output = client.read_all();
  return {client.wait(), output};
}

struct EmulatedEnd {
  std::vector<std::string> flags;
  const char* box;
};

TEST(CallEnd, the_mcus_refusals_end_the_call_with_their_texts_and_exit_code_1) {
  const EmulatedEnd rows[] = {
      {{"--status", "404"}, "Call ended due to network errors."},
      {{"--status", "404", "--close-reason", "5"}, "Unable to connect: MCU version is out of date."},
      {{"--status", "404", "--close-reason", "6"},
       "Unable to connect: Tallowbridge version is out of date."},
      {{"--status", "404", "--close-reason", "7"},
       "Unable to connect: Could not create UDP or TCP connection.\nPlease check the settings on "
       "the MCU."},
      {{"--status", "404", "--close-reason", "101"},
       "Unable to connect: The requested conference does not exist."},
      {{"--status", "404", "--close-reason", "102"},
       "Unable to connect: SIP is not enabled on the MCU.\nPlease check the settings on the MCU."},
      {{"--status", "404", "--close-reason", "106"},
       "Unable to connect: Tallowbridge is not enabled on the MCU.\nPlease check the settings on "
       "the MCU."},
      {{"--status", "404", "--close-reason", "107"},
       "Unable to connect: There are too many Tallowbridge participants already connected to the "
       "MCU."},
      {{"--status", "404", "--close-reason", "200"}, "Call ended due to unknown error."},
      {{"--status", "502"}, "Call failed because Tallowbridge was unable to navigate a proxy."},
      {{"--status", "500"}, "Call ended due to unknown error."},
  };
  for (const EmulatedEnd& row : rows) {
    std::vector<std::string> argv = {"python3", std::string(TB_SOURCE_DIR) + "/tools/mcu_emu.py"};
    argv.insert(argv.end(), row.flags.begin(), row.flags.end());
    ChildProcess mcu(argv);
    std::string port = line_after(mcu, "PORT ");
    ASSERT_FALSE(port.empty()) << row.box;
    ClientHome home("estimate_bandwidth = true\n");
    Outcome outcome = call(home, port);
    EXPECT_EQ(outcome.exit_code, 1) << row.box << "\n" << outcome.output;
    // The headless box writes a line break as the two characters \n.
    std::string box = std::string("box Error: ") + row.box;
    for (size_t at = box.find('\n'); at != std::string::npos; at = box.find('\n', at))
      box.replace(at, 1, "\\n");
    EXPECT_NE(outcome.output.find(box), std::string::npos) << box << "\n" << outcome.output;
  }
}

TEST(CallEnd, the_users_close_ends_with_0_and_the_mcu_hears_reason_1) {
  ChildProcess mcu({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", std::string(TB_BIN_DIR) + "/mcu_peer",
                    "--http-port", "0", "--udp-port", "0", "--mirror"});
  std::string ports = line_after(mcu, "ready http=");
  ASSERT_FALSE(ports.empty());
  std::string port = ports.substr(0, ports.find(' '));
  ClientHome home("estimate_bandwidth = true\n");
  // Closed before the estimate places the call: the tunnel alone goes, with local reason 2.
  Outcome outcome = call(home, port, {"-close1", "kwe:demo@127.0.0.1"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_EQ(line_after(mcu, "{\"event\":\"destroy_request\",\"reason\":"), "1}");
  ::kill(mcu.pid(), SIGTERM);
}

// mcu_peer on free ports with `flags`; its HTTP port, or "" when it did not start.
std::string start_mcu_peer(std::unique_ptr<ChildProcess>* out, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                   std::string(TB_BIN_DIR) + "/mcu_peer", "--http-port", "0",
                                   "--udp-port", "0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  *out = std::make_unique<ChildProcess>(argv);
  std::string ports = line_after(**out, "ready http=");
  return ports.substr(0, ports.find(' '));
}

TEST(CallEnd, a_far_end_without_joint_audio_refuses_and_a_mirroring_one_connects_the_call) {
  std::unique_ptr<ChildProcess> plain;
  std::string port = start_mcu_peer(&plain, {});
  ASSERT_FALSE(port.empty());
  {
    ClientHome home("estimate_bandwidth = true\n");
    Outcome outcome = call(home, port);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("box Error: Call ended with SIP reason"), std::string::npos)
        << outcome.output;
    EXPECT_EQ(home.log().find("Callback: Call connected"), std::string::npos);
  }
  plain.reset();

  std::unique_ptr<ChildProcess> mirror;
  port = start_mcu_peer(&mirror, {"--mirror", "--hangup-after", "3000"});
  ASSERT_FALSE(port.empty());
  ClientHome home("estimate_bandwidth = true\n");
  Outcome outcome = call(home, port);
  std::string log = home.log();
  size_t at = 0;
  for (const char* line : {"KLAV: Estimated bandwidth - ", "KLAV: Calling demo@127.0.0.1. Tx = ",
                           "KLAV: Callback: Call connected", "KLAV: Callback: Remote Capabilities",
                           "ENDED ENDED ENDED ENDED ENDED"}) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  // The MCU stamps the offer it answered with its time since start.
  std::string event = line_after(*mirror, "{\"event\":\"remote_capabilities\"");
  EXPECT_NE(event.find("\"far_end_offer\":1,\"ms\":"), std::string::npos) << event;
}

}  // namespace
