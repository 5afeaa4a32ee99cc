// tests/support/log_capture.h: collects the plain log lines of the running test
// program, from any thread, so that a test can assert what was logged and wait
// (for a bounded real time) until a line from another thread has come. Inline,
// because the test-support library is linked after the product libraries.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/misc/log_output.h"

class LogCapture {
 public:
  struct Line {
    int32_t category;
    int32_t level;
    std::string text;
  };

  // The one capture of the program: starts the log (if need be) and adds its
  // sink on first use.
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* made = new LogCapture;
      log_output_init(log_output_default_capacity);
      log_output_add_sink(&LogCapture::sink, made, 0);
      return made;
    }();
    return *capture;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // How many lines contain `part`.
  size_t count(std::string_view part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(part);
  }
  bool contains(std::string_view part) { return count(part) > 0; }
  // How many lines are exactly `text`.
  size_t count_exact(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t found = 0;
    for (const Line& line : lines_) found += line.text == text;
    return found;
  }
  // The texts of the lines at `max_level` or more severe, in the order they came; of one
  // category only when `category` is not negative.
  std::vector<std::string> texts(int32_t max_level, int32_t category = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const Line& line : lines_)
      if (line.level <= max_level && (category < 0 || line.category == category))
        found.push_back(line.text);
    return found;
  }
  // Waits until `minimum` lines contain `part`; false after `bound` of real
  // time (a bound on a broken run, not a timing the test depends on).
  bool wait_for(std::string_view part, size_t minimum = 1,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return count_locked(part) >= minimum; });
  }

 private:
  static int sink(void* user, int32_t category, int32_t level, int64_t, const char* text) {
    auto* self = static_cast<LogCapture*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->lines_.push_back({category, level, text});
    }
    self->arrived_.notify_all();
    return 0;
  }
  size_t count_locked(std::string_view part) const {
    size_t found = 0;
    for (const Line& line : lines_)
      if (line.text.find(part) != std::string::npos) ++found;
    return found;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Line> lines_;
};
