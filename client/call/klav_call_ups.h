// client/call/klav_call_ups.h: where the call road reaches the rooms above it: adaptive
// quality's performance monitor, which the call starts once it is up, and the main window's
// word on whether the call is up. The program fills the table at start-up
// (client/app/klav_call_ups.h); until then the monitor is not started and the call is not up.
// Threads: any thread reads the table; it is installed before the call road runs.
#pragma once
#include <cstdint>

struct klav_call_ups {
  // Starts the performance monitor with its low and high idle thresholds.
  void (*start_performance_monitoring)(uint32_t low_threshold, uint32_t high_threshold);
  // Whether the main window has taken CM_CALL_UP.
  bool (*main_window_call_up)();
};

// Installs the table (null: none).
void klav_call_ups_install(const klav_call_ups* table);

// The call road's side: the installed entry, or the neutral answer.
void klav_call_up_start_performance_monitoring(uint32_t low_threshold, uint32_t high_threshold);
bool klav_call_up_main_window_call_up();
