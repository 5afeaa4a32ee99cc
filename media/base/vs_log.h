// media/base/vs_log.h: the video engine's log lines and error reports to the application.
// A line reaches the application's log callback when one is set and its level, compared
// unsigned, is at least the trace level; error and event reports reach the error callback
// when one is set.
// Threads: any thread; callbacks run on the reporting thread. The application sets the
// callbacks at start-up (vs_set_trace_level, vs_set_log_callback, then the others).
#pragma once
#include <cstdint>

#include "media/base/custom_format.h"

using vs_log_fn = void (*)(int32_t id, int32_t level, const char* text);
using vs_error_fn = void (*)(int32_t id, int32_t code, int32_t value);

// Log lines are formatted into this many characters (terminator included).
constexpr int vs_log_line_bytes = 1000;
// The trace level until the application sets one.
constexpr int32_t vs_trace_level_initial = 1;

void vs_set_log_callback(vs_log_fn callback);
void vs_set_trace_level(int32_t level);
// The level vs_set_trace_level set last (vs_trace_level_initial before).
int32_t vs_trace_level();
void vs_set_error_callback(vs_error_fn callback);

void vs_log_text(int32_t id, int32_t level, const char* text);
void vs_logv(int32_t id, int32_t level, const char* format, custom_args arguments);
template <typename... Args>
void vs_log(int32_t id, int32_t level, custom_format_for<Args...> format,
            const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  vs_logv(id, level, format.text(), list);
}

// Calls the error and event callback with (id, code, value) when one is set.
void vs_report_error(int32_t id, int32_t code, int32_t value);
