// Summaries of a flood's lines on the manual clock: the first few written, then one summary
// line an interval with the count held back, a quiet interval starting a new burst, the flush
// of the last count, a site with a writer of its own, and the counts' own text.
#include "shared/misc/log_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/misc/log_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

int32_t summary_category() {
  static const int32_t index = log_output_register_category("SUMMARY");
  return index;
}

class LogSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    platform_clock_use_manual(1'000'000);
    LogCapture::instance();
    (void)summary_category();
    LogCapture::instance().clear();
  }
  void TearDown() override { platform_clock_use_real(); }

  std::vector<std::string> lines() {
    return LogCapture::instance().texts(log_level_trace, summary_category());
  }
};

// The lines a flood of `count` occurrences ("<text> <i>"), one every `gap_ms`, leaves.
std::vector<std::string> flood(log_summary& site, const char* text, int count, uint64_t gap_ms) {
  for (int i = 0; i < count; ++i) {
    log_summary_printf(site, "%s %d", text, i);
    platform_clock_advance_ms(gap_ms);
  }
  return LogCapture::instance().texts(log_level_trace, summary_category());
}

TEST_F(LogSummary, a_flood_leaves_its_first_lines_then_one_summary_an_interval) {
  log_summary site("bad datagram", summary_category, log_level_error);
  // 100 a second for 25 s: 2,500 occurrences.
  const std::vector<std::string> written = flood(site, "bad datagram", 2'500, 10);
  const std::vector<std::string> expected = {
      "bad datagram 0", "bad datagram 1", "bad datagram 2", "bad datagram 3", "bad datagram 4",
      // 10 s after the fifth line (at 40 ms): the 1,000 from the sixth on.
      "bad datagram ... 1,000 more like this in 10 s",
      "bad datagram ... 1,000 more like this in 10 s"};
  EXPECT_EQ(written, expected);
  EXPECT_EQ(site.occurrences(), 2'500u);
  site.flush();
  EXPECT_EQ(lines().back(), "bad datagram ... 495 more like this in 4 s");
  // Every occurrence is a line or in one count: 5 + 1,000 + 1,000 + 495.
  site.flush();  // nothing held: nothing written
  EXPECT_EQ(lines().size(), expected.size() + 1);
}

// A site whose lines reach the log through a writer of their own (a media engine's call-up):
// the same turns, the lines and the summaries handed over as finished text.
std::vector<std::string> written_by_writer;
void record_line(const char* text) {
  written_by_writer.emplace_back(text);
}

TEST_F(LogSummary, a_site_with_a_writer_hands_it_its_lines_and_summaries) {
  written_by_writer.clear();
  log_summary site("AUDIO: reset", record_line, 2, 1000);
  for (int i = 0; i < 10; ++i) {
    log_summary_printf(site, "AUDIO: reset %d", i);
    platform_clock_advance_ms(200);
  }
  site.flush();
  const std::vector<std::string> expected = {
      "AUDIO: reset 0", "AUDIO: reset 1",
      // 1000 ms after the second line (at 200 ms): the five from the third on.
      "AUDIO: reset ... 5 more like this in 1 s", "AUDIO: reset ... 3 more like this in under 1 s"};
  EXPECT_EQ(written_by_writer, expected);
  EXPECT_TRUE(lines().empty());  // nothing through a log category
}

TEST_F(LogSummary, sparse_lines_are_all_written_and_a_quiet_interval_starts_a_new_burst) {
  log_summary site("request", summary_category, log_level_info, 2, 1000);
  // One every 1.5 s: each comes after a quiet interval, so every one is written.
  EXPECT_EQ(flood(site, "request", 4, 1500).size(), 4u);
  LogCapture::instance().clear();
  // A burst of 6 in 60 ms: 2 written, 4 held; the next, a second after the last written,
  // brings the summary of 5; two more are held; when their count is out, a quiet second
  // starts a new burst.
  flood(site, "request", 6, 10);
  platform_clock_advance_ms(1000);
  log_summary_printf(site, "request late");
  log_summary_printf(site, "request next");
  log_summary_printf(site, "request held");
  site.flush();
  platform_clock_advance_ms(1000);
  log_summary_printf(site, "request again");
  const std::vector<std::string> expected = {
      "request 0", "request 1", "request ... 5 more like this in 1 s",
      "request ... 2 more like this in under 1 s", "request again"};
  EXPECT_EQ(lines(), expected);
}

TEST_F(LogSummary, the_flush_of_every_site_writes_each_held_count_once) {
  log_summary first("first kind", summary_category, log_level_warning, 1);
  log_summary second("second kind", summary_category, log_level_warning, 1);
  for (int i = 0; i < 3; ++i) log_summary_printf(first, "first kind %d", i);
  log_summary_printf(second, "second kind");
  platform_clock_advance_ms(300);
  log_summary_flush_all();
  log_summary_flush_all();
  const std::vector<std::string> expected = {"first kind 0", "second kind",
                                             "first kind ... 2 more like this in under 1 s"};
  EXPECT_EQ(lines(), expected);
}

TEST_F(LogSummary, a_site_without_its_category_yet_writes_nothing_but_counts) {
  log_summary site(
      "early", [] { return int32_t{-1}; }, log_level_error, 1);
  for (int i = 0; i < 4; ++i) log_summary_printf(site, "early");
  site.flush();
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(site.occurrences(), 4u);
}

TEST(LogSummaryNote, counts_are_grouped_by_thousands_and_spans_given_in_seconds) {
  struct Row {
    uint64_t count, span_ms;
    const char* text;
  };
  const Row rows[] = {
      {0, 5000, ""},
      {1, 999, " ... 1 more like this in under 1 s"},
      {999, 1000, " ... 999 more like this in 1 s"},
      {1000, 10'999, " ... 1,000 more like this in 10 s"},
      {12'345, 10'000, " ... 12,345 more like this in 10 s"},
      {1'234'567, 600'000, " ... 1,234,567 more like this in 600 s"},
      {UINT64_MAX, UINT64_MAX,
       " ... 18,446,744,073,709,551,615 more like this in "
       "18446744073709551 s"},
  };
  for (const Row& row : rows) {
    log_summary_note note;
    log_summary_format_note(row.count, row.span_ms, &note);
    EXPECT_STREQ(note.text, row.text) << row.count;
  }
}

}  // namespace
