// The receive-rate controller: its counters, the client's one controller under its mutex,
// the decoder reports and the lower timer.
//
// The lower timer is armed and cleared outside the mutex (its call-up takes the mutex with
// the timer service's lock held), so each arming carries a generation number: a call-up
// whose generation is no longer the controller's, or that finds no lowering pending, does
// nothing. A raise therefore cancels a lowering even when the timer fires while the raise
// is on its way.
//
// The requests themselves leave in the order they were decided: each decision is noted under
// the controller's mutex with a number, and the sender ("&rx_rate_send_mutex", taken before
// the controller's and held across the SIP call, never the other way round) sends only the
// latest decision not sent yet. A lowering that fires while a raise is on its way can then
// not overtake it and leave the far end restricted.
#include "client/adapt/rx_rate_control.h"

#include <cstdint>

#include "client/base/klav_messages.h"
#include "client/call/klav_callbacks.h"
#include "client/call/klav_send.h"
#include "client/call/klav_services.h"
#include "media/engine/vs_decoder.h"
#include "platform/mutex.h"
#include "shared/timer/timer.h"

namespace {

constexpr int32_t kVideoDecoderId = 0x3001;
constexpr int32_t kContentDecoderId = 0x3101;
constexpr uint64_t kBitsTimesTicksPerSecond = 8 * 30;
constexpr uint32_t kLossReportsToLower = 2;

uint32_t held_at_32_bits(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

struct client_controller {
  platform_mutex mutex;  // "&rx_rate_mutex"
  rx_rate_controller counters{};
  uint32_t receive_rate = 0;
  bool lower_pending = false;
  uint64_t generation = 0;  // of the last arming or cancelling
  // The latest request decided, and the number of the last one sent.
  uint32_t request_rate = 0;
  bool request_restrict = false;
  uint64_t request_number = 0, sent_number = 0;
  platform_mutex send_mutex;  // "&rx_rate_send_mutex"
};

client_controller& controller() {
  static client_controller* record = new client_controller;  // lives as long as the process
  return *record;
}

// Created once, on the first start (after the timer service is up), without the controller's
// mutex: the creation takes the timer service's lock.
Timer* lower_timer() {
  static Timer* const timer = timer_create_simple();
  return timer;
}

// Under the controller's mutex.
void note_request(client_controller& c, uint32_t rate, bool restrict) {
  c.request_rate = rate;
  c.request_restrict = restrict;
  ++c.request_number;
}

void send_latest_request() {
  client_controller& c = controller();
  platform_lock_guard sending(c.send_mutex);
  uint32_t rate = 0;
  bool restrict = false;
  {
    platform_lock_guard lock(c.mutex);
    if (c.sent_number == c.request_number) return;
    c.sent_number = c.request_number;
    rate = c.request_rate;
    restrict = c.request_restrict;
  }
  request_rx_rate(rate, restrict);
}

void lower_fired(void* context, Timer*) {
  const auto generation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  client_controller& c = controller();
  {
    platform_lock_guard lock(c.mutex);
    if (!c.lower_pending || c.generation != generation) return;
    c.lower_pending = false;
    c.receive_rate = c.counters.target_rate;
    note_request(c, c.receive_rate, true);
  }
  send_latest_request();
}

void post_size(uint32_t message, const vs_decoder_report& report) {
  (void)klav_services_get().post_main(message, report.width, static_cast<intptr_t>(report.height));
}

}  // namespace

void rx_rate_controller_reset(rx_rate_controller* c, uint32_t maximum, uint32_t start) {
  *c = {};
  c->needed_good_reports = rx_rate_initial_needed_reports;
  c->max_rate = maximum;
  c->target_rate = start;
}

void rx_rate_controller_step(rx_rate_controller* c, bool loss, uint32_t measured_rate) {
  if (loss) {
    ++c->loss_reports;
  } else {
    c->loss_reports = 0;
    if (measured_rate > uint64_t{c->target_rate} * 8 / 10) ++c->good_reports;
  }
  if (c->good_reports > c->needed_good_reports) {
    uint64_t raised = uint64_t{c->target_rate} * 10 / 8;
    c->target_rate = static_cast<uint32_t>(raised < c->max_rate ? raised : c->max_rate);
    c->good_reports = 0;
    c->last_change_up = 1;
  }
  if (c->loss_reports >= kLossReportsToLower) {
    uint64_t lowered = uint64_t{c->target_rate} * 8 / 10;
    if (lowered < rx_rate_floor) lowered = rx_rate_floor;
    if (lowered > c->max_rate) lowered = c->max_rate;
    c->target_rate = static_cast<uint32_t>(lowered);
    c->loss_reports = 0;
    c->needed_good_reports =
        c->last_change_up ? held_at_32_bits(uint64_t{c->needed_good_reports} * 2)
                          : rx_rate_initial_needed_reports;
    c->last_change_up = 0;
  }
}

uint32_t rx_rate_measured(uint32_t bytes, uint32_t interval_ticks) {
  if (interval_ticks == 0) return 0;
  return held_at_32_bits(uint64_t{bytes} * kBitsTimesTicksPerSecond / interval_ticks);
}

void rx_rate_controller_init(uint32_t maximum, uint32_t start) {
  Timer* timer = lower_timer();
  client_controller& c = controller();
  {
    platform_lock_guard lock(c.mutex);
    rx_rate_controller_reset(&c.counters, maximum, start);
    c.receive_rate = start;
    c.lower_pending = false;
    ++c.generation;
  }
  if (timer) timer_clear(timer, __FILE__, __LINE__);
}

void on_decoder_report(int32_t id, const vs_decoder_report* report) {
  if (!report || report->bytes == 0) return;
  if (id == kContentDecoderId) return post_size(CM_CONTENT_RX_SIZE, *report);
  if (id != kVideoDecoderId) return;
  post_size(CM_VIDEO_RX_SIZE, *report);
  // An interval of 0 gives no rate; the engine never reports one.
  if (report->runs == 0) return;
  const uint32_t measured = rx_rate_measured(report->bytes, report->runs);
  enum class next { nothing, raise, arm } action = next::nothing;
  uint64_t generation = 0;
  client_controller& c = controller();
  Timer* const timer = lower_timer();
  {
    platform_lock_guard lock(c.mutex);
    rx_rate_controller_step(&c.counters, report->dropped != 0, measured);
    const uint32_t target = c.counters.target_rate;
    if (target > c.receive_rate) {
      c.receive_rate = target;
      c.lower_pending = false;
      generation = ++c.generation;
      note_request(c, target, target < klav_callbacks_negotiated_rx_rate());
      action = next::raise;
    } else if (target < c.receive_rate && !c.lower_pending && timer) {
      c.lower_pending = true;
      generation = ++c.generation;
      action = next::arm;
    }
  }
  if (action == next::raise) {
    if (timer) timer_clear(timer, __FILE__, __LINE__);
    send_latest_request();
  } else if (action == next::arm) {
    timer_set(timer, timer_now() + rx_rate_lower_delay_ms, lower_fired,
              reinterpret_cast<void*>(static_cast<uintptr_t>(generation)), __FILE__, __LINE__);
  }
}

rx_rate_snapshot rx_rate_control_snapshot() {
  client_controller& c = controller();
  platform_lock_guard lock(c.mutex);
  return {c.counters, c.receive_rate, c.lower_pending};
}
