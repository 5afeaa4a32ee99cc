// The media engines' log call-ups: one line a message with the engine's own line ends left
// out, the video engine's level filter, and the audio engine's per-packet lines summarised by
// kind: 10,000 of each leave their first five and a count, which account for all of them.
#include "client/base/klav_engine_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "client/base/klav_log.h"
#include "platform/clock.h"
#include "shared/misc/log_summary.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/quiet_stdout.h"

namespace {

namespace fs = std::filesystem;

class EngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_clock_use_manual(5000, 1'700'000'000'000);
    app_log_reset_for_tests();
    klav_engine_log_reset_for_tests();
    app_log_set_start_clock(5000);
    path_ = fs::temp_directory_path() / ("klav_engine_log_" + std::to_string(::getpid()) + ".txt");
    ASSERT_TRUE(app_log_open(path_.c_str()));
  }
  void TearDown() override {
    app_log_reset_for_tests();
    (void)app_log_init_category();  // the other suites of the program log through it
    fs::remove(path_);
    platform_clock_use_real();
  }
  // The file's lines after the header, once the log is closed (which writes the counts).
  std::vector<std::string> closed_lines() {
    app_log_close();
    std::vector<std::string> lines = oracle_output_lines(oracle_read_text(path_.string()));
    lines.erase(lines.begin(), lines.begin() + std::min<size_t>(2, lines.size()));
    return lines;
  }
  QuietStdout quiet_;
  fs::path path_;
};

TEST_F(EngineLog, each_message_is_one_line_without_the_engines_line_ends) {
  klav_audio_log(3, 1, "\n Unable to allocate new packet data! \n");
  klav_audio_log(3, 1, "decoder: create; obj_id = 3\n");
  klav_video_log(2, 9, "\nencoder: create\n");
  klav_video_log(2, 10, "below the video threshold");
  const std::vector<std::string> expected = {"0: AUDIO: Unable to allocate new packet data!",
                                             "0: AUDIO: decoder: create; obj_id = 3",
                                             "0: VIDEO: encoder: create"};
  EXPECT_EQ(closed_lines(), expected);
}

// What a stream of crafted packets makes the audio engine say, 10,000 times each, with the
// clock moving 1 ms a message: each kind's first five lines, summary lines at most every
// 10 s, and the count at the close; together exactly 10,000 a kind.
TEST_F(EngineLog, the_audio_engines_per_packet_lines_are_summarised_by_kind) {
  struct Kind {
    const char* text;   // as the engine writes it
    const char* label;  // the start of its summary lines
  };
  const Kind kinds[] = {
      {"\npacket buffer reset\n", "AUDIO: packet buffer reset"},
      {"buffer has wrapped around seq_norm = 900, this_pinfo->seq=7, desired_seq = 1, "
       "last_seq_received = 6\n",
       "AUDIO: buffer has wrapped around"},
      {"decoder feed: packet buffer error: 6 (reset done)",
       "AUDIO: decoder feed: packet buffer error"},
      {"decoder deliver: packet buffer error: 13 (ssrc refused)",
       "AUDIO: decoder deliver: packet buffer errors"},
      {"decoder deliver: 12 packet buffer errors not logged",
       "AUDIO: decoder deliver: packet buffer errors"},
      {"Playout buffer full, dropped 160 samples\n", "AUDIO: Playout buffer full"},
      {"as_yad_packet_adjust_offset last_valid_seq_received = 9, original last_seq_delivered = 3\n",
       "AUDIO: as_yad_packet_adjust_offset"},
  };
  constexpr uint64_t kEach = 10'000;
  for (uint64_t i = 0; i < kEach; ++i) {
    for (const Kind& kind : kinds) klav_audio_log(4, 3, kind.text);
    platform_clock_advance_ms(1);
  }
  klav_audio_log(4, 1, "decoder: destroy");  // not a per-packet line: written as it comes
  const std::vector<std::string> lines = closed_lines();
  const std::regex summary(R"(^[0-9]+: (.*) \.\.\. ([0-9,]+) more like this in [0-9a-z ]+s$)");
  std::map<std::string, uint64_t> accounted;
  size_t written = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, summary)) {
      std::string digits = match[2];
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      accounted[match[1]] += std::stoull(digits);
      continue;
    }
    for (const Kind& kind : kinds) {
      std::string text = kind.text;
      text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
      if (line.find(": AUDIO: " + text) != std::string::npos) {
        ++accounted[kind.label];
        ++written;
        break;
      }
    }
  }
  EXPECT_EQ(accounted["AUDIO: packet buffer reset"], kEach);
  EXPECT_EQ(accounted["AUDIO: buffer has wrapped around"], kEach);
  EXPECT_EQ(accounted["AUDIO: decoder feed: packet buffer error"], kEach);
  EXPECT_EQ(accounted["AUDIO: decoder deliver: packet buffer errors"], 2 * kEach);
  EXPECT_EQ(accounted["AUDIO: Playout buffer full"], kEach);
  EXPECT_EQ(accounted["AUDIO: as_yad_packet_adjust_offset"], kEach);
  EXPECT_EQ(written, 6u * log_summary_first_lines);
  // 70,000 messages over 10 s of the clock: the first lines, one summary line a kind after
  // 10 s and the counts at the close.
  EXPECT_LE(lines.size(), 6u * (log_summary_first_lines + 2) + 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "10000: AUDIO: decoder: destroy"), 1);
}

}  // namespace
