// Summaries of the lines a far end or a lossy path can bring once a packet or a request.
#include "shared/misc/log_summary.h"

#include <cstdio>

#include "platform/clock.h"
#include "shared/misc/log_output.h"
#include "shared/misc/print_engine.h"

namespace {

// Every live site, newest first. Made on first use and never destroyed, so that sites made
// and destroyed by static initialisers and destructors in any order find it there.
struct site_list {
  platform_mutex lock;  // before each site's own lock and the log's
  log_summary* head = nullptr;
};
site_list& sites() {
  static auto* list = new site_list;
  return *list;
}

// `value` with a comma between each group of three digits: "12,345".
void grouped(uint64_t value, char* out, size_t size) {
  // The largest 64-bit value has 20 digits, so the digits and their terminator fit.
  char digits[24];
  const int count =
      std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  size_t at = 0;
  for (int i = 0; i < count && at + 1 < size; ++i) {
    // A comma goes in when the digits still to come are a multiple of three: for 12345, count is 5
    // and the comma falls before i = 2, giving "12,345". The stricter bound keeps room for the
    // digit after the comma and the terminator.
    if (i > 0 && (count - i) % 3 == 0 && at + 2 < size) out[at++] = ',';
    out[at++] = digits[i];
  }
  out[at] = '\0';
}

}  // namespace

void log_summary_format_note(uint64_t count, uint64_t span_ms, log_summary_note* note) {
  note->text[0] = '\0';
  if (count == 0) return;
  char number[32];
  grouped(count, number, sizeof number);
  // Whole seconds are cut, not rounded: 1,999 ms reads as "1 s", and a shorter span than a second
  // gets its own wording instead of "0 s".
  if (span_ms < 1000)
    std::snprintf(note->text, sizeof note->text, " ... %s more like this in under 1 s", number);
  else
    std::snprintf(note->text, sizeof note->text, " ... %s more like this in %llu s", number,
                  static_cast<unsigned long long>(span_ms / 1000));
}

log_summary::log_summary(const char* label, int32_t (*category)(), int32_t level,
                         uint32_t first_lines, uint32_t interval_ms)
    : log_summary(label, category, level, nullptr, first_lines, interval_ms) {}

log_summary::log_summary(const char* label, log_summary_writer writer, uint32_t first_lines,
                         uint32_t interval_ms)
    : log_summary(label, nullptr, 0, writer, first_lines, interval_ms) {}

// Both public constructors end here, one with a null writer and the other with a null category,
// which is how write_line tells them apart. The site joins the list last, once its fields are set,
// because a flush on another thread can reach it from then on.
log_summary::log_summary(const char* label, int32_t (*category)(), int32_t level,
                         log_summary_writer writer, uint32_t first_lines, uint32_t interval_ms)
    : label_(label),
      category_(category),
      level_(level),
      writer_(writer),
      first_lines_(first_lines),
      interval_ms_(interval_ms) {
  site_list& list = sites();
  platform_lock_guard guard(list.lock);
  next_ = list.head;
  list.head = this;
}

log_summary::~log_summary() {
  site_list& list = sites();
  platform_lock_guard guard(list.lock);
  // Walking the links rather than the sites lets the head and a later site be unlinked by the same
  // assignment.
  for (log_summary** link = &list.head; *link; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      return;
    }
  }
}

// With 5 first lines, a 10 s interval and one occurrence a second from 0 s, those at 0 to 4 s are
// written, those at 5 to 13 s are held, and the one at 14 s returns summarise with a count of 10
// over 10 s.
log_summary_turn log_summary::admit(log_summary_note* note) {
  const uint64_t now = platform_clock_ms();
  platform_lock_guard guard(lock_);
  ++occurrences_;
  // A site quiet for a whole interval, with nothing held back, starts a new burst: its first
  // few lines again.
  const bool quiet = !seen_ || now - last_seen_ms_ >= interval_ms_;
  seen_ = true;
  last_seen_ms_ = now;
  // While a count is held the burst is not renewed, so after a long silence the next occurrence
  // brings out that count before fresh lines are allowed.
  if (quiet && held_ == 0) written_in_burst_ = 0;
  if (written_in_burst_ < first_lines_) {
    ++written_in_burst_;
    last_written_ms_ = now;
    return log_summary_turn::write;
  }
  // Counted before the interval test, so a summary includes the occurrence that triggers it, whose
  // own text is not written.
  ++held_;
  if (now - last_written_ms_ < interval_ms_) return log_summary_turn::hold;
  log_summary_format_note(held_, now - last_written_ms_, note);
  held_ = 0;
  last_written_ms_ = now;
  return log_summary_turn::summarise;
}

// The count is taken and cleared in one step under the lock, so a concurrent admit cannot report
// it too; the line is written after the lock is released. The next summary's span then starts from
// this flush.
void log_summary::flush() {
  log_summary_note note;
  {
    const uint64_t now = platform_clock_ms();
    platform_lock_guard guard(lock_);
    if (held_ == 0) return;
    log_summary_format_note(held_, now - last_written_ms_, &note);
    held_ = 0;
    last_written_ms_ = now;
  }
  write_summary(note);
}

void log_summary::write_line(const char* format, va_list arguments) {
  if (writer_) {
    char line[log_summary_line_bytes];
    vprint_to_buffer(line, sizeof line, format, arguments);
    writer_(line);
    return;
  }
  // The site's own lines go nowhere before their category exists; nor does their count.
  if (const int32_t category = category_(); category >= 0)
    log_output_vprintf(category, level_, format, arguments);
}

void log_summary::write_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_line(format, arguments);
  va_end(arguments);
}

void log_summary::write_summary(const log_summary_note& note) {
  // The label is passed as an argument, so a percent sign in it is not read as a conversion.
  write_line("%s%s", label_, note.text);
}

uint64_t log_summary::occurrences() {
  platform_lock_guard guard(lock_);
  return occurrences_;
}

void log_summary::reset_for_tests() {
  platform_lock_guard guard(lock_);
  seen_ = false;
  written_in_burst_ = 0;
  held_ = 0;
  occurrences_ = 0;
  last_seen_ms_ = 0;
  last_written_ms_ = 0;
}

void log_summary_vprintf(log_summary& site, const char* format, va_list arguments) {
  log_summary_note note;
  // The arguments are formatted only for a write turn; a held occurrence costs a clock reading and
  // a few counter updates.
  switch (site.admit(&note)) {
    case log_summary_turn::write:
      site.write_line(format, arguments);
      return;
    case log_summary_turn::summarise:
      site.write_summary(note);
      return;
    case log_summary_turn::hold:
      return;
  }
}

void log_summary_printf(log_summary& site, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_summary_vprintf(site, format, arguments);
  va_end(arguments);
}

void log_summary_flush_all() {
  site_list& list = sites();
  // Held for the whole walk, writing included, so no site can be unlinked by its destructor while
  // it is being flushed.
  platform_lock_guard guard(list.lock);
  for (log_summary* site = list.head; site; site = site->next_) site->flush();
}

void log_summary_reset_all_for_tests() {
  site_list& list = sites();
  platform_lock_guard guard(list.lock);
  for (log_summary* site = list.head; site; site = site->next_) site->reset_for_tests();
}
