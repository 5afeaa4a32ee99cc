// The client's log writer: the header (zero-filled, and written once the file can take it),
// the stamp (0 before the start clock), the line's cut, the file's line limit, the
// diagnostics view's limit and its CR LF slices posted to the dialog, the category sink and
// the status-page writer.
#include "client/base/klav_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/window.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "tests/client/app_log_sink_once.h"
#include "tests/client/log_view_recorder.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/quiet_stdout.h"
#include "tests/support/stderr_capture.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// While it lives, files stop growing at `bytes` (a write across it is cut short, then
// refused: how a full file system behaves, within this process alone).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_signal_;
};

constexpr size_t kHeaderBytes = 61;  // the two header lines

class AppLog : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_clock_use_manual(5000, 1'700'000'000'000);  // 2023-11-14 22:13:20 UTC
    app_log_reset_for_tests();
    app_log_set_start_clock(5000);
    path_ = fs::temp_directory_path() / ("klav_log_" + std::to_string(::getpid()) + ".txt");
  }
  void TearDown() override {
    app_log_reset_for_tests();
    (void)app_log_init_category();  // the other suites of the program log through it
    fs::remove(path_);
    platform_clock_use_real();
  }
  QuietStdout quiet_;
  fs::path path_;
};

TEST_F(AppLog, the_header_names_the_version_and_the_utc_start) {
  ASSERT_TRUE(app_log_open(path_.c_str()));
  app_log_close();
  EXPECT_EQ(oracle_read_text(path_), "Tallowbridge v1.0(1.2)\nApplication log (22:13:20 14/11/2023)\n");
}

// Every field of the header's time and date is zero-filled: "05:04:03 07/03/2024", never
// " 5: 4: 3".
TEST_F(AppLog, the_headers_time_and_date_are_zero_filled) {
  platform_clock_use_manual(5000, 1'709'787'843'000);  // 2024-03-07 05:04:03 UTC
  ASSERT_TRUE(app_log_open(path_.c_str()));
  app_log_close();
  EXPECT_EQ(oracle_read_text(path_), "Tallowbridge v1.0(1.2)\nApplication log (05:04:03 07/03/2024)\n");
}

// A file that cannot take the header at its open (a full file system) gets it before its
// first line once it can, then the count of the lines lost meanwhile.
TEST_F(AppLog, a_header_the_file_cannot_take_at_the_open_comes_first_once_it_can) {
  StderrCapture error;
  {
    FileSizeLimit limit(0);
    ASSERT_TRUE(app_log_open(path_.c_str()));
    app_log_write("lost");
    EXPECT_EQ(oracle_read_text(path_), "");
  }
  app_log_write("after");
  app_log_close();
  (void)error.text();
  const std::vector<std::string> expected = {
      "Tallowbridge v1.0(1.2)", "Application log (22:13:20 14/11/2023)",
      "0: KLAV: 1 lines could not be written to the log file (File too large)", "0: after"};
  EXPECT_EQ(lines_of(oracle_read_text(path_)), expected);
}

// A line written before the start clock is taken (a refusal while the log's own path is
// made) carries the log's stamp, 0, not the clock's time since the machine started.
TEST_F(AppLog, a_line_before_the_start_clock_is_stamped_0) {
  app_log_reset_for_tests();
  platform_clock_advance_ms(984'217);
  ASSERT_TRUE(app_log_open(path_.c_str()));
  app_log_write("early");
  app_log_crash_line("early crash");
  app_log_set_start_clock(platform_clock_ms());
  platform_clock_advance_ms(7);
  app_log_write("later");
  app_log_close();
  const std::vector<std::string> lines = lines_of(oracle_read_text(path_));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "0: early");
  EXPECT_EQ(lines[3], "0: early crash");
  EXPECT_EQ(lines[4], "7: later");
}

TEST_F(AppLog, a_line_is_stamped_with_the_milliseconds_since_start_and_cut_at_510_bytes) {
  ASSERT_TRUE(app_log_open(path_.c_str()));
  platform_clock_advance_ms(1234);
  app_log_write("short %d", 7);
  app_log_write("%s", std::string(600, 'x').c_str());
  app_log_close();
  std::vector<std::string> lines = lines_of(oracle_read_text(path_));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "1234: short 7");
  EXPECT_EQ(lines[3].size(), 510u);
  EXPECT_EQ(lines[3], "1234: " + std::string(504, 'x'));
  EXPECT_EQ(oracle_read_text(path_).back(), '\n');
}

TEST_F(AppLog, the_file_stops_at_10000_lines_and_the_view_below_32000_bytes) {
  ASSERT_TRUE(app_log_open(path_.c_str()));
  for (int i = 0; i < 10'050; ++i) app_log_write("line %d", i);
  app_log_close();
  std::vector<std::string> lines = lines_of(oracle_read_text(path_));
  ASSERT_EQ(lines.size(), 2u + 10'000u);
  EXPECT_EQ(lines.back(), "0: line 9999");
  int32_t length = 0;
  std::string view(app_log_diag_text(&length));
  view.resize(static_cast<size_t>(length));
  EXPECT_LT(length, app_log_diag_bytes);
  EXPECT_GT(length, app_log_diag_bytes - 20);  // it filled up, then stopped
  EXPECT_EQ(view.substr(0, 10), "0: line 0\r");
  EXPECT_EQ(view.substr(view.size() - 2), "\r\n");
}

TEST_F(AppLog, the_view_cuts_a_line_at_509_bytes_before_its_cr_lf) {
  app_log_write("%s", std::string(600, 'y').c_str());
  int32_t length = 0;
  std::string view(app_log_diag_text(&length), static_cast<size_t>(length));
  EXPECT_EQ(view, "0: " + std::string(506, 'y') + "\r\n");
}

TEST_F(AppLog, without_a_file_lines_still_reach_the_view) {
  EXPECT_FALSE(app_log_open("/nonexistent-folder/klav_log.txt"));
  EXPECT_FALSE(app_log_file_open());
  app_log_write("kept");
  int32_t length = 0;
  std::string view(app_log_diag_text(&length), static_cast<size_t>(length));
  // The reason comes first: before the log category exists it goes to the writer itself.
  EXPECT_EQ(view, "0: KLAV: /nonexistent-folder/klav_log.txt not used: No such file or directory\r\n"
                  "0: kept\r\n");
}

TEST_F(AppLog, each_posted_slice_is_one_line_of_the_view) {
  LogViewRecorder view_recorder;
  for (int i = 0; i < 5; ++i) app_log_write("entry %d%s", i, i == 3 ? " with more words" : "");
  const auto& slices = view_recorder.slices();
  int32_t length = 0;
  std::string view(app_log_diag_text(&length), static_cast<size_t>(length));
  ASSERT_EQ(slices.size(), 5u);
  uintptr_t expected_offset = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    EXPECT_EQ(slices[i].first, expected_offset);
    std::string slice = view.substr(slices[i].first, static_cast<size_t>(slices[i].second));
    EXPECT_EQ(slice, "0: entry " + std::to_string(i) + (i == 3 ? " with more words" : "") + "\r\n");
    expected_offset += static_cast<uintptr_t>(slices[i].second);
  }
}

TEST_F(AppLog, the_category_sink_writes_the_category_name_and_the_wrappers_use_klav) {
  list_module_init();
  debug_pthread_init();
  log_output_init(20);
  ASSERT_GE(app_log_init_category(), 0);
  app_log_sink_add_once();
  ASSERT_TRUE(app_log_open(path_.c_str()));
  app_log_error("bad %s", "thing");
  app_log_info("fine");
  app_log_trace("below the threshold");  // KLAV starts at the registration's level
  app_log_sink(nullptr, 999, 2, 0, "stray");
  app_log_close();
  std::vector<std::string> lines = lines_of(oracle_read_text(path_));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "0: KLAV: bad thing");
  EXPECT_EQ(lines[3], "0: KLAV: fine");
  EXPECT_EQ(lines.back(), "0: <unknown>: stray");
}

TEST_F(AppLog, the_status_writer_flushes_at_each_line_end_and_when_full) {
  ASSERT_TRUE(app_log_open(path_.c_str()));
  char storage[16];
  TextBuffer buffer = text_buffer_over(storage, sizeof storage);
  app_log_line_writer(&buffer, "mutex %s", "a");
  EXPECT_EQ(buffer.length, 7);  // kept until the line ends
  app_log_line_writer(&buffer, " held\n");
  EXPECT_EQ(buffer.length, 0);
  app_log_line_writer(&buffer, "%s", "0123456789abcdefghij");  // fills the buffer
  EXPECT_EQ(buffer.length, 0);
  app_log_close();
  std::string text = oracle_read_text(path_);
  EXPECT_NE(text.find("mutex a held\n0123456789abcde"), std::string::npos) << text;
}

TEST_F(AppLog, the_crash_line_is_stamped_and_written_to_the_file) {
  ASSERT_TRUE(app_log_open(path_.c_str()));
  platform_clock_advance_ms(42);
  app_log_crash_line("KLAV: CRASH! - attempting to write log");
  app_log_close();
  std::vector<std::string> lines = lines_of(oracle_read_text(path_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "42: KLAV: CRASH! - attempting to write log");
}

// Lines of 100 bytes against a file that stops 50 bytes into the third: that line and the
// ones after it are taken back whole, not counted, and told of by the first line written
// again; standard error hears of the failure once.
TEST_F(AppLog, a_line_the_file_cannot_take_is_left_out_whole_and_counted_when_it_can_again) {
  ASSERT_TRUE(app_log_open(path_.c_str()));
  StderrCapture error;
  {
    FileSizeLimit limit(kHeaderBytes + 250);
    for (char c = 'a'; c < 'a' + 10; ++c) app_log_write("%s", std::string(96, c).c_str());
  }
  EXPECT_EQ(app_log_file_lines(), 2);
  app_log_write("after");
  app_log_close();
  const std::string said = error.text();
  const std::vector<std::string> expected = {
      "Tallowbridge v1.0(1.2)",
      "Application log (22:13:20 14/11/2023)",
      "0: " + std::string(96, 'a'),
      "0: " + std::string(96, 'b'),
      "0: KLAV: 8 lines could not be written to the log file (File too large)",
      "0: after"};
  EXPECT_EQ(lines_of(oracle_read_text(path_)), expected);
  EXPECT_EQ(said,
            "klav: the log file cannot be written (File too large): its lines are lost "
            "until it can\n");
}

TEST_F(AppLog, lines_the_file_could_not_take_leave_its_10000_for_the_lines_after_them) {
  ASSERT_TRUE(app_log_open(path_.c_str()));
  StderrCapture error;
  {
    FileSizeLimit limit(kHeaderBytes);
    for (int i = 0; i < 100; ++i) app_log_write("lost %d", i);
  }
  for (int i = 0; i < 10'050; ++i) app_log_write("line %d", i);
  app_log_close();
  (void)error.text();
  const std::vector<std::string> lines = lines_of(oracle_read_text(path_));
  ASSERT_EQ(lines.size(), 2u + 10'000u);
  EXPECT_EQ(lines[2], "0: KLAV: 100 lines could not be written to the log file (File too large)");
  EXPECT_EQ(lines[3], "0: line 0");
  EXPECT_EQ(lines.back(), "0: line 9998");
}

}  // namespace
