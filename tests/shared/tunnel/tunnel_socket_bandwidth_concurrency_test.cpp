// The bandwidth test against tools/mcu_emu.py on loopback: the emulator mirrors
// the client's burst with one of its own (written from the wire protocol, in
// python), counts the client's and answers. Bursts, estimates, the fall-back on
// the manual clock, the far end's burst length and a teardown during a burst.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/misc/log_output.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/timer/timer.h"
#include "tests/shared/tunnel/tunnel_socket_peer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"
#include "tests/support/timer_pass.h"

namespace {

constexpr uint32_t loopback = 0x7F000001;

// A test packet of a 2000 ms burst, as hex: the duration, then 296 x 0x55.
std::string test_payload_hex(uint32_t duration_ms) {
  char head[9];
  std::snprintf(head, sizeof(head), "%08x", duration_ms);
  std::string hex = head;
  for (int index = 0; index < 296; ++index) hex += "55";
  return hex;
}

// The number after `key` in a log line ("ct = 123").
uint64_t logged_number(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? UINT64_MAX : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

std::string logged_line(std::string_view part) {
  for (const LogCapture::Line& line : LogCapture::instance().lines()) {
    if (line.text.find(part) != std::string::npos) return line.text;
  }
  return {};
}

// The client as the application is: it starts the test from its connected
// call-up (with the module mutex held), and records the estimates.
struct BandwidthOwner : RecordingOwner {
  bool start_on_connect = true;
  std::vector<std::pair<uint32_t, uint32_t>> reports;

  static int on_connected(void* user, uint32_t tcp_mode) {
    auto* owner = static_cast<BandwidthOwner*>(user);
    const int accepted = RecordingOwner::on_connected(user, tcp_mode);
    TunnelSocket* tunnel = nullptr;
    {
      std::lock_guard<std::mutex> lock(owner->mutex);
      if (owner->start_on_connect) tunnel = owner->tunnel;
    }
    if (tunnel != nullptr) tunnel_socket_start_bandwidth_test(tunnel);
    return accepted;
  }
  static void on_bandwidth(void* user, uint32_t receive_bps, uint32_t transmit_bps) {
    auto* owner = static_cast<BandwidthOwner*>(user);
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->reports.emplace_back(receive_bps, transmit_bps);
  }
  static constexpr TunnelOwnerOps ops = {on_connected, RecordingOwner::on_data, nullptr, on_bandwidth,
                                         RecordingOwner::on_closed};
  std::vector<std::pair<uint32_t, uint32_t>> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
};

class TunnelBandwidthPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tunnel_test_services_start();
    ASSERT_TRUE(tunnel_test_module_start(nullptr));
  }
  void TearDown() override {
    platform_clock_use_real();  // a burst waiting on a frozen clock would hold the tunnel
    owner_.tear_down(0);
    emulator_.reset();
    EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; })) << "tunnel not freed";
  }
  void start(std::vector<std::string> options, bool start_on_connect = true) {
    LogCapture::instance().clear();
    owner_.start_on_connect = start_on_connect;
    emulator_ = std::make_unique<McuEmulator>(std::move(options));
    ASSERT_NE(emulator_->port(), 0);
    TunnelSocket* tunnel = tunnel_socket_create(&BandwidthOwner::ops, &owner_, "klav1");
    ASSERT_NE(tunnel, nullptr);
    owner_.adopt(tunnel);
    ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 0, 2, 2), 1);
    ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1; }));
  }
  TunnelSocket* tunnel() { return owner_.held_tunnel(); }
  // The client's test packets as the emulator read them.
  std::vector<PeerRecord> test_packets() {
    std::vector<PeerRecord> found;
    for (const PeerRecord& record : emulator_->events("packet")) {
      if (record.number("mux_id") == MUX_ID_BANDWIDTH_TEST) found.push_back(record);
    }
    return found;
  }
  size_t control_count(const std::string& prefix) {
    size_t found = 0;
    for (const PeerRecord& record : emulator_->events("packet")) {
      if (record.number("mux_id") != MUX_ID_CONTROL) continue;
      std::string text;
      const std::string hex = record.text("payload");
      for (size_t position = 0; position + 1 < hex.size(); position += 2) {
        text += static_cast<char>(std::stoi(hex.substr(position, 2), nullptr, 16));
      }
      found += text.rfind(prefix, 0) == 0;
    }
    return found;
  }

  BandwidthOwner owner_;
  std::unique_ptr<McuEmulator> emulator_;
};

TEST_F(TunnelBandwidthPeerTest, unshaped_burst_sends_exactly_500_packets_and_the_estimates_come_once) {
  start({});
  ASSERT_TRUE(eventually([&] { return !owner_.seen().empty(); }, 30'000)) << "no estimate";
  const std::vector<PeerRecord> packets = test_packets();
  ASSERT_EQ(packets.size(), 500u);
  const std::string expected = test_payload_hex(2000);
  for (const PeerRecord& packet : packets) {
    ASSERT_EQ(packet.number("length"), 300);
    ASSERT_EQ(packet.text("payload"), expected);
  }
  EXPECT_EQ(control_count("calc_bw_150000_1200000"), 1u);
  // The emulator's estimate of our burst and its own announcement, from the record.
  const std::vector<PeerRecord> estimates = emulator_->events("bw_estimate");
  const std::vector<PeerRecord> bursts = emulator_->events("bw_burst");
  ASSERT_EQ(estimates.size(), 1u);
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(estimates[0].number("received"), 150'000) << "the emulator missed part of an unshaped burst";
  const std::pair<uint32_t, uint32_t> report = owner_.seen()[0];
  EXPECT_EQ(report.second, static_cast<uint32_t>(estimates[0].number("estimate")));
  EXPECT_EQ(report.second, 1'200'000u);
  // All of the emulator's burst arrived within the calculation time.
  EXPECT_EQ(report.first, static_cast<uint32_t>(bursts[0].number("rate")));
  EXPECT_GT(report.first, 0u);
  // The fall-back, due 4000 ms after our burst, finds both estimates in.
  platform_clock_use_manual(platform_clock_ms());
  ASSERT_TRUE(timer_pass());  // the timer thread sleeps on the manual clock from now on
  platform_clock_advance_ms(tunnel_socket_fallback_estimate_ms + 100);
  ASSERT_TRUE(LogCapture::instance().wait_for("bandwidth fall-back timer expired"));
  EXPECT_FALSE(LogCapture::instance().contains("WARNING: Using fall back bandwidth estimation"));
  EXPECT_EQ(owner_.seen().size(), 1u);
}

TEST_F(TunnelBandwidthPeerTest, far_end_that_counts_half_the_burst_reports_about_29_percent) {
  start({"--bw-receive-bytes", "75000"});
  ASSERT_TRUE(eventually([&] { return !owner_.seen().empty(); }, 30'000)) << "no estimate";
  const std::vector<PeerRecord> estimates = emulator_->events("bw_estimate");
  ASSERT_EQ(estimates.size(), 1u);
  EXPECT_EQ(owner_.seen()[0].second, static_cast<uint32_t>(estimates[0].number("estimate")));
  ASSERT_EQ(estimates[0].number("announced"), 150'000) << "our burst was blocked on loopback";
  EXPECT_EQ(owner_.seen()[0].second, 351'471u);  // (1 - sqrt(0.5)) x 1,200,000
}

TEST_F(TunnelBandwidthPeerTest, far_end_that_never_answers_gives_0_0_once_4000_ms_after_the_burst) {
  start({"--bw-never-answer"}, false);
  platform_clock_use_manual(platform_clock_ms());
  tunnel_socket_start_bandwidth_test(tunnel());
  ASSERT_TRUE(LogCapture::instance().wait_for("bandwidth test: st = "));
  // The whole ramp in one step: the burst catches up, at most a packet a millisecond.
  platform_clock_advance_ms(tunnel_socket_test_duration_ms + 1);
  ASSERT_TRUE(LogCapture::instance().wait_for("Ending bandwidth test thread"));
  const uint64_t burst_end_ms = logged_number(logged_line("bandwidth test finished:"), "ct = ");
  ASSERT_EQ(burst_end_ms, timer_now());
  platform_clock_advance_ms(tunnel_socket_fallback_estimate_ms - 60);
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(owner_.seen().empty()) << "reported before 4000 ms";
  platform_clock_advance_ms(60);
  ASSERT_TRUE(eventually([&] { return !owner_.seen().empty(); }));
  EXPECT_EQ(owner_.seen()[0], std::make_pair(0u, 0u));
  EXPECT_TRUE(LogCapture::instance().contains("WARNING: Using fall back bandwidth estimation"));
  platform_clock_advance_ms(10'000);
  ASSERT_TRUE(timer_pass());
  EXPECT_EQ(owner_.seen().size(), 1u);
  // The far end records the packet on its own thread: wait for it to be written.
  EXPECT_TRUE(eventually([&] { return control_count("calc_bw_") >= 1; }));
  EXPECT_EQ(control_count("calc_bw_"), 1u);
  EXPECT_EQ(control_count("est_bw_"), 0u) << "no burst came, so nothing was estimated";
}

// The far end's burst came first and announces 4,294,967,295 ms: ours mirrors
// it, held to 10,000 ms.
TEST_F(TunnelBandwidthPeerTest, far_end_burst_announcing_0xffffffff_ms_starts_a_burst_no_longer_than_10000_ms) {
  start({"--bw-start-on-mux", "9", "--bw-announce-ms", "4294967295"}, false);
  platform_clock_use_manual(platform_clock_ms());
  const char go[] = "go";
  ASSERT_EQ(tunnel_socket_send(tunnel(), go, 2, 9, 1, 0), 2u);
  ASSERT_TRUE(LogCapture::instance().wait_for("bandwidth test: st = "));
  const std::string started = logged_line("bandwidth test: st = ");
  EXPECT_EQ(logged_number(started, "ttt = "), 10'000u) << started;
  EXPECT_EQ(logged_number(started, "ft = ") - logged_number(started, "st = "), 10'000u) << started;
  EXPECT_EQ(logged_number(logged_line("bandwidth calculation timer: t = "), "et = ") -
                logged_number(logged_line("bandwidth calculation timer: t = "), "t = "),
            12'000u);
  platform_clock_advance_ms(10'000);
  platform_clock_advance_ms(1);
  ASSERT_TRUE(LogCapture::instance().wait_for("Ending bandwidth test thread"));
  const std::string finished = logged_line("bandwidth test finished:");
  EXPECT_LE(logged_number(finished, "ct = "), logged_number(finished, "ft = ") + 1) << finished;
  EXPECT_LE(logged_number(finished, "bs = "), 750'000u) << finished;
  ASSERT_TRUE(eventually([&] { return !test_packets().empty(); }));
  for (const PeerRecord& packet : test_packets()) {
    ASSERT_EQ(packet.text("payload"), test_payload_hex(10'000));
  }
}

TEST_F(TunnelBandwidthPeerTest, teardown_during_the_burst_frees_the_tunnel_after_the_thread_and_announces_nothing) {
  start({"--bw-never-answer"});
  ASSERT_TRUE(eventually([&] { return test_packets().size() >= 5; }));
  owner_.tear_down(2);
  ASSERT_TRUE(LogCapture::instance().wait_for("Ending bandwidth test thread"));
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  EXPECT_FALSE(LogCapture::instance().contains("bandwidth test finished"));
  EXPECT_EQ(control_count("calc_bw_"), 0u);
  EXPECT_TRUE(owner_.seen().empty());
}

}  // namespace
