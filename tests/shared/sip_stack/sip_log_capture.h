// tests/shared/sip_stack/sip_log_capture.h: starts the log once per test
// process with the "SIP" category at Debug and keeps every SIP message, so
// tests can assert what was logged.
#pragma once
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "shared/misc/log_output.h"
#include "shared/sip_stack/sip_log.h"
#include "tests/support/runtime_start.h"

struct SipLogLine {
  int32_t level;
  std::string text;
};

// The kept lines are static and shared by all instances. Creating a capture empties them, so a
// second one made while the first is in use also wipes the first one's lines.
class SipLogCapture {
 public:
  SipLogCapture() {
    start();
    lines().clear();
  }
  const std::vector<SipLogLine>& all() const { return lines(); }
  // Compares the whole line; part of a message does not match.
  bool contains(const std::string& text) const {
    return std::any_of(lines().begin(), lines().end(),
                       [&](const SipLogLine& line) { return line.text == text; });
  }
  bool contains(int32_t level, const std::string& text) const {
    return std::any_of(lines().begin(), lines().end(), [&](const SipLogLine& line) {
      return line.level == level && line.text == text;
    });
  }
  void clear() { lines().clear(); }

 private:
  static std::vector<SipLogLine>& lines() {
    static std::vector<SipLogLine> kept;
    return kept;
  }
  static int sink(void*, int32_t category, int32_t level, int64_t, const char* text) {
    // Messages of other categories are passed over, so all().empty() speaks for the SIP category
    // alone.
    if (category == sip_log_category()) lines().push_back({level, text});
    return 0;
  }
  static void start() {
    static std::once_flag once;
    // Once per process, because the sink stays registered: adding it for each capture would store
    // every line several times.
    std::call_once(once, [] {
      runtime_start_for_tests();
      log_output_init(log_output_default_capacity);
      log_output_add_sink(sink, nullptr, 0);
      (void)sip_log_category();
      log_output_set_level_by_name("SIP", log_level_debug);
    });
  }
};
