// client/ui/diagnostics_dialog.h: the diagnostics dialog (modeless, one at a time): the
// connection mode, the bandwidth estimates, the name and devices, the call's picture sizes
// and bit rates refreshed every second, and the log view that grows with the log.
// Threads: the main thread. The refresh timer's call-up runs on the timer thread and only
// posts the dialog its refresh (nothing once the dialog is gone); the main thread reads the
// meters and writes the fields.
#pragma once
#include <cstdint>
#include <string>

#include "client/media/media_control.h"
#include "platform/window.h"

struct platform_dialog;
struct Timer;

constexpr int32_t diagnostics_dialog_id = 136;
constexpr int32_t diagnostics_connection_mode = 1009;
constexpr int32_t diagnostics_estimated = 1010;
constexpr int32_t diagnostics_outgoing_bandwidth = 1011;
constexpr int32_t diagnostics_incoming_bandwidth = 1012;
constexpr int32_t diagnostics_display_name = 1013;
constexpr int32_t diagnostics_audio_input = 1014;
constexpr int32_t diagnostics_video_input = 1015;
constexpr int32_t diagnostics_outgoing_resolution = 1016;
constexpr int32_t diagnostics_incoming_resolution = 1017;
constexpr int32_t diagnostics_outgoing_rate = 1018;
constexpr int32_t diagnostics_incoming_rate = 1019;
constexpr int32_t diagnostics_log_view = 1020;
constexpr uint32_t diagnostics_refresh_ms = 1000;
// What the refresh timer posts to the dialog.
constexpr uint32_t diagnostics_refresh_message = platform_wm_user + 2;

// What the dialog reads; tests give their own.
struct diagnostics_sources {
  // Whether a tunnel exists, and whether it carries the media over UDP.
  bool (*tunnel)(bool* media_over_udp);
  // The estimates in bit/s: -1 unknown, 0 failed.
  int64_t (*transmit_estimate)();
  int64_t (*receive_estimate)();
  // The transmit picture while a camera feeds the chain (false: none), the received one.
  bool (*transmit_size)(int32_t* width, int32_t* height);
  void (*receive_size)(int32_t* width, int32_t* height);
  media_counters (*read_counters)(bool reset);
  uint64_t (*now_ms)();  // the timer service's clock
  Timer* (*refresh_timer)();  // null: no refreshes
};
const diagnostics_sources& diagnostics_real_sources();

// --- Texts ---

// "-" unknown (negative), "Estimation failed" for 0, else "%u kbit/s" of estimate / 1000.
std::string diagnostics_estimate_text(int64_t estimate);
// "%u x %u", or "-" when either side is 0 or there is no tunnel.
std::string diagnostics_size_text(bool tunnel, int32_t width, int32_t height);
// Bits over milliseconds: kbit/s (0 when no time passed).
uint32_t diagnostics_rate_kbps(uint64_t bits, uint64_t elapsed_ms);

// --- The dialog ---

// Opens the dialog centred, filled, with the log so far, and arms the refresh; the dialog
// already open is given back as it is. Null when it cannot be made.
platform_dialog* diagnostics_dialog_open(platform_window* owner,
                                         const diagnostics_sources& sources);
// The open dialog, null when none.
platform_dialog* diagnostics_dialog();
void diagnostics_dialog_close();
// The refresh timer's call-up (context: the dialog's window): posts the refresh and re-arms
// itself while the dialog takes posts.
void diagnostics_refresh_callup(void* context, Timer* timer);
// Refreshes the dialog has run.
uint32_t diagnostics_refreshes_for_tests();
