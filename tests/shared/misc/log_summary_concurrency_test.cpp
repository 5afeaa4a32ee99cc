// One summary site shared by many threads: every occurrence is either a written line or in
// exactly one count, whatever the interleaving.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

int32_t flood_category() {
  static const int32_t index = log_output_register_category("FLOOD");
  return index;
}

// The count a line's note gives ("... 12,345 more like this"), 0 for none.
uint64_t held_count(const std::string& line) {
  const size_t at = line.find(" ... ");
  if (at == std::string::npos) return 0;
  uint64_t count = 0;
  for (size_t i = at + 5; i < line.size() && line[i] != ' '; ++i)
    if (line[i] != ',') count = count * 10 + static_cast<uint64_t>(line[i] - '0');
  return count;
}

TEST(LogSummaryThreads, every_occurrence_is_a_line_or_in_one_count) {
  runtime_start_for_tests();
  LogCapture::instance();
  (void)flood_category();
  LogCapture::instance().clear();
  // A short interval on the real clock, so that counts are written while the threads run.
  log_summary site("flood", flood_category, log_level_error, 3, 1);
  constexpr int kThreads = 8;
  constexpr int kEach = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&site] {
      for (int i = 0; i < kEach; ++i) log_summary_printf(site, "flood line");
    });
  for (std::thread& thread : threads) thread.join();
  site.flush();
  uint64_t accounted = 0;
  for (const std::string& line : LogCapture::instance().texts(log_level_trace, flood_category()))
    // An occurrence's line is one more; the flush's ("flood ... N more") is a count alone.
    accounted += held_count(line) + (line.rfind("flood line", 0) == 0 ? 1 : 0);
  EXPECT_EQ(accounted, uint64_t{kThreads} * kEach);
  EXPECT_EQ(site.occurrences(), uint64_t{kThreads} * kEach);
}

}  // namespace
