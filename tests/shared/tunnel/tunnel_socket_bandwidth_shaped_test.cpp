// The bandwidth test on a shaped path: in a network namespace of its own
// (unshare -rn), loopback at MTU 1500 and then shaped to 400 kbit/s with a
// token bucket, the estimates must be positive and below the unshaped ones.
// The test runs itself again inside the namespace, where the inner test
// measures both paths against tools/mcu_emu.py and prints its figures;
// tools/bandwidth_shaped_compare.sh puts them beside iperf3's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "shared/misc/log_output.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/timer/timer.h"
#include "tests/shared/tunnel/tunnel_socket_peer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/child_process.h"
#include "tests/support/late_wake_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr uint32_t loopback = 0x7F000001;
constexpr const char* inside_variable = "TB_BANDWIDTH_NAMESPACE";
constexpr const char* shaping = "tc qdisc replace dev lo root tbf rate 400kbit burst 4kb latency 100ms";

struct Estimates {
  uint32_t receive_bps = 0;
  uint32_t transmit_bps = 0;
  bool reported = false;
};

struct ShapedOwner : RecordingOwner {
  Estimates estimates;
  static int on_connected(void* user, uint32_t tcp_mode) {
    auto* owner = static_cast<ShapedOwner*>(user);
    const int accepted = RecordingOwner::on_connected(user, tcp_mode);
    TunnelSocket* tunnel = nullptr;
    {
      std::lock_guard<std::mutex> lock(owner->mutex);
      tunnel = owner->tunnel;
    }
    if (tunnel != nullptr) tunnel_socket_start_bandwidth_test(tunnel);
    return accepted;
  }
  static void on_bandwidth(void* user, uint32_t receive_bps, uint32_t transmit_bps) {
    auto* owner = static_cast<ShapedOwner*>(user);
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->estimates = Estimates{receive_bps, transmit_bps, true};
  }
  static constexpr TunnelOwnerOps ops = {on_connected, RecordingOwner::on_data, nullptr, on_bandwidth,
                                         RecordingOwner::on_closed};
};

// One bandwidth test against a fresh emulator, from connect to the estimates.
Estimates measure() {
  ShapedOwner owner;
  auto emulator = std::make_unique<McuEmulator>(std::vector<std::string>{});
  EXPECT_NE(emulator->port(), 0);
  TunnelSocket* tunnel = tunnel_socket_create(&ShapedOwner::ops, &owner, "klav1");
  EXPECT_NE(tunnel, nullptr);
  if (tunnel == nullptr) return {};
  {
    std::lock_guard<std::mutex> lock(owner.mutex);
    owner.tunnel = tunnel;
  }
  EXPECT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 0, 2, 2), 1);
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(owner.mutex);
        return owner.estimates.reported;
      },
      60'000));
  Estimates result;
  {
    std::lock_guard<std::mutex> lock(owner.mutex);
    result = owner.estimates;
  }
  owner.tear_down(0);
  emulator.reset();
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  return result;
}

bool command_works(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs inside the namespace only (the outer test sets the variable).
TEST(TunnelBandwidthShaped, inside_namespace) {
  if (std::getenv(inside_variable) == nullptr) GTEST_SKIP() << "runs inside the namespace the outer test makes";
  tunnel_test_services_start();
  ASSERT_TRUE(tunnel_test_module_start(nullptr));
  // At MTU 65536 the 4 kb bucket drops every large segment and TCP stalls.
  ASSERT_TRUE(command_works("ip link set lo up && ip link set lo mtu 1500"));
  const Estimates unshaped = measure();
  ASSERT_TRUE(command_works(shaping));
  // Our transmit figure is the far end's measurement of our burst, sent back
  // through the same 4 kb bucket behind the far end's own burst: on a slow run
  // it can come after the fall-back timer, which then reports 0 as it should.
  // On a loaded machine the bucket's drops can also hold both directions of
  // loopback in retransmission back-off for longer than a control text waits
  // for a writable connection (six tries over three seconds): our "calc_bw_"
  // is then dropped and counted, the far end never answers, and the fall-back
  // reports 0 again. Up to five measurements, so that such runs do not fail
  // the test, while an estimate that never comes still does.
  Estimates shaped;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    LogCapture::instance().clear();
    shaped = measure();
    std::printf("SHAPED attempt %d receive=%u transmit=%u control texts dropped=%zu\n", attempt,
                shaped.receive_bps, shaped.transmit_bps, LogCapture::instance().count("Dropped a control packet"));
    if (shaped.receive_bps > 0 && shaped.transmit_bps > 0) break;
  }
  std::printf("UNSHAPED receive=%u transmit=%u\n", unshaped.receive_bps, unshaped.transmit_bps);
  std::printf("SHAPED receive=%u transmit=%u\n", shaped.receive_bps, shaped.transmit_bps);
  std::fflush(stdout);
}

// The figures the inner test printed: {unshaped receive, transmit, shaped receive, transmit}.
bool read_figures(const std::string& output, std::vector<uint32_t>* figures) {
  unsigned values[4] = {};
  const size_t unshaped = output.find("UNSHAPED receive=");
  const size_t shaped = output.find("\nSHAPED receive=");
  if (unshaped == std::string::npos || shaped == std::string::npos) return false;
  if (std::sscanf(output.c_str() + unshaped, "UNSHAPED receive=%u transmit=%u", &values[0], &values[1]) != 2) return false;
  if (std::sscanf(output.c_str() + shaped + 1, "SHAPED receive=%u transmit=%u", &values[2], &values[3]) != 2) return false;
  figures->assign(values, values + 4);
  return true;
}

TEST(TunnelBandwidthShaped, estimates_on_a_400_kbit_path_are_positive_and_below_the_unshaped_ones) {
  if (!command_works("unshare -rn true")) GTEST_SKIP() << "unshare -rn is not available here";
  if (!command_works("unshare -rn sh -c 'ip link set lo up && " + std::string(shaping) + "'")) {
    GTEST_SKIP() << "ip or tc cannot shape loopback in a namespace here";
  }
  const std::string self = std::string(TB_BIN_DIR) + "/tunnel_socket_bandwidth_shaped_test";
  LateWakeProbe probe(10);
  ChildProcess inner({"unshare", "-rn", "env", std::string(inside_variable) + "=1", self,
                      "--gtest_filter=TunnelBandwidthShaped.inside_namespace"});
  ASSERT_TRUE(inner.started());
  const std::string output = inner.read_all();
  const int status = inner.wait();
  probe.stop();
  std::printf("%s", output.c_str());
  ASSERT_EQ(status, 0) << output;
  std::vector<uint32_t> figures;
  ASSERT_TRUE(read_figures(output, &figures)) << output;
  const uint32_t unshaped_receive = figures[0], unshaped_transmit = figures[1];
  const uint32_t shaped_receive = figures[2], shaped_transmit = figures[3];
  EXPECT_LT(shaped_receive, unshaped_receive);
  EXPECT_LT(shaped_transmit, unshaped_transmit);
  // Five measurements without an estimate on a machine that held threads back (a CPU
  // starved of time keeps the bucket's drops in retransmission back-off) say nothing
  // about the product; where threads woke on time they are a failure.
  if ((shaped_receive == 0 || shaped_transmit == 0) && probe.worst_ms() > 100)
    GTEST_SKIP() << "no shaped estimate in five measurements (receive " << shaped_receive
                 << ", transmit " << shaped_transmit << ") on a machine too loaded to judge: "
                 << "a 10 ms sleeper woke " << probe.worst_ms() << " ms late once";
  EXPECT_GT(shaped_receive, 0u);
  EXPECT_GT(shaped_transmit, 0u);
}

}  // namespace
