// shared/misc/log_summary.h: keeps a line that a far end or a lossy path can bring once a
// packet or once a request from filling the log, so that the call's own lines and its end
// still reach the file. Each such line has one summary, its site: the site's first few lines
// are written; after them, at most one line an interval, in their place: the site's fixed
// text and the count of its lines held back since its last line ("Bad rtp version field.
// ... 12,345 more like this in 10 s"). A site quiet for a whole interval, with nothing held
// back, gets its first few again. The counts still held back when the log closes are
// written by log_summary_flush_all. Every occurrence is thus a line of its own or in one
// count.
//
//   log_summary bad_versions{"Bad rtp version field.", app_log_category, log_level_error};
//   log_summary_printf(bad_versions, "Bad rtp version field. %u", value);
//
// Time is the platform clock's (a test's manual clock moves it).
// Threads: any thread; a site's counts are one step under a lock of its own, which is never
// held while a line is written. A site is usually a static object; one destroyed leaves the
// list that the flush walks.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"

constexpr uint32_t log_summary_first_lines = 5;
constexpr uint32_t log_summary_interval_ms = 10'000;
constexpr size_t log_summary_note_bytes = 96;

// What a summary line carries after the site's text: " ... 12,345 more like this in 10 s".
struct log_summary_note {
  char text[log_summary_note_bytes];
};

enum class log_summary_turn : uint8_t { write, hold, summarise };

// Where a site's lines go when they are not a log category's: the finished text (its own
// lines and the summary lines), cut at log_summary_line_bytes. For lines that reach the log
// through a call-up of their own (a media engine's).
using log_summary_writer = void (*)(const char* text);
constexpr size_t log_summary_line_bytes = 512;

class log_summary {
 public:
  // `label`: the line's fixed text, which the flush writes before the count. The flush
  // writes in the category `category()` gives at that time (a category may be registered
  // after the site exists), at `level`.
  log_summary(const char* label, int32_t (*category)(), int32_t level,
              uint32_t first_lines = log_summary_first_lines,
              uint32_t interval_ms = log_summary_interval_ms);
  // The same, with the lines handed to `writer` instead.
  log_summary(const char* label, log_summary_writer writer,
              uint32_t first_lines = log_summary_first_lines,
              uint32_t interval_ms = log_summary_interval_ms);
  ~log_summary();
  log_summary(const log_summary&) = delete;
  log_summary& operator=(const log_summary&) = delete;

  // One occurrence: whether its line is written, held back, or counted in the summary line
  // due now, whose note is then `note` (log_summary_printf does what it says).
  [[nodiscard]] log_summary_turn admit(log_summary_note* note);
  // Writes the count held back, when there is one, as "<label> ... N more like this in S s".
  void flush();
  // Every occurrence so far, written or not (for tests and figures).
  [[nodiscard]] uint64_t occurrences();
  void reset_for_tests();

 private:
  log_summary(const char* label, int32_t (*category)(), int32_t level, log_summary_writer writer,
              uint32_t first_lines, uint32_t interval_ms);
  void write_summary(const log_summary_note& note);
  friend void log_summary_vprintf(log_summary& site, const char* format, va_list arguments);
  friend void log_summary_flush_all();
  friend void log_summary_reset_all_for_tests();

  // One line to where the site's lines go.
  void write_line(const char* format, va_list arguments);
  void write_line(const char* format, ...);

  const char* const label_;
  int32_t (*const category_)();
  const int32_t level_;
  const log_summary_writer writer_;
  const uint32_t first_lines_;
  const uint32_t interval_ms_;
  log_summary* next_ = nullptr;  // the live sites, newest first (the list's lock guards it)
  platform_mutex lock_;
  // Guarded by lock_.
  bool seen_ = false;
  uint32_t written_in_burst_ = 0;
  uint64_t held_ = 0;
  uint64_t occurrences_ = 0;
  uint64_t last_seen_ms_ = 0;
  uint64_t last_written_ms_ = 0;
};

// One occurrence at `site`, in the site's category and at its level: its line (the print
// engine's conversions), nothing, or the site's summary line, as the site says.
void log_summary_printf(log_summary& site, const char* format, ...);
void log_summary_vprintf(log_summary& site, const char* format, va_list arguments);

// Flushes every site (the log's close calls it, so that a flood's last counts reach the file).
void log_summary_flush_all();
void log_summary_reset_all_for_tests();
// The note for `count` lines over `span_ms` ("" for none).
void log_summary_format_note(uint64_t count, uint64_t span_ms, log_summary_note* note);
