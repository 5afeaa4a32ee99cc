// Eight threads logging at once: every line in the file and in the diagnostics view is whole,
// and each slice posted to the dialog is exactly one line.
#include "client/base/klav_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "tests/client/log_view_recorder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kLinesEach = 10'000;

// A line a writer makes: its thread, its number and a tail long enough to interleave visibly.
std::string expected_text(int thread, int number) {
  return "t" + std::to_string(thread) + " n" + std::to_string(number) + " " +
         std::string(40, static_cast<char>('a' + thread));
}

TEST(AppLogThreads, lines_from_eight_threads_stay_whole) {
  fs::path path = fs::temp_directory_path() / ("klav_log_mt_" + std::to_string(::getpid()));
  app_log_reset_for_tests();
  LogViewRecorder view_recorder;

  std::fflush(stdout);
  int saved_stdout = ::dup(STDOUT_FILENO);
  FILE* null_sink = std::fopen("/dev/null", "w");
  ::dup2(::fileno(null_sink), STDOUT_FILENO);
  ASSERT_TRUE(app_log_open(path.c_str()));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int n = 0; n < kLinesEach; ++n) app_log_write("%s", expected_text(t, n).c_str());
    });
  for (std::thread& writer : writers) writer.join();
  app_log_close();
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  std::fclose(null_sink);

  // The file holds its first 10,000 lines, each one some thread's whole line.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  int counted = 0;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    ++counted;
    size_t stamp_end = line.find(": ");
    ASSERT_NE(stamp_end, std::string::npos) << line;
    std::string text = line.substr(stamp_end + 2);
    int thread = -1, number = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "t%d n%d", &thread, &number), 2) << line;
    ASSERT_EQ(text, expected_text(thread, number));
    EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
  }
  EXPECT_EQ(counted, app_log_file_line_limit);

  // Every slice posted to the dialog is one whole line of the view.
  const auto& slices = view_recorder.slices();
  int32_t length = 0;
  std::string view(app_log_diag_text(&length), static_cast<size_t>(length));
  ASSERT_FALSE(slices.empty());
  uintptr_t offset = 0;
  for (const auto& [slice_offset, slice_length] : slices) {
    ASSERT_EQ(slice_offset, offset);
    std::string slice = view.substr(slice_offset, static_cast<size_t>(slice_length));
    ASSERT_EQ(slice.find("\r\n"), slice.size() - 2) << slice;
    std::string text = slice.substr(slice.find(": ") + 2, slice.size() - slice.find(": ") - 4);
    int thread = -1, number = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "t%d n%d", &thread, &number), 2) << slice;
    ASSERT_EQ(text, expected_text(thread, number));
    offset += static_cast<uintptr_t>(slice_length);
  }
  EXPECT_EQ(offset, static_cast<uintptr_t>(length));

  app_log_reset_for_tests();
  fs::remove(path);
}

}  // namespace
