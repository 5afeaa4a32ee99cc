// The ends of a call as a user sees them, each run in a home of its own with port 80 moved to
// a real peer: the emulated MCU's error answers and close reasons with their boxes and exit
// codes, the user's own close and the menu's Disconnect, which the MCU hears as reason 1, a
// crash in a call with the debug controls on, read back by the program's own annotation
// (also linked by ld.lld), and the window's full screen on a private X server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/window.h"
#include "tests/client/client_home.h"
#include "tests/client/crash_log_reader.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/client/x11_window_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"

namespace {

namespace fs = std::filesystem;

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

// --- A crash in a call ---

struct CrashRun {
  int exit_code = -1;
  std::string output, crash_log, annotation;
  std::string crash_log_path;  // where the crash log was to be written
  int annotation_exit_code = -1;
};

// The user's End key with the debug controls on, one second into a call with the echoing,
// mirroring MCU: the program's crash thread writes through null. Then `klav -annot` on the
// crash log, run as a new process (so loaded at another address).
CrashRun crash_in_a_call(const std::string& klav) {
  CrashRun run;
  const std::string client_udp = free_udp_port();
  EXPECT_FALSE(client_udp.empty());
  std::unique_ptr<ChildProcess> mcu;
  const std::string port =
      start_mcu_peer(&mcu, {"--echo", "--mirror"}, {"TB_PORT_MAP=5082=" + client_udp});
  EXPECT_FALSE(port.empty());
  if (port.empty()) return run;
  ClientHome home("debug_controls_on = true\n");
  {
    ChildProcess client(home.command({"kwe:demo@127.0.0.1"},
                                     {"TB_PORT_MAP=80=" + port + ",5082=" + client_udp,
                                      "TB_UI_SCRIPT=key End after CM_CALL_UP 1000"},
                                     klav));
    run.output = client.read_all();
    run.exit_code = client.wait();
  }
  run.crash_log_path = home.crash_log_path().string();
  run.crash_log = oracle_read_text(run.crash_log_path);
  ChildProcess annotate(home.command({"-annot", home.crash_log_path().string()}, {}, klav));
  run.annotation = annotate.read_all();
  run.annotation_exit_code = annotate.wait();
  return run;
}

// What the crash must leave, whichever linker made `klav`: exit 3, the crash log of the crash
// thread's write through null, and an annotation that names crash_thread_fn at the faulting
// frame and every frame in the program as addr2line does.
void expect_crash_in_a_call(const std::string& klav) {
  const CrashRun run = crash_in_a_call(klav);
  EXPECT_EQ(run.exit_code, 3) << run.output;
  // The box names the crash log where it was written.
  EXPECT_NE(run.output.find("box Error: The application has crashed and must close - see " +
                            run.crash_log_path + " for diagnostics"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.crash_log.find("\nThread: crash_thread_fn\n"), std::string::npos) << run.crash_log;
  EXPECT_NE(run.crash_log.find(". Attempted to write to address 0.\n"), std::string::npos)
      << run.crash_log;
  EXPECT_EQ(run.annotation_exit_code, 0) << run.annotation;
  const parsed_log log = parse_log(run.crash_log);
  ASSERT_GE(log.frames.size(), 3u) << run.crash_log;
  const std::vector<std::string> functions =
      expect_program_frames_named(log, fs::canonical(klav).string(), run.annotation);
  ASSERT_FALSE(functions.empty()) << run.crash_log;
  // The faulting frame is the first, in the program.
  EXPECT_NE(functions[0].find("crash_thread_fn"), std::string::npos) << functions[0];
}

TEST(CallEnd, the_end_key_with_the_debug_controls_crashes_and_the_annotation_names_the_thread) {
  expect_crash_in_a_call(fs::canonical(TB_BIN_DIR "/klav").string());
}

// The program linked by ld.lld, which puts the text at a file offset other than its address:
// a second tree (TB_LINKER=lld, no sanitizers, no tests) beside this build, kept between runs;
// its first build takes minutes, hence the long label.
TEST(CallEndLinkedByLldLong, the_crash_annotation_names_the_functions_addr2line_names) {
  const fs::path tree = fs::path(TB_BIN_DIR).parent_path() / "lld-tree";
  const std::string build_log = (tree.parent_path() / "lld-tree.log").string();
  if (!fs::exists(tree / "CMakeCache.txt")) {
    const std::string configure = "cmake -S '" + std::string(TB_SOURCE_DIR) + "' -B '" +
                                  tree.string() +
                                  "' -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
                                  " -DTB_LINKER=lld -DTB_SANITIZE=none -DTB_TESTS=none > '" +
                                  build_log + "' 2>&1";
    ASSERT_EQ(std::system(configure.c_str()), 0) << oracle_read_text(build_log);
  }
  const std::string build =
      "cmake --build '" + tree.string() + "' --target klav -- -j3 >> '" + build_log + "' 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << oracle_read_text(build_log);
  const std::string klav = fs::canonical(tree / "bin/klav").string();
  // Linked by ld.lld, with its layout: an executable segment whose file offset is not its
  // address (GNU ld keeps the two equal), so that a base taken from the text mapping alone
  // would be off.
  std::string comment, segments;
  ASSERT_EQ(oracle_tool_run({"readelf", "-p", ".comment", klav}, &comment), 0);
  EXPECT_TRUE(std::regex_search(comment, std::regex("Linker: (.* )?LLD "))) << comment;
  ASSERT_EQ(oracle_tool_run({"readelf", "-lW", klav}, &segments), 0);
  bool text_moved = false;
  for (const std::string& line : oracle_output_lines(segments)) {
    unsigned long long offset = 0, address = 0;
    char flags[8] = "";
    if (std::sscanf(line.c_str(), " LOAD 0x%llx 0x%llx 0x%*x 0x%*x 0x%*x %7[RWE ]", &offset,
                    &address, flags) == 3 &&
        std::strchr(flags, 'E') && offset != address)
      text_moved = true;
  }
  EXPECT_TRUE(text_moved) << segments;
  expect_crash_in_a_call(klav);
}

}  // namespace

// --- The menu's Disconnect in a call ---

struct DisconnectRun {
  int exit_code = -1;
  std::string output, log, destroy_reason;
};

// A call with the echoing, mirroring MCU in which the UI script `script` picks the menu's
// Disconnect and answers its boxes, with `conf` as klav.conf; an automatic close after 20 s
// guards against a call that goes on.
DisconnectRun disconnect_in_a_call(const std::string& script, const char* conf = nullptr) {
  DisconnectRun run;
  const std::string client_udp = free_udp_port();
  std::unique_ptr<ChildProcess> mcu;
  const std::string port =
      start_mcu_peer(&mcu, {"--echo", "--mirror"}, {"TB_PORT_MAP=5082=" + client_udp});
  EXPECT_FALSE(port.empty());
  if (port.empty() || client_udp.empty()) return run;
  ClientHome home(conf);
  {
    ChildProcess client(home.command({"-close20", "kwe:demo@127.0.0.1"},
                                     {"TB_PORT_MAP=80=" + port + ",5082=" + client_udp,
                                      "TB_UI_SCRIPT=" + script}));
    run.output = client.read_all();
    run.exit_code = client.wait();
  }
  run.log = home.log();
  run.destroy_reason = line_after(*mcu, "{\"event\":\"destroy_request\",\"reason\":");
  ::kill(mcu->pid(), SIGTERM);
  return run;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What a confirmed Disconnect leaves: exit 0, the tunnel closed with reason 1 as the MCU hears
// it, and no SIP close asked for.
void expect_user_disconnect(const DisconnectRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.log.find("KLAV: Callback: Call connected"), std::string::npos) << run.log;
  EXPECT_EQ(count_of(run.log, "user disconnect confirmed"), 1u) << run.log;
  EXPECT_EQ(run.log.find("Automated close occuring"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("Closing SIP connection"), std::string::npos) << run.log;
  EXPECT_EQ(run.destroy_reason, "1}");
}

TEST(CallEnd, disconnect_answered_yes_ends_the_call_with_reason_1_and_no_sip_close) {
  const DisconnectRun run =
      disconnect_in_a_call("command 9 after CM_CALL_UP 1000\nbox Disconnect: Yes");
  expect_user_disconnect(run);
  EXPECT_NE(run.log.find("create main window, 816 by 694"), std::string::npos) << run.log;
}

TEST(CallEnd, a_widescreen_window_is_1040_wide_and_disconnects_the_same) {
  const DisconnectRun run = disconnect_in_a_call(
      "command 9 after CM_CALL_UP 1000\nbox Disconnect: Yes", "widescreen_display = true\n");
  expect_user_disconnect(run);
  EXPECT_NE(run.log.find("create main window, 1040 by 670"), std::string::npos) << run.log;
}

// The first box is answered No, the second Yes: the second box comes only if the call
// outlived the first.
TEST(CallEnd, disconnect_answered_no_keeps_the_call) {
  expect_user_disconnect(disconnect_in_a_call(
      "command 9 after CM_CALL_UP 1000\ncommand 9 after CM_CALL_UP 3000\n"
      "box Disconnect: No\nbox Disconnect: Yes"));
}

// --- The window on an X server ---

// The client's window as xdotool reads it ("816x694"), "" while there is none.
std::string client_window_geometry() {
  std::string output;
  if (oracle_tool_run({"xdotool", "search", "--name", "VELDMARK Tallowbridge",
                       "getwindowgeometry"},
                      &output) != 0)
    return "";
  const std::string label = "Geometry: ";
  const size_t at = output.find(label);
  if (at == std::string::npos) return "";
  return output.substr(at + label.size(), output.find('\n', at) - at - label.size());
}

// One call on a private 1280x1024 X server: mcu_peer --echo --mirror, and the client on the
// x11 backend with `conf` as its klav.conf (an empty one for null: on X11 the configuration
// dialog of a first start waits for a user) and `environment` added to its own; the client
// closes itself after 30 s, which only guards against a run that does not end.
class CallWindowX11 : public ::testing::Test {
 protected:
  CallWindowX11() : server_("1280x1024x24") {}
  void TearDown() override {
    if (mcu_) ::kill(mcu_->pid(), SIGTERM);
  }
  bool start(const char* conf = nullptr, const std::vector<std::string>& environment = {}) {
    const std::string client_udp = free_udp_port();
    const std::string port =
        start_mcu_peer(&mcu_, {"--echo", "--mirror"}, {"TB_PORT_MAP=5082=" + client_udp});
    if (port.empty()) return false;
    home_ = std::make_unique<ClientHome>(conf != nullptr ? conf : "");
    std::vector<std::string> words = {"TB_PLATFORM=x11",
                                      "TB_PORT_MAP=80=" + port + ",5082=" + client_udp};
    words.insert(words.end(), environment.begin(), environment.end());
    client_ = std::make_unique<ChildProcess>(
        home_->command({"-close30", "kwe:demo@127.0.0.1"}, words));
    return true;
  }

  private_xvfb server_;
  std::unique_ptr<ChildProcess> mcu_;
  std::unique_ptr<ClientHome> home_;
  std::unique_ptr<ChildProcess> client_;
};

// On a 1280x1024 screen: the window starts 816 wide, F11 a moment after the call is up fills
// the screen, and the menu's Disconnect then ends the run with 0.
TEST_F(CallWindowX11, starts_816_wide_and_f11_in_the_call_fills_the_screen) {
  if (!server_.running()) GTEST_SKIP() << server_.failure();
  ASSERT_TRUE(start(nullptr, {"TB_UI_SCRIPT=key F11 after CM_CALL_UP 500\ncommand 9 after CM_CALL_UP 5000\n"
       "box Disconnect: Yes"}));
  // Each geometry the window shows, in order; the wait's bound only guards against a hang.
  std::vector<std::string> geometries;
  eventually(
      [&] {
        const std::string geometry = client_window_geometry();
        if (!geometry.empty() && (geometries.empty() || geometries.back() != geometry))
          geometries.push_back(geometry);
        return !geometries.empty() && geometries.back() == "1280x1024";
      },
      kX11WaitMs);
  const std::string output = client_->read_all();
  EXPECT_EQ(client_->wait(), 0) << output;
  ASSERT_FALSE(geometries.empty()) << output;
  EXPECT_EQ(geometries.front(), "816x694");
  EXPECT_EQ(geometries.back(), "1280x1024");
  EXPECT_NE(home_->log().find("user disconnect confirmed"), std::string::npos) << home_->log();
}

// Where xwininfo puts a window's line on the screen.
platform_point absolute_position(const std::string& line) {
  const x11_tree_place place = x11_place_of(line);
  return {place.x, place.y};
}

// A right click in the call's video opens the menu where the click was; Escape closes it. The
// automatic close after 30 s only guards against a run that does not end.
TEST_F(CallWindowX11, a_right_click_in_the_video_opens_the_menu_there) {
  if (!server_.running()) GTEST_SKIP() << server_.failure();
  ASSERT_TRUE(start());
  // The display, made as the call comes up, is laid over the video area by CM_CALL_UP.
  const std::string display = x11_poll_tree_line("Display Window", [](const std::string& line) {
    return line.find("800x600+8+58") != std::string::npos;
  });
  ASSERT_NE(display.find("800x600+8+58"), std::string::npos) << display;
  const platform_point video = absolute_position(display);
  const std::string at_x = std::to_string(video.x + 200), at_y = std::to_string(video.y + 150);
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", at_x, at_y, "click", "3"}, nullptr), 0);
  const std::string menu =
      x11_poll_tree_line("menu", [](const std::string& line) { return !line.empty(); });
  const platform_point shown = absolute_position(menu);
  // The display hands the click on as a fraction of the video area: within a pixel.
  EXPECT_NEAR(shown.x, video.x + 200, 1) << menu;
  EXPECT_NEAR(shown.y, video.y + 150, 1) << menu;
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Escape"}, nullptr), 0);
  EXPECT_EQ(x11_poll_tree_line("menu", [](const std::string& line) { return line.empty(); }), "");
  // SIGTERM closes the main window: the run ends as a user's close does.
  ::kill(client_->pid(), SIGTERM);
  const std::string output = client_->read_all();
  EXPECT_EQ(client_->wait(), 0) << output;
}

// With the debug controls on, typing "#%" in a call sends the DTMF "#" and nothing else: the
// keys are Shift+3 and Shift+5, not End (the manual crash) or the arrow that pans the camera.
TEST_F(CallWindowX11, typing_pound_and_percent_with_the_debug_controls_sends_dtmf_alone) {
  if (!server_.running()) GTEST_SKIP() << server_.failure();
  ASSERT_TRUE(start("debug_controls_on = true\n"));
  const std::string display = x11_poll_tree_line("Display Window", [](const std::string& line) {
    return line.find("800x600+8+58") != std::string::npos;
  });
  ASSERT_NE(display.find("800x600+8+58"), std::string::npos) << display;
  std::string window;
  ASSERT_EQ(oracle_tool_run({"xdotool", "search", "--name", "VELDMARK Tallowbridge"}, &window), 0);
  window = window.substr(0, window.find('\n'));
  // xdotool's type takes the rest of its arguments as the text: it goes in a call of its own.
  ASSERT_EQ(oracle_tool_run({"xdotool", "windowfocus", "--sync", window, "type", "#%"}, nullptr),
            0);
  // The digit, then the user's close: everything the MCU heard in between is read.
  std::vector<std::string> heard;
  for (int lines = 0; lines < 5000; ++lines) {
    const std::string line = mcu_->read_line();
    if (line.empty() && mcu_->timed_out()) break;
    if (line.rfind("{\"event\":", 0) == 0) heard.push_back(line);
    if (line.rfind("{\"event\":\"dtmf\"", 0) == 0) ::kill(client_->pid(), SIGTERM);
    if (line.rfind("{\"event\":\"destroy_request\"", 0) == 0) break;
  }
  const std::string output = client_->read_all();
  EXPECT_EQ(client_->wait(), 0) << output;
  int digits = 0;
  for (const std::string& event : heard) {
    EXPECT_EQ(event.find("\"event\":\"fecc\""), std::string::npos) << event;
    if (event.find("\"event\":\"dtmf\"") == std::string::npos) continue;
    ++digits;
    EXPECT_NE(event.find("\"digit\":\"#\",\"duration\":250"), std::string::npos) << event;
  }
  EXPECT_EQ(digits, 1);
  EXPECT_EQ(home_->log().find("Send Far End Camera Control Message"), std::string::npos);
}

// A click on the close button in the title band closes the window: "WM_CLOSE fired", exit 0.
TEST_F(CallWindowX11, a_click_on_the_close_button_ends_the_run) {
  if (!server_.running()) GTEST_SKIP() << server_.failure();
  ASSERT_TRUE(start());
  const std::string line = x11_poll_tree_line("VELDMARK Tallowbridge", [](const std::string& found) {
    return found.find("816x694") != std::string::npos;
  });
  ASSERT_NE(line.find("816x694"), std::string::npos) << line;
  // The close button: 20 wide, 29 to 9 pixels left of the right edge, y 8 to 24.
  const platform_point window = absolute_position(line);
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", std::to_string(window.x + 816 - 20),
                             std::to_string(window.y + 16), "click", "1"},
                            nullptr),
            0);
  const std::string output = client_->read_all();
  EXPECT_EQ(client_->wait(), 0) << output;
  EXPECT_NE(home_->log().find("WM_CLOSE fired"), std::string::npos) << home_->log();
  EXPECT_EQ(home_->log().find("Automated close occuring"), std::string::npos) << home_->log();
}
