// The receive-rate controller with its reports on one thread (the video engine's stand-in),
// the lower timer's call-ups on the timer thread and the clock moved by a third: every
// lowering is asked once and none is lost, so that at the end the receive rate is the target
// and no lowering waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/client/adapt/rx_rate_fixture.h"

namespace {

using namespace rx_rate_fixture;

constexpr int kCycles = 400;

TEST(RxRateConcurrency, reports_and_timer_call_ups_on_their_own_threads_lose_no_lowering) {
  start(600000);
  struct StopAtEnd {
    ~StopAtEnd() { stop(); }
  } stop_at_end;
  rx_rate_controller_init(2'000'000, 600000);
  std::atomic<int> cycles_done{0};
  std::thread reports([&] {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // Two losses arm a lowering; in every third cycle enough good reports follow to
      // raise past the rate before the timer may have fired.
      vs_decoder_report loss = with_loss();
      on_decoder_report(kVideoDecoder, &loss);
      on_decoder_report(kVideoDecoder, &loss);
      if (cycle % 3 == 0) {
        vs_decoder_report good = at_rate(1'900'000);
        for (int i = 0; i < 20; ++i) on_decoder_report(kVideoDecoder, &good);
      }
      cycles_done.store(cycle + 1);
    }
  });
  std::thread clock([&] {
    // Moves the clock in steps while the reports run, then once more past any arming.
    while (cycles_done.load() < kCycles) {
      platform_clock_advance_ms(700);
      std::this_thread::yield();
    }
  });
  reports.join();
  clock.join();
  platform_clock_advance_ms(rx_rate_lower_delay_ms + 100);
  ASSERT_TRUE(timer_pass());
  ASSERT_TRUE(timer_pass());
  rx_rate_snapshot s = rx_rate_control_snapshot();
  EXPECT_FALSE(s.lower_pending);
  EXPECT_EQ(s.receive_rate, s.controller.target_rate);
  std::vector<std::string> requests = flow_requests();
  ASSERT_FALSE(requests.empty());
  // The last request names the rate the controller holds: a lowering restricts to it (even
  // when the target came back up to it meanwhile); a raise at or above the negotiated 600000
  // lifts the restriction.
  const std::string restricted = "sendFlowControl 7 0 1 " + std::to_string(s.receive_rate);
  const bool lifted = s.receive_rate >= 600000 && requests.back() == "sendFlowControl 7 0 0 0";
  EXPECT_TRUE(requests.back() == restricted || lifted) << requests.back() << " for "
                                                       << s.receive_rate;
}

}  // namespace
