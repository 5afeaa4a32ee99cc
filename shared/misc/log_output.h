// shared/misc/log_output.h: logging by category for the signalling side and the
// application. A message that passes its category's level threshold and enabled
// flag is formatted once by the print engine, stamped with milliseconds since
// 1970 (UTC) and handed to every sink in the order the sinks were added. Raw
// sinks see the text as written; plain sinks see it without a leading markup
// section ("$tag$hello" reaches them as "hello").
//
// Calling order: log_output_init, then log_output_set_level_callback, category
// registrations and log_output_add_sink; messages at any time after init
// (before it they are dropped silently). There is no shutdown: categories and
// sinks only grow.
// Threads: any thread may log and register. The filter reads the category table
// without the lock; "&log_output_mutex" serialises formatting and the sink calls,
// so sinks run one message at a time, on the logging thread, with the mutex held.
// A sink must not wait for a thread that may itself be logging; a message a sink
// logs from inside its call is dropped. The mutex lets its holder lock it again.
// Lock order: log_output_mutex is the innermost lock of every module that logs.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "shared/misc/print_engine.h"

// A lower number is more severe. Stored and passed as a signed 32-bit value.
enum LogLevel : int32_t {
  log_level_error = 0,
  log_level_warning = 1,
  log_level_info = 2,
  log_level_trace = 3,
  log_level_debug = 4,
};

// The capacity the application asks for.
constexpr int32_t log_output_default_capacity = 20;
// A category name is stored cut to 31 characters.
constexpr size_t log_output_name_bytes = 32;
// Line buffers: raw texts hold at most 254 bytes, plain texts at most 255.
constexpr size_t log_output_line_bytes = 256;
// Bytes per hex-dump line, and the length of one line of text.
constexpr size_t log_output_hex_dump_columns = 8;
constexpr size_t log_output_hex_dump_line_length = 42;

// Answers whether a category is enabled (non-zero) when asked.
using log_output_enabled_callback = int (*)();

// A registered category. Only the level threshold, the enabled flag and the
// enabled callback change after registration; they are atomics because the
// message filter reads them without the lock.
struct LogCategory {
  char name[log_output_name_bytes];
  std::atomic<int32_t> level;
  std::atomic<log_output_enabled_callback> enabled_callback;
  std::atomic<int32_t> enabled;
};

// Gives a category's threshold by its name (at registration and requery).
using log_output_level_callback = int32_t (*)(void* user, const char* category_name);

// A sink: receives (user value, category index, level, milliseconds since 1970
// UTC, text). The text is valid only during the call; the result is ignored.
using log_output_sink_function = int (*)(void* user, int32_t category, int32_t level,
                                         int64_t timestamp_ms, const char* text);
struct LogSink;  // one added sink; defined in log_output.cpp

// --- Lifetime ---

// Creates the mutex and the empty sink list and a table of `capacity`
// categories (capacity 0 when it cannot be allocated), takes the time base.
// A second call changes nothing.
void log_output_init(int32_t capacity);
// Installs the callback that gives each newly registered category its
// threshold (null: Info).
void log_output_set_level_callback(log_output_level_callback callback, void* user);
// The index of the category of that name (case-insensitive), registered now if
// it is new; -1 when the table is full or the module is not initialised. Index
// -1 is never filtered, so callers may log with it.
int32_t log_output_register_category(const char* name);
// Appends a sink; `raw` non-zero asks for the text with its markup.
void log_output_add_sink(log_output_sink_function sink, void* user, int raw);

// --- Categories ---

int32_t log_output_find_category(const char* name);
// The record of a registered index, else null.
LogCategory* log_output_get_category(int32_t index);
// The threshold; Trace for an index that is not registered.
int32_t log_output_get_level(int32_t index);
// The enabled flag; 0 for an index that is not registered.
int32_t log_output_is_enabled(int32_t index);
// Sets the threshold of the category whose name has exactly that length and
// matches case-insensitively. 1 when the threshold changed, 0 when it already
// had that value or no category matched.
int log_output_set_level_by_name(const char* name, int32_t level);
int log_output_set_level_by_name_len(const char* name, size_t name_length, int32_t level);
// Asks the level callback for the category's threshold again.
void log_output_requery_level(const char* name);
// Installs a category's enabled callback (for an index below the capacity)
// and, when it is not null, sets the enabled flag from it at once.
void log_output_set_enable_callback(int32_t index, log_output_enabled_callback callback);
// Sets every enabled flag from its category's callback, where one is installed.
void log_output_refresh_enabled();

// "Error", "Warning", "Info", "Trace", "Debug", or "<unknown>".
const char* log_output_level_name(int32_t level);

// --- Messages ---

void log_output_vprintf(int32_t category, int32_t level, const char* format, va_list arguments);
void log_output_printf(int32_t category, int32_t level, const char* format, ...);
void log_output_verror(int32_t category, const char* format, va_list arguments);
void log_output_vwarning(int32_t category, const char* format, va_list arguments);
void log_output_vinfo(int32_t category, const char* format, va_list arguments);
void log_output_vtrace(int32_t category, const char* format, va_list arguments);

// Logs one message with arguments from any print-engine source.
void log_output_run(int32_t category, int32_t level, const char* format,
                    print_argument_source* arguments);

// The type-checked front end: the format's letters are checked against the
// argument types while compiling (see print_engine.h).
//   log_output_print_typed(timer_category, log_level_debug, "timer_create %p", timer);
template <typename... Args>
void log_output_print_typed(int32_t category, int32_t level,
                            print_format<std::type_identity_t<Args>...> format,
                            const Args&... arguments) {
  const print_typed_argument captured[] = {print_capture(arguments)...,
                                           print_typed_argument{0, print_argument_kind::none, {}}};
  print_typed_source source(captured, sizeof...(Args));
  log_output_run(category, level, format.text(), &source);
}

// Logs `count` bytes in lines of 8: offset, hex bytes, printable characters
// (a full stop for the others and for "$", which would open markup).
void log_output_hex_dump(int32_t category, int32_t level, const void* bytes, size_t count);

// Take and release "&log_output_mutex", e.g. to keep several messages together.
void log_output_lock();
void log_output_unlock();

// --- Time ---

// Takes the UTC time and the steady milliseconds again; stamps then follow the
// steady clock from that pairing.
void log_output_reset_time_base();
// UTC calendar fields of timestamp_ms / 1000 seconds and the milliseconds
// (timestamp_ms mod 1000); either output may be null.
void log_output_split_timestamp(int64_t timestamp_ms, struct tm* fields, uint32_t* milliseconds);
