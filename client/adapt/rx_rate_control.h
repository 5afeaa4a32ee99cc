// client/adapt/rx_rate_control.h: the receive-rate controller. It reads the far-end video the
// decoder reports and asks the far end, through SIP flow-control requests, to send more or
// less: a raise is asked for at once, a lowering only when it still holds 2000 ms later (the
// lower timer), and not at all when a raise comes first. The content decoder's reports only
// pass its picture size on.
// Threads: reports on the video engine thread, the lower timer's call-up on the timer
// thread, the start on the thread that builds the video receive chain. The controller has a
// mutex of its own, "&rx_rate_mutex", which is never held while the SIP stack or the timer
// service is called; the requests go out one at a time under "&rx_rate_send_mutex", latest
// decision last (lock order: the timer service lock -> "&rx_rate_send_mutex" ->
// "&rx_rate_mutex").
#pragma once
#include <cstdint>

struct vs_decoder_report;

// The controller's counters; every figure in bit/s.
struct rx_rate_controller {
  uint32_t needed_good_reports;  // good reports needed before a raise (starts at 4)
  uint32_t max_rate;             // the receive rate when the video receive chain was made
  uint32_t target_rate;          // the rate the client wants to receive
  uint32_t good_reports;         // loss-free reports above 80% of the target
  uint32_t loss_reports;         // reports with loss in a row
  uint32_t last_change_up;       // the last change was a raise
};

constexpr uint32_t rx_rate_floor = 64000;            // a lowering stops here
constexpr uint32_t rx_rate_lower_delay_ms = 2000;     // the lower timer
constexpr uint32_t rx_rate_initial_needed_reports = 4;

// --- The counters alone ---

void rx_rate_controller_reset(rx_rate_controller* controller, uint32_t maximum, uint32_t start);
// One report: with loss, or without and at `measured_rate`. The products are formed in 64
// bits, so a target near the top of the 32-bit range cannot wrap into a small one.
void rx_rate_controller_step(rx_rate_controller* controller, bool loss, uint32_t measured_rate);
// A report's rate: bytes x 8 bits x 30 ticks a second / interval ticks, in 64 bits and held
// at UINT32_MAX; 0 for an interval of 0.
uint32_t rx_rate_measured(uint32_t bytes, uint32_t interval_ticks);

// --- The client's controller (far-end video) ---

// As the video receive chain is built: the counters from (maximum, start), the receive rate
// at `start`, and a lowering that was waiting is dropped.
void rx_rate_controller_init(uint32_t maximum, uint32_t start);
// The media engine's video decoder report call-up: id 0x3001 posts CM_VIDEO_RX_SIZE and
// drives the controller, id 0x3101 posts CM_CONTENT_RX_SIZE; empty reports, reports with an
// interval of 0 (for the rate) and other ids change nothing.
void on_decoder_report(int32_t id, const vs_decoder_report* report);

// --- Tests only ---

struct rx_rate_snapshot {
  rx_rate_controller controller;
  uint32_t receive_rate;
  bool lower_pending;
};
rx_rate_snapshot rx_rate_control_snapshot();
