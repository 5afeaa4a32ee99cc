// Video engine log lines and error reports.
#include "media/base/vs_log.h"

#include <atomic>

namespace {

std::atomic<vs_log_fn> log_callback{nullptr};
std::atomic<vs_error_fn> error_callback{nullptr};
std::atomic<int32_t> trace_level{vs_trace_level_initial};

// The callback to call for a line of `level`, or null.
vs_log_fn callback_for(int32_t level) {
  if (static_cast<uint32_t>(level) < static_cast<uint32_t>(trace_level.load())) return nullptr;
  return log_callback.load();
}

}  // namespace

void vs_set_log_callback(vs_log_fn callback) {
  log_callback.store(callback);
}

int32_t vs_trace_level() { return trace_level.load(); }

void vs_set_trace_level(int32_t level) {
  trace_level.store(level);
}

void vs_set_error_callback(vs_error_fn callback) {
  error_callback.store(callback);
}

void vs_log_text(int32_t id, int32_t level, const char* text) {
  if (vs_log_fn callback = callback_for(level)) callback(id, level, text);
}

void vs_logv(int32_t id, int32_t level, const char* format, custom_args arguments) {
  vs_log_fn callback = callback_for(level);
  if (!callback) return;
  char text[vs_log_line_bytes];  // each call its own, so any thread may log
  custom_vsprintf(text, sizeof text, format, arguments);
  callback(id, level, text);
}

void vs_report_error(int32_t id, int32_t code, int32_t value) {
  if (vs_error_fn callback = error_callback.load()) callback(id, code, value);
}
