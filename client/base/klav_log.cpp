// The client's log writer: one lock makes each line one step across the file, standard output
// and the diagnostics view, so that the slices posted to the dialog always hold whole lines.
#include "client/base/klav_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/base/settings_folder.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"

namespace {

constexpr const char* kVersionText = "Tallowbridge v1.0(1.2)";
constexpr int32_t kLineBytes = 512;
// The diagnostics view takes a line without its newline, cut here, and CR LF after it.
constexpr int32_t kDiagLineBytes = 509;

// A plain POSIX mutex so that the crash path can try it from a signal handler.
pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> log_fd{-1};
std::atomic<uint64_t> start_clock{0};
// Until the start clock is taken a line is stamped 0, as it was written at the start: the
// clock itself counts from the machine's boot.
std::atomic<bool> start_clock_taken{false};
std::atomic<int32_t> category{-1};
std::atomic<platform_window*> diagnostics{nullptr};
std::atomic<bool> console_open{false};
// Guarded by writer_lock.
int32_t lines_written = 0;  // lines in the file, toward its limit
char header[128];           // the file's header, until the file has taken it
int32_t header_length = 0;
uint64_t lines_lost = 0;    // lines the file could not take since its last line
int last_file_error = 0;
bool file_failure_said = false;
char diag_text[app_log_diag_bytes];
int32_t diag_length = 0;

class writer_guard {
 public:
  writer_guard() { pthread_mutex_lock(&writer_lock); }
  ~writer_guard() { pthread_mutex_unlock(&writer_lock); }
  writer_guard(const writer_guard&) = delete;
  writer_guard& operator=(const writer_guard&) = delete;
};

// Milliseconds since start-up (async-signal-safe).
uint64_t elapsed_ms() {
  if (!start_clock_taken.load()) return 0;
  uint64_t now = platform_clock_ms();
  uint64_t start = start_clock.load();
  return now >= start ? now - start : 0;
}

// The stamp "%u: " with the milliseconds since start-up; its length.
int32_t format_stamp(char* buffer, size_t size) {
  return print_to_buffer(buffer, size, "%u: ", static_cast<uint32_t>(elapsed_ms()));
}

// write(2) until done or failed; whether all of it went.
bool write_all(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Under writer_lock: the first failure of the file, once on standard error (the log itself
// cannot say it), and the reason the note of lost lines gives.
void note_file_failure(int error) {
  last_file_error = error;
  if (file_failure_said) return;
  file_failure_said = true;
  std::fprintf(stderr,
               "klav: the log file cannot be written (%s): its lines are lost until it can\n",
               std::strerror(error));
}

// Under writer_lock: `bytes` to the log file whole or not at all. A write cut short (a full
// file system) is taken back, so that the next line does not run into the piece.
bool write_file_whole(int fd, const char* bytes, size_t count) {
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  errno = 0;
  if (write_all(fd, bytes, count)) return true;
  const int error = errno != 0 ? errno : EIO;
  if (start >= 0 && ::ftruncate(fd, start) == 0) (void)::lseek(fd, start, SEEK_SET);
  note_file_failure(error);
  return false;
}

// Under writer_lock: when lines were lost, the line that says how many, first; whether the
// file takes lines now.
bool tell_lost_lines(int fd) {
  if (lines_lost == 0) return true;
  if (lines_written >= app_log_file_line_limit) return false;
  char note[kLineBytes];
  int32_t length = format_stamp(note, sizeof note);
  length +=
      std::snprintf(note + length, sizeof note - static_cast<size_t>(length),
                    "KLAV: %llu lines could not be written to the log file (%s)\n",
                    static_cast<unsigned long long>(lines_lost), std::strerror(last_file_error));
  length = std::min(length, kLineBytes - 1);
  note[length - 1] = '\n';
  if (!write_file_whole(fd, note, static_cast<size_t>(length))) return false;
  ++lines_written;
  lines_lost = 0;
  return true;
}

// Under writer_lock: the header, when the file has not taken it yet (a full file system at
// the open); whether the file has it now.
bool write_header(int fd) {
  if (header_length == 0) return true;
  if (!write_file_whole(fd, header, static_cast<size_t>(header_length))) return false;
  header_length = 0;
  return true;
}

// Under writer_lock: one line to the log file while it is below its line limit. Only a line
// written counts toward the limit; one that could not be written is counted lost. The header
// comes first, then the count of the lines lost.
void write_file_line(int fd, const char* line, int32_t length) {
  if (lines_written >= app_log_file_line_limit) return;
  if (!write_header(fd) || !tell_lost_lines(fd)) {
    ++lines_lost;
    return;
  }
  if (lines_written >= app_log_file_line_limit) return;
  if (write_file_whole(fd, line, static_cast<size_t>(length)))
    ++lines_written;
  else
    ++lines_lost;
}

// Under writer_lock: the line (newline included) to standard output, the file and the view.
void emit_line(const char* line, int32_t length) {
  std::fwrite(line, 1, static_cast<size_t>(length), stdout);
  std::fflush(stdout);
  int fd = log_fd.load();
  if (fd >= 0) write_file_line(fd, line, length);
  int32_t text_length = length - 1;  // without the newline
  if (text_length > kDiagLineBytes) text_length = kDiagLineBytes;
  int32_t view_length = text_length + 2;
  if (diag_length + view_length >= app_log_diag_bytes) return;
  int32_t offset = diag_length;
  std::memcpy(diag_text + offset, line, static_cast<size_t>(text_length));
  diag_text[offset + text_length] = '\r';
  diag_text[offset + text_length + 1] = '\n';
  diag_length += view_length;
  if (platform_window* dialog = diagnostics.load())
    platform_window_post(dialog, app_log_append_message, static_cast<uintptr_t>(offset),
                         view_length);
}

// Decimal digits of `value` into `out` (async-signal-safe); their count.
int unsigned_digits(uint64_t value, char* out) {
  char reversed[24];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}

void log_at(int32_t level, const char* format, va_list arguments) {
  int32_t index = category.load();
  if (index < 0) return;
  log_output_vprintf(index, level, format, arguments);
}

}  // namespace

// --- Lifetime ---

bool app_log_open(const char* path) {
  // By the settings folder's rules: a FIFO there would otherwise hang the start-up here.
  int fd = settings_folder_open(path, settings_folder_access::write);
  if (fd < 0) return false;
  time_t seconds = static_cast<time_t>(platform_clock_utc_ms() / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  writer_guard guard;
  // Zero-filled, as a time and a date are read ("09:05:03"); the print engine's "%.2d" fills
  // with blanks.
  header_length = std::snprintf(header, sizeof header,
                                "%s\nApplication log (%02d:%02d:%02d %02d/%02d/%04d)\n",
                                kVersionText, utc.tm_hour, utc.tm_min, utc.tm_sec, utc.tm_mday,
                                utc.tm_mon + 1, utc.tm_year + 1900);
  header_length = std::clamp<int32_t>(header_length, 0, sizeof header - 1);
  int old = log_fd.exchange(fd);
  if (old >= 0) ::close(old);
  lines_written = 0;
  lines_lost = 0;
  file_failure_said = false;
  // A file that cannot take it now (a full file system) gets it before its next line.
  (void)write_header(fd);
  return true;
}

bool app_log_file_open() {
  return log_fd.load() >= 0;
}

void app_log_set_start_clock(uint64_t clock_ms) {
  start_clock.store(clock_ms);
  start_clock_taken.store(true);
}

int32_t app_log_init_category() {
  int32_t index = log_output_register_category("KLAV");
  category.store(index);
  return index;
}

int32_t app_log_category() {
  return category.load();
}

void app_log_set_diagnostics_window(platform_window* dialog) {
  diagnostics.store(dialog);
}

void app_log_set_console(bool open) {
  console_open.store(open);
}

bool app_log_console() {
  return console_open.load();
}

void app_log_close() {
  // The counts of lines held back by their summaries, while the file is still there.
  log_summary_flush_all();
  writer_guard guard;
  int fd = log_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// --- Writing ---

void app_log_vwrite(const char* format, va_list arguments) {
  char line[kLineBytes];
  int32_t length = format_stamp(line, sizeof line);
  // The whole line, stamp included, is cut at 510 bytes; the newline follows.
  length += vprint_to_buffer(line + length, static_cast<size_t>(app_log_line_text_bytes - length + 1),
                             format, arguments);
  if (length > app_log_line_text_bytes) length = app_log_line_text_bytes;
  line[length++] = '\n';
  line[length] = '\0';
  writer_guard guard;
  emit_line(line, length);
}

void app_log_write(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  app_log_vwrite(format, arguments);
  va_end(arguments);
}

void app_log_write_lines(const char* text) {
  while (text && *text) {
    const char* end = std::strchr(text, '\n');
    const size_t length = end ? size_t(end - text) : std::strlen(text);
    if (length > 0) {
      char line[app_log_line_text_bytes + 1];
      const size_t kept = std::min(length, sizeof line - 1);
      std::memcpy(line, text, kept);
      line[kept] = '\0';
      app_log_write("%s", line);
    }
    text += length + (end ? 1 : 0);
  }
}

#define TB_APP_LOG_WRAPPER(name, level)       \
  void name(const char* format, ...) {        \
    va_list arguments;                        \
    va_start(arguments, format);              \
    log_at(level, format, arguments);         \
    va_end(arguments);                        \
  }
TB_APP_LOG_WRAPPER(app_log_error, log_level_error)
TB_APP_LOG_WRAPPER(app_log_warning, log_level_warning)
TB_APP_LOG_WRAPPER(app_log_info, log_level_info)
TB_APP_LOG_WRAPPER(app_log_trace, log_level_trace)
#undef TB_APP_LOG_WRAPPER

int app_log_sink(void*, int32_t index, int32_t, int64_t, const char* text) {
  const LogCategory* record = log_output_get_category(index);
  app_log_write("%s: %s", record ? record->name : "<unknown>", text);
  return 0;
}

void app_log_flush_text(TextBuffer* buffer) {
  if (buffer->length <= 0 || !buffer->data) return;
  {
    writer_guard guard;
    std::fwrite(buffer->data, 1, static_cast<size_t>(buffer->length), stdout);
    std::fflush(stdout);
    int fd = log_fd.load();
    if (fd >= 0) {
      const size_t length = static_cast<size_t>(buffer->length);
      if (!write_header(fd) || !tell_lost_lines(fd) ||
          !write_file_whole(fd, buffer->data, length))
        lines_lost += std::max<size_t>(1, std::count(buffer->data, buffer->data + length, '\n'));
    }
  }
  buffer->length = 0;
  buffer->data[0] = '\0';
}

void app_log_line_writer(TextBuffer* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  text_buffer_vprintf(buffer, format, arguments);
  va_end(arguments);
  bool full = buffer->length >= buffer->size - 1;
  bool line_end = buffer->length > 0 && buffer->data[buffer->length - 1] == '\n';
  if (full || line_end) app_log_flush_text(buffer);
}

// --- The crash path ---

void app_log_crash_line(const char* text) {
  char stamp[32];
  int length = unsigned_digits(elapsed_ms(), stamp);
  stamp[length++] = ':';
  stamp[length++] = ' ';
  // A thread that crashed while writing still holds the lock: write without it then.
  bool locked = pthread_mutex_trylock(&writer_lock) == 0;
  size_t text_length = std::strlen(text);
  int fd = log_fd.load();
  for (int target : {fd, STDERR_FILENO}) {
    if (target < 0) continue;
    (void)write_all(target, stamp, static_cast<size_t>(length));
    (void)write_all(target, text, text_length);
    (void)write_all(target, "\n", 1);
  }
  if (locked) pthread_mutex_unlock(&writer_lock);
}

int app_log_file_descriptor() {
  return log_fd.load();
}

// --- The diagnostics view ---

const char* app_log_diag_text(int32_t* length) {
  writer_guard guard;
  *length = diag_length;
  return diag_text;
}

// --- Tests ---

int32_t app_log_file_lines() {
  writer_guard guard;
  return lines_written;
}

void app_log_hold_for_tests(bool hold) {
  if (hold)
    pthread_mutex_lock(&writer_lock);
  else
    pthread_mutex_unlock(&writer_lock);
}

void app_log_reset_for_tests() {
  app_log_close();
  writer_guard guard;
  lines_written = 0;
  lines_lost = 0;
  header_length = 0;
  file_failure_said = false;
  diag_length = 0;
  diagnostics.store(nullptr);
  category.store(-1);
  start_clock.store(0);
  start_clock_taken.store(false);
  console_open.store(false);
}
