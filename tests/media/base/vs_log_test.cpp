/*
 * Checks the filter and the callbacks of the vstream log. A line passes when its level, compared
 * as unsigned, is at least the trace level; it is then formatted and handed to the log callback,
 * here keep, which stores it in lines. Errors take a separate callback. These settings are global,
 * so the fixture installs the recorder before a test and puts the defaults back afterwards.
 */
#include "media/base/vs_log.h"
#include "media/base/media_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line {
  int32_t id;
  int32_t level;
  std::string text;
  bool operator==(const Line&) const = default;
};
std::vector<Line> lines;
void keep(int32_t id, int32_t level, const char* text) {
  // The text is copied into a std::string, so the stored line does not depend on the caller's
  // buffer.
  lines.push_back({id, level, text});
}

class VsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    vs_set_log_callback(keep);
  }
  void TearDown() override {
    vs_set_log_callback(nullptr);
    // Needed by the test of the initial level, which sets none itself and may run after tests that
    // do.
    vs_set_trace_level(vs_trace_level_initial);
    vs_set_error_callback(nullptr);
  }
};

TEST_F(VsLog, lines_at_or_above_the_trace_level_reach_the_callback) {
  vs_set_trace_level(2);
  vs_log(5, 1, "below %d", 1);
  vs_log(5, 2, "at %d", 2);
  vs_log_text(6, 3, "ready text");
  vs_log_text(6, 0, "dropped");
  EXPECT_EQ(lines, (std::vector<Line>{{5, 2, "at 2"}, {6, 3, "ready text"}}));
}

TEST_F(VsLog, levels_compare_unsigned) {
  // As unsigned values -1 is 0xffffffff, above 0xbeef, while 9 is below it.
  vs_set_trace_level(0xbeef);
  vs_log(0, -1, "negative is the highest level");
  vs_log(0, 0xbeef, "at");
  vs_log(0, 9, "below");
  vs_set_trace_level(-1);  // nothing passes but -1 itself
  vs_log(0, 0x7fffffff, "below");
  vs_log(0, -1, "at");
  EXPECT_EQ(lines,
            (std::vector<Line>{
                {0, -1, "negative is the highest level"}, {0, 0xbeef, "at"}, {0, -1, "at"}}));
}

TEST_F(VsLog, the_initial_trace_level_drops_level_0) {
  vs_log(0, 0, "progress");
  vs_log(0, 1, "choice");
  EXPECT_EQ(lines, (std::vector<Line>{{0, 1, "choice"}}));
}

TEST_F(VsLog, without_a_callback_nothing_happens) {
  vs_set_log_callback(nullptr);
  vs_log(0, 5, "nowhere");
  vs_log_text(0, 5, "nowhere");
  EXPECT_TRUE(lines.empty());
}

TEST_F(VsLog, a_line_is_cut_to_1000_characters) {
  std::string long_text(1500, 'x');
  vs_log(1, 1, "%s", long_text.c_str());
  ASSERT_EQ(lines.size(), 1u);
  // 996 characters and three dots make 999, which with the terminator fills 1000 bytes.
  EXPECT_EQ(lines[0].text, std::string(996, 'x') + "...");
}

std::vector<std::vector<int32_t>> reports;
TEST_F(VsLog, errors_reach_the_error_callback_when_set) {
  vs_report_error(1, 0x1001, 0);  // none set: nowhere
  // A lambda without captures converts to a plain function pointer, so reports has to live outside
  // the test.
  vs_set_error_callback([](int32_t id, int32_t code, int32_t value) {
    reports.push_back({id, code, value});
  });
  vs_report_error(3, 0x4011, 0);
  vs_report_error(4, 0x5000, 1);
  EXPECT_EQ(reports, (std::vector<std::vector<int32_t>>{{3, 0x4011, 0}, {4, 0x5000, 1}}));
}

}  // namespace

namespace {
TEST_F(VsLog, a_system_clock_step_is_logged_at_object_0_level_0) {
  vs_set_trace_level(0);
  timer_set_sysclock(-4000);
  EXPECT_EQ(lines, (std::vector<Line>{{0, 0, "timer_set_sysclock large delta -4000\n"}}));
}
}  // namespace
