// tests/client/adapt/rx_rate_fixture.h: the receive-rate controller's surroundings for a test:
// the stub service table (which records the flow-control requests), a negotiated receive
// rate, the manual clock with the timer thread, and report records.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/adapt/rx_rate_control.h"
#include "client/app/klav.h"
#include "client/call/klav_callbacks.h"
#include "media/engine/vs_decoder.h"
#include "platform/clock.h"
#include "shared/capability_set/capability_records.h"
#include "shared/timer/timer.h"
#include "tests/client/call/klav_service_stub.h"
#include "tests/support/timer_pass.h"

namespace rx_rate_fixture {

constexpr int32_t kVideoDecoder = 0x3001;
constexpr int32_t kContentDecoder = 0x3101;

// A report of `bytes` over `ticks` frame ticks, with loss when `dropped` is not 0.
inline vs_decoder_report report(uint32_t bytes, uint16_t ticks, uint16_t dropped,
                                uint32_t width = 640, uint32_t height = 480) {
  vs_decoder_report r{};
  r.runs = ticks;
  r.bytes = bytes;
  r.dropped = dropped;
  r.width = width;
  r.height = height;
  return r;
}
// A loss-free report at `rate` bit/s over 120 ticks (4 s).
inline vs_decoder_report at_rate(uint32_t rate) {
  return report(rate / 240 * 120, 120, 0);
}
inline vs_decoder_report with_loss() {
  return report(1000, 120, 1);
}

// What start() found, for stop() to put back.
struct found_state {
  bool real_clock = false;
  int32_t connection = -1;
  config_tristate adaption = config_tristate_auto;
};
inline found_state found;

// The stub table in place, the manual clock running the timer thread, the call connected
// with `negotiated` as its receive rate on connection 7.
inline void start(uint32_t negotiated) {
  klav_stub::install();
  klav_callbacks_reset_for_tests();
  // Another suite of the same program may have put the real clock back.
  // Taken over at the real clock's reading: the timer service counts from where the clock
  // stood at its start, and a manual clock set back behind that would leave it before its own
  // zero.
  found.real_clock = !platform_clock_is_manual();
  if (found.real_clock) platform_clock_use_manual(platform_clock_ms());
  static bool clock_started = timer_init() == 0;
  ASSERT_TRUE(clock_started);
  klav_app& app = klav_state();
  found.connection = app.connection_handle.exchange(7);
  found.adaption = app.config.performance_auto_adaption;
  app.config.performance_auto_adaption = config_tristate_false;
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g722_1c);
  capability_set_ptr joint =
      capability_set_create(1, &audio, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, true,
                            false);
  on_call_connected(nullptr, 7, "mcu", 0, 0, joint, 0, nullptr, 768000, negotiated, nullptr);
  klav_stub::record().calls.clear();
}

// Ends what start() began, so that the next suite of the program finds the clock, the call's
// state and the service table as they were, with no lowering left waiting.
inline void stop() {
  rx_rate_controller_init(0, 0);
  klav_callbacks_reset_for_tests();
  klav_app& app = klav_state();
  app.connection_handle.store(found.connection);
  app.config.performance_auto_adaption = found.adaption;
  klav_services_replace(nullptr);
  if (found.real_clock) platform_clock_use_real();
}

inline std::vector<std::string> flow_requests() {
  std::vector<std::string> found;
  for (const std::string& call : klav_stub::calls())
    if (call.rfind("sendFlowControl", 0) == 0) found.push_back(call);
  return found;
}

// Waits (a hang guard only) until `count` requests were made.
inline bool wait_for_requests(size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (flow_requests().size() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace rx_rate_fixture
