// The receive-rate controller: its counters as a table, the measured rate at the edges of 32
// bits, the decoder reports' posts, and the requests to the far end through the stub SIP
// stack on the manual clock: a raise at once, a lowering 2000 ms later or not at all.
#include "client/adapt/rx_rate_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/klav_messages.h"
#include "tests/client/adapt/rx_rate_fixture.h"

namespace {

using namespace rx_rate_fixture;

struct Report {
  bool loss;
  uint32_t rate;
};

// The last three fields are what the controller must hold after the last report of the case;
// maximum and start are what it is reset with.
struct ControllerCase {
  const char* name;
  uint32_t maximum, start;
  std::vector<Report> reports;
  uint32_t target, needed, good;
};

// The rate of 0 is not above 80% of a target, so a loss never adds to the good reports here.
const Report kLoss{true, 0};

// The targets follow from two steps. Two losses in a row give target x 8 / 10, not under 64000 and
// not over the maximum: 70000 gives 56000, held at 64000, but with a maximum of 50000 the maximum
// wins. A report above 80% of the target is good, and one more than the needed count gives target
// x 10 / 8: at 400000 the limit is 320000, so 330000 counts, and the fifth raises to 500000 and
// clears the count.
const ControllerCase kControllerCases[] = {
    {"two loss reports at 70000 stop at the floor", 768000, 70000, {kLoss, kLoss}, 64000, 4, 0},
    {"two loss reports at 100000 give 80000", 768000, 100000, {kLoss, kLoss}, 80000, 4, 0},
    {"a loss-free report between two lossy ones breaks the run", 768000, 100000,
     {kLoss, {false, 0}, kLoss}, 100000, 4, 0},
    {"a floor above the maximum gives the maximum", 50000, 50000, {kLoss, kLoss}, 50000, 4, 0},
    {"four good reports are not enough", 500000, 400000,
     {{false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}}, 400000, 4, 4},
    {"five good reports raise by 10/8", 600000, 400000,
     {{false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}},
     500000, 4, 0},
    {"five good reports raise to the maximum at most", 450000, 400000,
     {{false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}},
     450000, 4, 0},
    {"exactly 80% is not good", 500000, 400000,
     {{false, 320000}, {false, 320000}, {false, 320000}, {false, 320000}, {false, 320000}},
     400000, 4, 0},
    {"a lowering after a raise doubles the needed count", 600000, 400000,
     {{false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}, kLoss,
      kLoss},
     400000, 8, 0},
    {"a lowering after a lowering resets it to 4", 600000, 400000,
     {{false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}, {false, 330000}, kLoss,
      kLoss, kLoss, kLoss},
     320000, 4, 0},
    {"loss does not clear the good reports", 600000, 400000,
     {{false, 330000}, {false, 330000}, kLoss, {false, 330000}}, 400000, 4, 3},
    // A target near the top of 32 bits: x 8 / 10 and x 10 / 8 in 32 bits would wrap.
    {"a huge target is lowered, not wrapped", 4000000000u, 4000000000u, {kLoss, kLoss},
     3200000000u, 4, 0},
};

TEST(RxRateController, reports_move_the_target_as_the_rules_say) {
  for (const ControllerCase& c : kControllerCases) {
    SCOPED_TRACE(c.name);
    rx_rate_controller controller;
    rx_rate_controller_reset(&controller, c.maximum, c.start);
    // Only the state after the last step is compared, so a rule about a state in between needs a
    // row that ends there, as the four-report and five-report rows do.
    for (const Report& r : c.reports) rx_rate_controller_step(&controller, r.loss, r.rate);
    EXPECT_EQ(controller.target_rate, c.target);
    EXPECT_EQ(controller.needed_good_reports, c.needed);
    EXPECT_EQ(controller.good_reports, c.good);
    EXPECT_EQ(controller.max_rate, c.maximum);
  }
}

// The rate is bytes x 8 bits x 30 ticks a second / ticks, that is bytes x 240 / ticks: 1000 bytes
// in 30 ticks are 8000 bit/s. An interval of 0 ticks gives 0 instead of a division by zero.
TEST(RxRateController, the_measured_rate_is_formed_in_64_bits_and_held_at_32) {
  struct Row {
    uint32_t bytes, ticks, rate;
  };
  // 17895697 x 240 is 4294967280, just inside 32 bits; one byte more makes 4294967520, which is
  // held at 4294967295. In the fourth row only the product passes 32 bits, not the result, so
  // holding the result alone would not be enough.
  const Row rows[] = {
      {1000, 30, 8000},
      {17'895'697, 1, 4'294'967'280u},  // the last byte count that fits
      {17'895'698, 1, 4'294'967'295u},  // held
      {18'000'000, 120, 36'000'000},    // 36 Mbit/s over 4 s: 32 bits would give 208605
      {0xFFFFFFFFu, 0xFFFF, 15'728'880},
      {1000, 0, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(rx_rate_measured(row.bytes, row.ticks), row.rate) << row.bytes << "/" << row.ticks;
}

class RxRateRequests : public ::testing::Test {
 protected:
  // The 600000 is the negotiated rate that decides between a restriction and its lifting in the
  // expected requests, and the 7 in them is the connection start() sets. It also clears the
  // recorded calls, so each test sees only its own requests.
  void SetUp() override { start(600000); }
  void TearDown() override { stop(); }
  void send(const vs_decoder_report& r, int times = 1) {
    for (int i = 0; i < times; ++i) on_decoder_report(kVideoDecoder, &r);
  }
};

TEST_F(RxRateRequests, reports_post_the_received_sizes_by_decoder) {
  rx_rate_controller_init(600000, 600000);
  vs_decoder_report video = report(5000, 120, 0, 640, 480);
  vs_decoder_report content = report(5000, 120, 0, 1024, 768);
  // Its size differs from the others, yet it must post nothing, because no bytes were received.
  // The unknown decoder 0x2003 and the null report post nothing either.
  vs_decoder_report empty = report(0, 120, 0, 320, 240);
  on_decoder_report(kVideoDecoder, &video);
  on_decoder_report(kContentDecoder, &content);
  on_decoder_report(kVideoDecoder, &empty);
  on_decoder_report(0x2003, &video);
  on_decoder_report(kVideoDecoder, nullptr);
  std::lock_guard lock(klav_stub::record().mutex);
  const auto& posts = klav_stub::record().posts;
  // Fatal on a wrong count, as the lines below index both posts.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].message, CM_VIDEO_RX_SIZE);
  EXPECT_EQ(posts[0].wparam, 640u);
  EXPECT_EQ(posts[0].lparam, 480);
  EXPECT_EQ(posts[1].message, CM_CONTENT_RX_SIZE);
  EXPECT_EQ(posts[1].wparam, 1024u);
  EXPECT_EQ(posts[1].lparam, 768);
}

TEST_F(RxRateRequests, a_report_without_an_interval_moves_no_counter) {
  rx_rate_controller_init(600000, 600000);
  // Two losses would be enough to lower 600000 to 480000, so three show that a report of 0 ticks
  // is left out of the loss count too.
  send(report(100000, 0, 1), 3);
  rx_rate_snapshot s = rx_rate_control_snapshot();
  EXPECT_EQ(s.controller.loss_reports, 0u);
  EXPECT_EQ(s.controller.target_rate, 600000u);
  EXPECT_FALSE(s.lower_pending);
  EXPECT_EQ(klav_stub::record().posts.size(), 3u);  // the size still goes on
}

TEST_F(RxRateRequests, a_raise_is_asked_at_once_restricted_below_the_negotiated_rate) {
  rx_rate_controller_init(800000, 400000);
  // 330000 is above 80% of 400000, so the fifth report raises the target to 500000. In the
  // requests, "1 500000" restricts the far end to that rate and "0 0" lifts the restriction.
  send(at_rate(330000), 5);
  EXPECT_EQ(flow_requests(), std::vector<std::string>{"sendFlowControl 7 0 1 500000"});
  send(at_rate(480000), 5);  // 625000: at or above the negotiated 600000
  EXPECT_EQ(flow_requests(), (std::vector<std::string>{"sendFlowControl 7 0 1 500000",
                                                       "sendFlowControl 7 0 0 0"}));
  // The controller keeps the rate itself even when the request only lifted the restriction.
  EXPECT_EQ(rx_rate_control_snapshot().receive_rate, 625000u);
}

TEST_F(RxRateRequests, a_heavy_stream_counts_as_good_and_brings_a_raise) {
  // 36 Mbit/s against a 30 Mbit/s target: above 80%, so five reports raise to 37.5 Mbit/s.
  rx_rate_controller_init(40'000'000, 30'000'000);
  send(report(18'000'000, 120, 0), 5);
  EXPECT_EQ(flow_requests(), std::vector<std::string>{"sendFlowControl 7 0 0 0"});
  EXPECT_EQ(rx_rate_control_snapshot().receive_rate, 37'500'000u);
}

TEST_F(RxRateRequests, a_lowering_is_asked_2000_ms_later_at_the_target_as_it_is_then) {
  rx_rate_controller_init(600000, 600000);
  send(with_loss(), 2);  // 480000
  EXPECT_TRUE(rx_rate_control_snapshot().lower_pending);
  send(with_loss(), 2);  // 384000, no second arming
  // Timers within 50 ms of a pass fire in it: 60 ms short is surely early.
  platform_clock_advance_ms(rx_rate_lower_delay_ms - 60);
  // Without a pass at this clock reading, an empty request list would prove nothing.
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(flow_requests().empty());
  // The target is already 384000 here; the receive rate follows only when the lowering is asked.
  EXPECT_EQ(rx_rate_control_snapshot().receive_rate, 600000u);
  platform_clock_advance_ms(60);
  // The request comes from the timer thread, so it is waited for; the further pass lets that
  // call-up end before the snapshot, and would show a second request.
  ASSERT_TRUE(wait_for_requests(1));
  ASSERT_TRUE(timer_pass());
  EXPECT_EQ(flow_requests(), std::vector<std::string>{"sendFlowControl 7 0 1 384000"});
  rx_rate_snapshot s = rx_rate_control_snapshot();
  EXPECT_EQ(s.receive_rate, 384000u);
  EXPECT_FALSE(s.lower_pending);
}

TEST_F(RxRateRequests, a_raise_before_the_timer_cancels_the_lowering) {
  rx_rate_controller_init(1'000'000, 600000);
  send(with_loss(), 2);            // 480000, lowering armed
  // at_rate rounds down to 499920, which is above 80% of both 480000 and 600000. The first five
  // reports only bring the target back to the 600000 still in force, so nothing is asked; the next
  // five pass it.
  send(at_rate(500000), 10);       // 600000, then 750000: a raise
  EXPECT_EQ(flow_requests(), std::vector<std::string>{"sendFlowControl 7 0 0 0"});
  platform_clock_advance_ms(rx_rate_lower_delay_ms * 2);
  ASSERT_TRUE(timer_pass());
  EXPECT_EQ(flow_requests(), std::vector<std::string>{"sendFlowControl 7 0 0 0"});
  rx_rate_snapshot s = rx_rate_control_snapshot();
  EXPECT_EQ(s.receive_rate, 750000u);
  EXPECT_FALSE(s.lower_pending);
}

TEST_F(RxRateRequests, a_new_start_drops_a_waiting_lowering) {
  rx_rate_controller_init(600000, 600000);
  send(with_loss(), 2);
  // The same values again, so only the dropped timer can explain that no request follows. stop()
  // relies on this too when it starts the controller with zeros.
  rx_rate_controller_init(600000, 600000);
  platform_clock_advance_ms(rx_rate_lower_delay_ms * 2);
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(flow_requests().empty());
  EXPECT_EQ(rx_rate_control_snapshot().receive_rate, 600000u);
}

}  // namespace
