// Calls through scripts/demo. CI runs one of 15 s; the others take minutes on the real clock
// (suites ending in Long): a 10-minute call keeps its memory flat and its log whole (start-up,
// events, end) with no per-frame audio line, which AUDIO tracing brings back; a 40-minute call
// has the tone at the speaker; a path that drops every packet both ways (nftables in a network
// namespace of the test's own) ends the call by the session timer with its text and exit
// code, over UDP and over the tunnel; an MCU stopped for 30 s keeps its call; and a 10-minute
// call over a path that loses 5% of its datagrams keeps its log whole in under 1,000 lines,
// the key-frame requests the losses bring summarised. mcu_peer's
// --session-expires 90 shortens the session interval from the 500 s the client asks for, so
// the timer's rule shows in minutes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_network.h"

namespace {

constexpr const char* kLogName = "/home/.config/VELDMARK/Tallowbridge/klav_log.txt";
constexpr const char* kConnected = "KLAV: Callback: Call connected";
constexpr const char* kEnded = "ENDED ENDED ENDED ENDED ENDED";
// The playout buffer's lines of every 10 ms frame.
constexpr const char* kFrameLines[] = {
    "Playout buff advance_in_buffer", "Playout buffer inject silence",
    "Playout buffer remove silence", "Playout buffer synthesized_speech"};

bool has_frame_line(const std::string& log) {
  for (const char* line : kFrameLines)
    if (log.find(line) != std::string::npos) return true;
  return false;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stamp (milliseconds since start) of the log's first line holding `part`; -1 for none.
long stamp_of(const std::string& log, const std::string& part) {
  const size_t found = log.find(part);
  if (found == std::string::npos) return -1;
  const size_t start = log.rfind('\n', found);
  return std::strtol(log.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
}

// The id of the running process named `name` (its comm) whose environment holds `word`; -1.
pid_t process_with(const std::string& name, const std::string& word) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    std::string comm = file_text(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const std::string environment = file_text(base + "/environ");
    std::string cmdline = file_text(base + "/cmdline");
    if (environment.find(word) != std::string::npos || cmdline.find(word) != std::string::npos) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

long rss_kb(pid_t pid) {
  const std::string status = file_text("/proc/" + std::to_string(pid) + "/status");
  const size_t found = status.find("VmRSS:");
  return found == std::string::npos ? -1 : std::strtol(status.c_str() + found + 6, nullptr, 10);
}

// Which programs a demo runs: the test's own build (a sanitizer's, whose media may fall
// below the report's rates on a busy machine), or the demo's optimised tree (build-release,
// built on the first run), as a user runs it, where the report's rates and the product's
// memory are its own.
enum class demo_tree : uint8_t { test_build, optimised };

// scripts/demo with `arguments`, its run folder (--out) in a scratch folder the result holds.
// The demo prints only at its start and its end, so a shell beside it says "." every 2 s (the
// reads' own bound is two minutes of silence); `each_beat(out)` runs at every one.
struct DemoRun {
  std::unique_ptr<scratch_directory> scratch;
  std::string out;  // the run folder
  std::string output;
  int exit_code = -1;
};
template <typename Beat>
DemoRun run_demo(demo_tree tree, const std::vector<std::string>& arguments, Beat each_beat) {
  DemoRun run;
  run.scratch = std::make_unique<scratch_directory>();
  if (run.scratch->path().empty()) {
    run.output = "no scratch folder";
    return run;
  }
  run.out = run.scratch->path() + "/demo";
  std::string command =
      "\"" + std::string(TB_SOURCE_DIR) + "/scripts/demo\" --out \"" + run.out + "\"";
  if (tree == demo_tree::test_build) command += " --bin \"" + std::string(TB_BIN_DIR) + "\"";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  ChildProcess demo({"sh", "-c",
                     command + " 2>&1 & demo=$!; while kill -0 $demo 2>/dev/null; do sleep 2; "
                               "echo .; done; wait $demo; echo \"demo exit $?\""});
  for (;;) {
    const std::string line = demo.read_line();
    if (line.empty() && demo.timed_out()) break;
    if (line == ".") {
      each_beat(run.out);
      continue;
    }
    if (line.rfind("demo exit ", 0) == 0) {
      run.exit_code = std::atoi(line.c_str() + 10);
      break;
    }
    run.output += line + "\n";
  }
  demo.wait();
  return run;
}

std::string report_line(const DemoRun& run, const std::string& name) {
  const size_t found = run.output.find("\n" + name);
  if (found == std::string::npos) return "";
  return run.output.substr(found + 1, run.output.find('\n', found + 1) - found - 1);
}

// Whether the report's check `name` ("Log order", "Speaker", ...) passed.
bool report_ok(const DemoRun& run, const std::string& name) {
  const std::string line = report_line(run, name + ":");
  return line.size() > 18 && line.compare(18, 2, "ok") == 0;
}

// --- The short call CI runs ---

// The long calls' checks in a call of seconds: the log holds the call whole and no per-frame
// audio line, and the microphone's one-second tone, looped, reaches the speaker.
TEST(Demo, a_short_call_keeps_a_quiet_log_and_loops_a_one_second_tone) {
  const DemoRun run = run_demo(demo_tree::test_build, {"15"}, [](const std::string&) {});
  EXPECT_NE(run.output.find("Client exit:      0"), std::string::npos) << run.output;
  EXPECT_TRUE(report_ok(run, "Log order")) << run.output;
  EXPECT_NE(run.output.find("Tone at speaker:  yes"), std::string::npos) << run.output;
  // 16000 samples of 2 bytes behind the 44-byte header: one second, whatever the call's length.
  EXPECT_EQ(oracle_read_file(run.out + "/tone.wav").size(), 44u + 32000u);
  const std::string log = file_text(run.out + kLogName);
  EXPECT_NE(log.find(kEnded), std::string::npos);
  EXPECT_FALSE(has_frame_line(log));
}

// --- Memory and log ---

TEST(DemoLong, ten_minutes_keep_the_memory_flat_and_the_log_whole) {
  const auto started = std::chrono::steady_clock::now();
  long at_minute = -1, last = -1;
  const DemoRun run = run_demo(demo_tree::optimised, {"600"}, [&](const std::string& out) {
    const pid_t klav = process_with("klav", "HOME=" + out + "/home");
    if (klav < 0) return;
    const long rss = rss_kb(klav);
    if (rss < 0) return;
    if (at_minute < 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds(60))
      at_minute = rss;
    last = rss;
  });
  // The report's checks of a long call; its video checks (picture rates, shown pictures
  // against the stream) measure the machine's load as much as the call, and say so in it.
  EXPECT_NE(run.output.find("Client exit:      0"), std::string::npos) << run.output;
  for (const char* check : {"Log order", "Audio out", "Speaker"})
    EXPECT_TRUE(report_ok(run, check)) << check << "\n" << run.output;
  ASSERT_GT(at_minute, 0);
  EXPECT_LT(last, at_minute * 11 / 10)
      << "RSS " << at_minute << " kB at 60 s, " << last << " kB at the end";
  EXPECT_GT(last, at_minute * 9 / 10);
  // The log file holds the start-up, the call's events and its end; no line of every frame.
  const std::string log = file_text(run.out + kLogName);
  const long connected = stamp_of(log, kConnected), ended = stamp_of(log, kEnded);
  ASSERT_GE(connected, 0);
  ASSERT_GE(ended, 0);
  EXPECT_GE(ended - connected, 600'000);
  EXPECT_FALSE(has_frame_line(log));
}

// AUDIO tracing brings the playout buffer's per-frame lines back; without it a 3-minute
// call's log has none.
class DemoAudioTracingLong : public ::testing::TestWithParam<bool> {};

TEST_P(DemoAudioTracingLong, the_per_frame_lines_follow_the_trace_word) {
  const bool audio = GetParam();
  std::vector<std::string> arguments = {"180"};
  if (audio) arguments.insert(arguments.end(), {"--conf", "trace_logs = KLAV NETWORK AUDIO"});
  const DemoRun run = run_demo(demo_tree::test_build, arguments, [](const std::string&) {});
  EXPECT_NE(run.output.find("Client exit:      0"), std::string::npos) << run.output;
  const std::string log = file_text(run.out + kLogName);
  EXPECT_NE(log.find(kConnected), std::string::npos);
  EXPECT_EQ(has_frame_line(log), audio);
  EXPECT_EQ(log.find("AUDIO: Playout buff advance_in_buffer") != std::string::npos, audio);
  // Without the trace word the whole call fits the file.
  if (!audio) EXPECT_NE(log.find(kEnded), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Words, DemoAudioTracingLong, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "audio" : "none");
});

// --- Sound for any length of call ---

TEST(DemoLong, forty_minutes_have_the_tone_at_the_speaker) {
  const DemoRun run = run_demo(demo_tree::optimised, {"2400"}, [](const std::string&) {});
  EXPECT_NE(run.output.find("Tone at speaker:  yes"), std::string::npos) << run.output;
  EXPECT_TRUE(report_ok(run, "Speaker")) << run.output;
  EXPECT_NE(run.output.find("Client exit:      0"), std::string::npos) << run.output;
}

// --- A dead path and a stalled far end ---

struct DeadPathCase {
  const char* name;
  const char* mcu_flags;
  const char* route;  // the media route mcu_peer reports: 2 UDP, 3 the tunnel's TCP
};

void PrintTo(const DeadPathCase& c, std::ostream* out) {
  *out << c.name;
}

class DeadPathLong : public ::testing::TestWithParam<DeadPathCase> {};

TEST_P(DeadPathLong, the_session_timer_ends_the_call_with_its_text_and_exit_code) {
  const DeadPathCase c = GetParam();
  const std::string refused = private_network_enter();
  if (!refused.empty()) GTEST_SKIP() << refused;
  bool dropped = false, drop_failed = false;
  // The hang-up after 300 s never comes: the path is dead from the call's first seconds.
  const DemoRun run = run_demo(
      demo_tree::test_build, {"300", "--mcu-flag", c.mcu_flags}, [&](const std::string& out) {
        if (dropped || drop_failed) return;
        if (file_text(out + kLogName).find("Callback: Remote Capabilities") == std::string::npos)
          return;
        dropped = private_network_drop_everything();
        drop_failed = !dropped;
      });
  ASSERT_TRUE(dropped) << run.output;
  EXPECT_NE(file_text(run.out + "/mcu.jsonl").find(std::string("\"kind\":") + c.route),
            std::string::npos);
  EXPECT_NE(run.output.find("Ended with:       Error: Call ended due to network time out."),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Client exit:      1"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 1);
  // By the session timer's rule, the interval after the last refresh (the connect), not before.
  const std::string output = file_text(run.out + "/klav.out");
  const long connected = stamp_of(output, kConnected);
  const long expired = stamp_of(output, "SIP: Ending call due to timeout of session timer");
  ASSERT_GE(connected, 0);
  ASSERT_GE(expired, 0) << "the call did not end by the session timer";
  EXPECT_GE(expired - connected, 89'000);
  EXPECT_LT(expired - connected, 100'000);
}

INSTANTIATE_TEST_SUITE_P(Paths, DeadPathLong,
                         ::testing::Values(DeadPathCase{"udp", "--session-expires 90", "2"},
                                           DeadPathCase{"tunnel", "--session-expires 90 --no-udp",
                                                        "3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A lossy path ---

// From now on the namespace's output loses `percent` of its UDP datagrams at random (loopback
// traffic passes the output hook once, so each way loses that share); true when nft took it.
bool lose_udp_datagrams(int percent) {
  return oracle_tool_run({"nft", "add", "table", "inet", "lossy_path"}, nullptr) == 0 &&
         oracle_tool_run({"nft", "add", "chain", "inet", "lossy_path", "out",
                          "{ type filter hook output priority 0; }"},
                         nullptr) == 0 &&
         oracle_tool_run(
             {"nft", "add", "rule", "inet", "lossy_path", "out", "meta", "l4proto", "udp", "numgen",
              "random", "mod", "100", "<", std::to_string(percent), "drop"},
             nullptr) == 0;
}

TEST(LossyPathLong, ten_minutes_under_5_percent_loss_keep_the_log_whole_and_short) {
  const std::string refused = private_network_enter();
  if (!refused.empty()) GTEST_SKIP() << refused;
  bool lossy = false, loss_failed = false;
  // The loss starts once the call is up, so that the media path is UDP's.
  const DemoRun run = run_demo(demo_tree::test_build, {"600"}, [&](const std::string& out) {
    if (lossy || loss_failed) return;
    if (file_text(out + kLogName).find("Callback: Remote Capabilities") == std::string::npos)
      return;
    lossy = lose_udp_datagrams(5);
    loss_failed = !lossy;
  });
  ASSERT_TRUE(lossy) << run.output;
  EXPECT_NE(file_text(run.out + "/mcu.jsonl").find("\"kind\":2"), std::string::npos);
  EXPECT_NE(run.output.find("Client exit:      0"), std::string::npos) << run.output;
  EXPECT_TRUE(report_ok(run, "Log order")) << run.output;
  const std::string log = file_text(run.out + kLogName);
  const long connected = stamp_of(log, kConnected), ended = stamp_of(log, kEnded);
  ASSERT_GE(connected, 0);
  ASSERT_GE(ended, 0);
  EXPECT_GE(ended - connected, 600'000);
  const long lines = static_cast<long>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_LT(lines, 1000) << lines << " lines";
  // The losses did bring key-frame requests, and their lines are counted, not written.
  EXPECT_NE(log.find("KLAV: Send Video Fast Update Request ... "), std::string::npos);
  std::printf("lossy call: %ld log lines\n", lines);
}

TEST(StalledMcuLong, an_mcu_stopped_for_30_s_keeps_its_call) {
  bool resumed = false;
  std::chrono::steady_clock::time_point connected_at{};
  // The MCU refreshes every 45 s; stopped from 20 s to 50 s into the call, it misses its
  // first refresh's moment and makes it when it comes back, inside the client's 90 s.
  const DemoRun run =
      run_demo(demo_tree::test_build, {"150", "--mcu-flag", "--session-expires 90"},
               [&](const std::string& out) {
                 if (resumed) return;
                 const auto now = std::chrono::steady_clock::now();
                 if (connected_at == std::chrono::steady_clock::time_point{}) {
                   if (file_text(out + kLogName).find(kConnected) != std::string::npos)
                     connected_at = now;
                   return;
                 }
                 if (now - connected_at < std::chrono::seconds(20)) return;
                 const pid_t mcu = process_with("mcu_peer", out + "/rec");
                 if (mcu < 0) return;
                 ::kill(mcu, SIGSTOP);
                 std::this_thread::sleep_for(std::chrono::seconds(30));  // the stall under test
                 ::kill(mcu, SIGCONT);
                 resumed = true;
               });
  ASSERT_TRUE(resumed) << run.output;
  EXPECT_NE(run.output.find("Ended with:       Info: Call ended by MCU."), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Client exit:      0"), std::string::npos) << run.output;
  const std::string log = file_text(run.out + kLogName);
  EXPECT_EQ(log.find("network time out"), std::string::npos);
  EXPECT_GE(stamp_of(log, kEnded) - stamp_of(log, kConnected), 149'000);
}

}  // namespace
