// client/base/klav_log.h: the client's log writer. Every line is "%u: " (milliseconds since
// start-up) and the text, cut at 510 bytes, with a newline; it goes to standard output, to the
// log file "klav_log.txt" (its first 10,000 lines) and, as CR LF text, to the diagnostics
// view's buffer (while the buffer stays below 32000 bytes), whose dialog is posted
// CM_LOG_APPEND with the slice. The log category "KLAV" reaches it through the log output's
// sink ("%s: %s" with the category's name), and the four fixed-level wrappers log on it.
//
// The file takes whole lines or none: a line cut short (a full file system) is taken back and
// counted lost, not toward the 10,000; the first line the file takes again is "KLAV: N lines
// could not be written to the log file (reason)"; the first failure is said once on standard
// error. Closing the log first writes the counts its summaries still hold
// (shared/misc/log_summary.h).
//
// Threads: any thread writes; each line is written and appended as one step under one lock,
// so lines never interleave and the posted slices stay valid. The crash path writes without
// waiting for that lock (app_log_crash_line).
// Ownership: the log file is the writer's from app_log_open to app_log_close.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct platform_window;
struct TextBuffer;

constexpr int32_t app_log_line_text_bytes = 510;  // a line's text is cut here
constexpr int32_t app_log_file_line_limit = 10000;
constexpr int32_t app_log_diag_bytes = 32000;
constexpr uint32_t app_log_append_message = 1377;  // CM_LOG_APPEND (offset, length)

// --- Lifetime ---

// Opens `path` for writing (truncated) and writes the header: "Tallowbridge v1.0(1.2)", a
// newline, "Application log (HH:MM:SS DD/MM/YYYY)" in UTC, each field zero-filled, a newline.
// A file that cannot take the header at once (a full file system) gets it before its next
// line. The file is opened by the settings folder's rules (no FIFO, no foreign link; the
// refusal is logged). False when it cannot be opened (lines then go to standard output and
// the diagnostics view only).
bool app_log_open(const char* path);
// Whether a log file is open.
bool app_log_file_open();
// Lines are stamped relative to this platform-clock value (milliseconds); lines written
// before it is set are stamped 0.
void app_log_set_start_clock(uint64_t clock_ms);
// The log category "KLAV" (registered by app_log_init_category) and the log output's sink.
int32_t app_log_init_category();
int32_t app_log_category();
// Where CM_LOG_APPEND goes; null: nowhere.
void app_log_set_diagnostics_window(platform_window* dialog);
// Standard output only when a console is open (the writer always writes there otherwise too;
// this keeps the choice in one place for the start-up's console rules).
void app_log_set_console(bool open);
bool app_log_console();
void app_log_close();

// --- Writing ---

// One line through the product's print engine ("%w@%a", "%I" and the C conversions).
void app_log_write(const char* format, ...);
void app_log_vwrite(const char* format, va_list arguments);
// Each line of `text` (up to a newline or the text's end) as one log line, cut at 510 bytes
// on its own; empty lines are left out. For pages of many lines (the tunnel's status page).
void app_log_write_lines(const char* text);
// The application's wrappers on "KLAV" at Error, Warning, Info and Trace.
void app_log_error(const char* format, ...);
void app_log_warning(const char* format, ...);
void app_log_info(const char* format, ...);
void app_log_trace(const char* format, ...);
// The sink the start-up adds to the log output.
int app_log_sink(void* user, int32_t category, int32_t level, int64_t time_ms, const char* text);

// Status dumps: collects text in `buffer` and writes it to the log file and standard output
// as it stands whenever it ends with a newline or is full, then empties it. Matches the log
// output's print call-up shape for status pages.
void app_log_line_writer(TextBuffer* buffer, const char* format, ...);
void app_log_flush_text(TextBuffer* buffer);

// --- The crash path (async-signal-safe) ---

// Writes `text` and a newline to the log file and standard error with write(2), taking the
// writer's lock only when it is free at once.
void app_log_crash_line(const char* text);
// The log file's descriptor, -1 when none (for the crash log writer).
int app_log_file_descriptor();

// --- The diagnostics view ---

// The view's text so far and its length (bytes below app_log_diag_bytes).
const char* app_log_diag_text(int32_t* length);

// --- Tests ---

int32_t app_log_file_lines();
// Takes or releases the writer's lock as a writing thread would hold it.
void app_log_hold_for_tests(bool hold);
void app_log_reset_for_tests();
