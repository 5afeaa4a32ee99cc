// The bandwidth test without a peer: the ramp's arithmetic against values
// worked out by hand from the ramp (bytes by t ms of a T ms test = 75 t^2 / T,
// rate = 1.2 Mbit/s x t / T), the estimate, and the counting, timers and
// call-ups of a tunnel fed straight from the test on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/timer/timer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"
#include "tests/support/timer_pass.h"

namespace {

TEST(TunnelBandwidthArithmetic, announced_rate_of_a_burst) {
  struct Case {
    uint32_t bytes_sent;
    uint32_t duration_ms;
    uint32_t rate;
  };
  const Case cases[] = {
      {150'000, 2000, 1'200'000},  // never blocked: the whole ramp
      {37'500, 2000, 600'000},     // stopped at t = 1000 ms, half the peak
      {75'000, 2000, 848'528},     // sqrt(75,000 x 1.92e10 / 2000) = 848,528.1
      {300, 2000, 53'665},         // the first packet: sqrt(2.88e9) = 53,665.6
      {0, 2000, 0},
      {750'000, 10'000, 1'200'000},
      {187'500, 10'000, 600'000},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(tunnel_socket_burst_bit_rate(entry.bytes_sent, entry.duration_ms), entry.rate)
        << entry.bytes_sent << " bytes of " << entry.duration_ms << " ms";
  }
}

TEST(TunnelBandwidthArithmetic, receive_estimate_from_what_arrived) {
  struct Case {
    uint32_t announced_bytes;
    uint32_t received;
    uint32_t rate;
    uint32_t estimate;
  };
  const Case cases[] = {
      {150'000, 150'000, 1'200'000, 1'200'000},  // all arrived: the announced rate
      {150'000, 75'000, 1'200'000, 351'471},     // half: (1 - sqrt(0.5)) x 1.2e6 = 351,471.9, about 29%
      {150'000, 0, 1'200'000, 0},                // none
      {40'000, 30'000, 1'000'000, 500'000},      // a quarter missing: 1 - sqrt(0.25) = 0.5
      {150'000, 200'000, 1'200'000, 1'200'000},  // more than announced counts as all
      {37'500, 37'500, 600'000, 600'000},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(tunnel_socket_estimate_bandwidth(entry.announced_bytes, entry.received, entry.rate), entry.estimate)
        << entry.received << " of " << entry.announced_bytes;
  }
}

TEST(TunnelBandwidthArithmetic, ramp_allows_75_t_squared_over_t_bytes) {
  EXPECT_EQ(tunnel_socket_burst_maximum_bytes(2000), 150'000u);
  EXPECT_EQ(tunnel_socket_burst_allowed_bytes(2000, 2000), 150'000u);
  EXPECT_EQ(tunnel_socket_burst_allowed_bytes(1000, 2000), 37'500u);
  EXPECT_EQ(tunnel_socket_burst_allowed_bytes(89, 2000), 297u);  // the first packet waits for 90 ms
  EXPECT_EQ(tunnel_socket_burst_allowed_bytes(90, 2000), 303u);
  EXPECT_EQ(tunnel_socket_burst_allowed_bytes(5000, 2000), 150'000u) << "the ramp ends at T";
}

// The far end chooses our burst's length: 4,294,967,295 x 1,200,000 does not
// fit in 32 bits, and a burst of 0 ms divides by zero.
TEST(TunnelBandwidthArithmetic, far_end_duration_is_clamped_and_does_not_wrap_at_32_bits) {
  EXPECT_EQ(tunnel_socket_clamp_test_duration(0xFFFFFFFFu), 10'000u);
  EXPECT_EQ(tunnel_socket_clamp_test_duration(0), 500u);
  EXPECT_EQ(tunnel_socket_clamp_test_duration(499), 500u);
  EXPECT_EQ(tunnel_socket_clamp_test_duration(2000), 2000u);
  EXPECT_EQ(tunnel_socket_clamp_test_duration(10'001), 10'000u);
  EXPECT_EQ(tunnel_socket_burst_maximum_bytes(0xFFFFFFFFu), 322'122'547'125u);  // 4,294,967,295 x 75
  EXPECT_EQ(tunnel_socket_burst_allowed_bytes(0, 0), 0u);
  EXPECT_EQ(tunnel_socket_burst_bit_rate(300, 0), 0u);
  // 4,294,967,295 x 1.92e10 does not fit in 64 bits: sqrt(1.92e10) = 138,564.06.
  EXPECT_EQ(tunnel_socket_burst_bit_rate(0xFFFFFFFFu, 0xFFFFFFFFu), 138'564u);
}

// --- A tunnel without connections, driven from the test ---

struct BandwidthOwner {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  static void on_bandwidth(void* user, uint32_t receive_bps, uint32_t transmit_bps) {
    auto* owner = static_cast<BandwidthOwner*>(user);
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->reports.emplace_back(receive_bps, transmit_bps);
    eventually_notify();
  }
  std::vector<std::pair<uint32_t, uint32_t>> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
};

constexpr TunnelOwnerOps bandwidth_ops = {nullptr, nullptr, nullptr, BandwidthOwner::on_bandwidth, nullptr};

std::vector<uint8_t> test_payload(uint32_t duration_ms, size_t length = tunnel_socket_test_payload_bytes) {
  std::vector<uint8_t> payload(length, 0x55);
  for (size_t index = 0; index < 4 && index < length; ++index) {
    payload[index] = static_cast<uint8_t>(duration_ms >> (24 - 8 * index));
  }
  return payload;
}

class TunnelBandwidthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tunnel_test_services_start();
    ASSERT_TRUE(tunnel_test_module_start(nullptr));
  }
  void SetUp() override {
    // The manual clock never goes back: armed timers keep their order.
    platform_clock_use_manual(platform_clock_ms() + 1'000'000);
    base_ms_ = timer_now();
    LogCapture::instance().clear();
    owner_.reports.clear();
    tunnel_ = tunnel_socket_create(&bandwidth_ops, &owner_, "klav1");
    ASSERT_NE(tunnel_, nullptr);
    // As if this end's burst were running: the far end's packets start none.
    tunnel_->bandwidth_thread_running = 1;
    // No connection takes a text: sends of "est_bw_" give up at once instead
    // of waiting for one on the frozen clock.
    tunnel_->open_send = tunnel_->closing_send = 1;
  }
  void TearDown() override {
    TUNNEL_LOCK();
    tunnel_->bandwidth_thread_running = 0;
    TUNNEL_UNLOCK();
    tunnel_socket_teardown(tunnel_, 0, __FILE__, __LINE__);
    EXPECT_EQ(tunnel_socket_count(), 0u);
    platform_clock_use_real();
  }
  void count(const std::vector<uint8_t>& payload) {
    tunnel_socket_count_test_data(tunnel_, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  void text(const std::string& control) {
    tunnel_socket_handle_control_message(tunnel_, reinterpret_cast<const uint8_t*>(control.data()),
                                         static_cast<uint32_t>(control.size()));
  }
  bool expired() {
    TUNNEL_LOCK();
    const bool done = tunnel_->calculation_timer_expired != 0;
    TUNNEL_UNLOCK();
    return done;
  }
  // The calculation timer's trace for a first packet at base_ms_.
  std::string timer_line(uint64_t delay_ms) {
    return "bandwidth calculation timer: t = " + std::to_string(base_ms_) + ", et = " +
           std::to_string(base_ms_ + delay_ms) + ".";
  }
  BandwidthOwner owner_;
  TunnelSocket* tunnel_ = nullptr;
  uint64_t base_ms_ = 0;
};

TEST_F(TunnelBandwidthTest, calculation_timer_runs_1_2_times_the_far_end_duration_after_its_first_packet) {
  count(test_payload(2000));
  EXPECT_TRUE(LogCapture::instance().contains(timer_line(2400)));
  count(test_payload(9999));  // only the first packet's duration counts
  EXPECT_EQ(tunnel_->test_bytes_received, 600u);
  // The timer service fires timers due within 50 ms of a pass together: stay clear.
  platform_clock_advance_ms(2340);
  ASSERT_TRUE(timer_pass());
  EXPECT_FALSE(expired());
  platform_clock_advance_ms(60);
  ASSERT_TRUE(eventually([&] { return expired(); }));
  count(test_payload(2000));
  count(test_payload(2000, 3));
  EXPECT_EQ(tunnel_->test_bytes_received, 600u) << "packets after the timer are not counted";
  EXPECT_EQ(tunnel_->test_duration_ms, tunnel_socket_test_duration_ms) << "our burst was running already";
}

TEST_F(TunnelBandwidthTest, short_payloads_are_ignored_and_the_first_real_one_arms_the_timer) {
  count(test_payload(2000, 3));
  EXPECT_EQ(tunnel_->test_bytes_received, 0u);
  EXPECT_FALSE(LogCapture::instance().contains("bandwidth calculation timer: t ="));
  count(test_payload(2000, 4));
  EXPECT_EQ(tunnel_->test_bytes_received, 4u);
  EXPECT_TRUE(LogCapture::instance().contains(timer_line(2400)));
}

TEST_F(TunnelBandwidthTest, far_end_duration_of_0xffffffff_is_held_to_10000_ms) {
  count(test_payload(0xFFFFFFFFu));
  EXPECT_TRUE(LogCapture::instance().contains(timer_line(12'000)));
  EXPECT_TRUE(LogCapture::instance().contains("far end's bandwidth test of 4294967295 ms taken as 10000 ms"));
}

TEST_F(TunnelBandwidthTest, estimate_waits_for_both_the_timer_and_the_announcement_and_reports_once) {
  struct Case {
    const char* name;
    bool announcement_first;
    bool estimate_first;
  };
  const Case cases[] = {{"announcement, timer, est_bw", true, false},
                        {"timer, announcement, est_bw", false, false},
                        {"est_bw, announcement, timer", true, true}};
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    TearDown();
    SetUp();
    const uint32_t id = tunnel_socket_id(tunnel_);
    for (int packet = 0; packet < 250; ++packet) count(test_payload(2000));  // 75,000 of 150,000 bytes
    if (entry.estimate_first) text("est_bw_640000");
    if (entry.announcement_first) text("calc_bw_150000_1200000");
    EXPECT_TRUE(owner_.seen().empty());
    tunnel_socket_bandwidth_timer_expired(id);
    if (!entry.announcement_first) {
      EXPECT_EQ(tunnel_->receive_estimate_known, 0);
      text("calc_bw_150000_1200000");
    }
    EXPECT_EQ(tunnel_->receive_estimate_known, 1);
    EXPECT_EQ(tunnel_->receive_estimate, 351'471u);
    EXPECT_TRUE(LogCapture::instance().contains("bw est: 75000/150000 : 351471"));
    if (!entry.estimate_first) {
      EXPECT_TRUE(owner_.seen().empty()) << "the transmit estimate is still missing";
      text("est_bw_640000");
    }
    ASSERT_EQ(owner_.seen().size(), 1u);
    EXPECT_EQ(owner_.seen()[0], std::make_pair(351'471u, 640'000u));
    // Later texts and timers change nothing.
    text("est_bw_1");
    text("calc_bw_1_1");
    tunnel_socket_bandwidth_timer_expired(id);
    tunnel_socket_fallback_estimate_timer(id);
    EXPECT_EQ(owner_.seen().size(), 1u);
  }
}

TEST_F(TunnelBandwidthTest, fall_back_reports_what_is_missing_as_0_once) {
  const uint32_t id = tunnel_socket_id(tunnel_);
  text("est_bw_640000");
  tunnel_socket_fallback_estimate_timer(id);
  ASSERT_EQ(owner_.seen().size(), 1u);
  EXPECT_EQ(owner_.seen()[0], std::make_pair(0u, 640'000u));
  EXPECT_TRUE(LogCapture::instance().contains("WARNING: Using fall back bandwidth estimation"));
  // The far end's burst and announcement came late: the owner is not told again.
  count(test_payload(2000));
  text("calc_bw_300_53665");
  tunnel_socket_bandwidth_timer_expired(id);
  tunnel_socket_fallback_estimate_timer(id);
  EXPECT_EQ(owner_.seen().size(), 1u);
}

TEST_F(TunnelBandwidthTest, nothing_is_reported_once_a_close_reason_is_recorded) {
  const uint32_t id = tunnel_socket_id(tunnel_);
  count(test_payload(2000));
  text("calc_bw_300_53665");
  text("est_bw_640000");
  TUNNEL_LOCK();
  tunnel_->close_reason = 4;
  TUNNEL_UNLOCK();
  tunnel_socket_bandwidth_timer_expired(id);
  tunnel_socket_fallback_estimate_timer(id);
  EXPECT_TRUE(owner_.seen().empty());
  EXPECT_EQ(tunnel_->receive_estimate_known, 0);
}

TEST_F(TunnelBandwidthTest, second_start_while_the_test_thread_runs_does_nothing) {
  const uint32_t started = tunnel_socket_get_statistics().threads_started;
  tunnel_socket_start_bandwidth_test(tunnel_);
  EXPECT_EQ(tunnel_socket_get_statistics().threads_started, started);
  EXPECT_FALSE(LogCapture::instance().contains("Starting bandwidth test thread"));
}

}  // namespace
