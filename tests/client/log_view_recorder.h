// tests/client/log_view_recorder.h: a stand-in for the diagnostics dialog that records the
// slices the log writer posts to it (CM_LOG_APPEND: offset, length), on a headless window of
// the test's thread.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "client/base/klav_log.h"
#include "platform/window.h"
#include "tests/support/message_pump.h"

class LogViewRecorder {
 public:
  LogViewRecorder() {
    if (platform_window_backend() != platform_backend::headless)
      EXPECT_TRUE(platform_window_use_backend(platform_backend::headless));
    recording_ = &slices_;
    static const platform_window_class kDialog = {"DiagnosticsStandIn", record, 0};
    dialog_ = platform_window_create_with(&kDialog, platform_window_kind::top_level, nullptr,
                                          {0, 0, 100, 100}, "diag", nullptr);
    EXPECT_NE(dialog_, nullptr);
    app_log_set_diagnostics_window(dialog_);
  }
  ~LogViewRecorder() {
    app_log_set_diagnostics_window(nullptr);
    recording_ = nullptr;
    platform_window_destroy(dialog_);
  }
  LogViewRecorder(const LogViewRecorder&) = delete;
  LogViewRecorder& operator=(const LogViewRecorder&) = delete;

  // Runs the test thread's queue dry and gives every slice posted so far.
  const std::vector<std::pair<uintptr_t, intptr_t>>& slices() {
    message_pump_drain(message_pump_keys::as_queued);
    return slices_;
  }

 private:
  static intptr_t record(platform_window* window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
    if (message == app_log_append_message && recording_) recording_->emplace_back(wparam, lparam);
    return platform_window_default_procedure(window, message, wparam, lparam);
  }
  static inline std::vector<std::pair<uintptr_t, intptr_t>>* recording_ = nullptr;
  std::vector<std::pair<uintptr_t, intptr_t>> slices_;
  platform_window* dialog_ = nullptr;
};
