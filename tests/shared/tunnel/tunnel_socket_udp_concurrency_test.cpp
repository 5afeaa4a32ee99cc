// The client tunnel's UDP side against tools/mcu_emu.py --udp: probing to UDP
// media mode, probing given up (manual clock), "use_tcp" in UDP mode, which
// datagrams the UDP entry accepts from whom, a flood of those it ignores summarised by
// reason, and a teardown under traffic from
// several threads (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/net/udp_port_manager.h"
#include "shared/timer/timer.h"
#include "tests/shared/tunnel/tunnel_socket_peer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"
#include "tests/support/timer_pass.h"

namespace {

constexpr uint32_t loopback = 0x7F000001;
constexpr uint32_t peer_unique_id = 4242;
const std::string probe_text = "abcdefghijklmnopqrstuvwxyz0123456789";

UdpPortManager* port_manager = nullptr;
uint16_t client_udp_port = 0;

// Waits (bounded) until the port manager has service 3 on the client's port
// and idle, after the tests configured it there.
bool service3_settled(int limit_ms = 10'000) {
  return eventually([] {
    uint32_t interface = 0, address = 0;
    uint16_t configured = 0;
    return udp_port_manager_get_port(port_manager, 3, loopback, &interface, &address, &configured) &&
           configured == client_udp_port && !udp_port_manager_is_busy(port_manager, 3);
  }, limit_ms);
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string mux_datagram(uint8_t mux_id, uint32_t tunnel_id, const std::string& payload) {
  std::string bytes = {'m', 'u', 'x', static_cast<char>(mux_id), static_cast<char>(tunnel_id >> 24),
                       static_cast<char>(tunnel_id >> 16), static_cast<char>(tunnel_id >> 8),
                       static_cast<char>(tunnel_id), static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size()), 0x20, 0x0A};
  return bytes + payload;
}

// A plain UDP socket of the test's, bound to `address` (dotted) on a free port.
class TestUdpSender {
 public:
  explicit TestUdpSender(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  }
  ~TestUdpSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  int descriptor() const { return fd_; }
  bool send_to_client(const std::string& datagram) const {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(client_udp_port);
    target.sin_addr.s_addr = htonl(loopback);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
                    sizeof(target)) == static_cast<ssize_t>(datagram.size());
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The recording owner, plus raw datagrams and a configurable answer to the
// connected call-up.
struct UdpOwner : RecordingOwner {
  std::vector<std::string> raw;
  static void on_raw(void* user, const uint8_t* datagram, uint32_t length, uint32_t, uint16_t, uint32_t,
                     uint16_t) {
    auto* owner = static_cast<UdpOwner*>(user);
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->raw.emplace_back(reinterpret_cast<const char*>(datagram), length);
  }
  static int refuse(void* user, uint32_t tcp_mode) {
    (void)RecordingOwner::on_connected(user, tcp_mode);
    return 0;
  }
  static constexpr TunnelOwnerOps ops = {RecordingOwner::on_connected, RecordingOwner::on_data, on_raw, nullptr,
                                         RecordingOwner::on_closed};
  static constexpr TunnelOwnerOps refusing_ops = {refuse, RecordingOwner::on_data, on_raw, nullptr,
                                                  RecordingOwner::on_closed};
  static constexpr TunnelOwnerOps no_connected_ops = {nullptr, RecordingOwner::on_data, on_raw, nullptr,
                                                      RecordingOwner::on_closed};

  std::vector<uint32_t> connected_flags() {
    std::lock_guard<std::mutex> lock(mutex);
    return connected;
  }
  std::vector<std::string> payloads(uint8_t mux_id) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> matching;
    for (const Packet& packet : packets) {
      if (packet.mux_id == mux_id) matching.emplace_back(packet.payload.begin(), packet.payload.end());
    }
    return matching;
  }
  std::vector<std::string> raw_datagrams() {
    std::lock_guard<std::mutex> lock(mutex);
    return raw;
  }
};

// Service 3's thread may still be working through datagrams the tests sent
// when the last test ends: it is joined before the process's statics go.
class PortManagerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (port_manager == nullptr) return;
    udp_port_manager_destroy(port_manager);
    port_manager = nullptr;
  }
};
[[maybe_unused]] const ::testing::Environment* const port_manager_environment =
    ::testing::AddGlobalTestEnvironment(new PortManagerEnvironment);

class TunnelUdpTest : public ::testing::Test {
 protected:
  // Once per process: the module and service 3 serve every suite here.
  static void SetUpTestSuite() {
    if (port_manager != nullptr) return;
    tunnel_test_services_start();
    port_manager = udp_port_manager_create(4, log_output_register_category("UDP"));
    ASSERT_NE(port_manager, nullptr);
    ASSERT_TRUE(tunnel_test_module_start(port_manager));
    // Service 3 on a port the system picks.
    client_udp_port = loopback_udp_free_port();
    ASSERT_NE(client_udp_port, 0);
    ASSERT_TRUE(udp_port_manager_configure_port(port_manager, 3, client_udp_port, 0));
    ASSERT_TRUE(service3_settled());
  }
  void TearDown() override {
    platform_clock_use_real();
    owner_.tear_down(0);
    emulator_.reset();
    EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; })) << "tunnel not freed";
  }
  void start(std::vector<std::string> options, const TunnelOwnerOps* ops = &UdpOwner::ops) {
    emulator_ = std::make_unique<McuEmulator>(std::move(options));
    ASSERT_NE(emulator_->port(), 0);
    TunnelSocket* tunnel = tunnel_socket_create(ops, &owner_, "klav1");
    ASSERT_NE(tunnel, nullptr);
    owner_.adopt(tunnel);
    ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 1, 2, 2), 1);
  }
  TunnelSocket* tunnel() { return owner_.held_tunnel(); }
  std::vector<PeerRecord> heads(const char* kind) { return emulator_->heads(kind); }
  std::vector<PeerRecord> tcp_packets(long mux_id, const std::string& payload) {
    std::vector<PeerRecord> matching;
    for (const PeerRecord& record : emulator_->events("packet")) {
      if (record.number("mux_id") == mux_id && record.text("payload") == to_hex(payload)) matching.push_back(record);
    }
    return matching;
  }
  // Datagrams the emulator got from the client (dropped ones included).
  std::vector<PeerRecord> udp_datagrams(long mux_id, const std::string& payload) {
    std::vector<PeerRecord> matching;
    for (const PeerRecord& record : emulator_->events("udp")) {
      if (record.number("mux_id") == mux_id && record.text("payload") == to_hex(payload)) matching.push_back(record);
    }
    return matching;
  }
  void wait_for_udp_mode() {
    ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1; })) << "never connected";
    ASSERT_EQ(owner_.connected_flags(), std::vector<uint32_t>{0});
    ASSERT_EQ(tunnel_socket_is_udp_mode(tunnel()), 1);
  }

  UdpOwner owner_;
  std::unique_ptr<McuEmulator> emulator_;
};

TEST_F(TunnelUdpTest, udp_open_both_ways_puts_media_on_udp_and_sip_on_the_post) {
  start({"--udp"});
  wait_for_udp_mode();
  const std::string media = "media on two";
  EXPECT_EQ(tunnel_socket_send_control(tunnel(), media.data(), static_cast<uint32_t>(media.size()), 2, 1),
            media.size());
  const std::string sip = "INVITE sip:x SIP/2.0\r\n\r\n";
  (void)tunnel_socket_send_control(tunnel(), sip.data(), static_cast<uint32_t>(sip.size()), 0, 0);
  ASSERT_TRUE(eventually([&] { return udp_datagrams(2, media).size() == 1 && tcp_packets(0, sip).size() == 1; }));
  EXPECT_EQ(udp_datagrams(2, media)[0].text("head").substr(0, 8), "6d757802");  // "mux\x02"
  EXPECT_EQ(udp_datagrams(2, media)[0].number("tunnel_id"), static_cast<long>(peer_unique_id));
  EXPECT_TRUE(tcp_packets(2, media).empty()) << "media went over TCP as well";
  // Both "udp_seen" copies have reached the client by now or will be ignored:
  // UDP mode keeps its one GET and one POST and is reported once.
  ASSERT_TRUE(eventually([&] { return !tcp_packets(254, "udp_seen").empty(); }));
  EXPECT_EQ(heads("GET").size(), 1u);
  EXPECT_EQ(heads("POST").size(), 1u);
  EXPECT_EQ(owner_.connected_flags(), std::vector<uint32_t>{0});
  EXPECT_TRUE(tcp_packets(254, "use_tcp").empty());
}

struct DropCase {
  const char* name;
  std::vector<std::string> options;
};
class ProbeGiveUpTest : public TunnelUdpTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ProbeGiveUpTest, eight_probes_250_ms_apart_then_use_tcp_and_the_remaining_connections) {
  platform_clock_use_manual(platform_clock_ms());
  std::vector<std::string> options = {"--udp"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  start(options);
  const auto probes = [&] { return udp_datagrams(254, probe_text).size(); };
  // The first probe goes when the first answer arrives; each later one when
  // the clock has moved on by 250 ms.
  ASSERT_TRUE(eventually([&] { return probes() == 1 && heads("POST").size() == 1; }));
  for (size_t sent = 1; sent < 8; ++sent) {
    ASSERT_EQ(probes(), sent);
    ASSERT_EQ(heads("POST").size(), 1u) << "a second POST while probing";
    ASSERT_TRUE(tcp_packets(254, "use_tcp").empty());
    platform_clock_advance_ms(250);
    ASSERT_TRUE(eventually([&] { return probes() == sent + 1; })) << "probe " << sent + 1;
  }
  EXPECT_EQ(heads("POST").size(), 1u);
  EXPECT_TRUE(tcp_packets(254, "use_tcp").empty());
  EXPECT_EQ(owner_.connected_count(), 0u);
  platform_clock_advance_ms(250);
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return tcp_packets(254, "use_tcp").size() == 1; }));
  EXPECT_EQ(tcp_packets(254, "use_tcp")[0].number("conn"), heads("POST")[0].number("conn"));
  // The emulator records each new connection on a thread of its own.
  EXPECT_TRUE(eventually([&] { return heads("GET").size() == 2 && heads("POST").size() == 2; }));
  EXPECT_EQ(heads("GET").size(), 2u);
  EXPECT_EQ(heads("POST").size(), 2u);
  EXPECT_EQ(owner_.connected_flags(), std::vector<uint32_t>{1});
  EXPECT_EQ(probes(), 8u);
  EXPECT_EQ(tunnel_socket_is_udp_mode(tunnel()), 0);
}
INSTANTIATE_TEST_SUITE_P(Drops, ProbeGiveUpTest,
                         ::testing::Values(DropCase{"client_to_mcu", {"--drop-udp-in"}},
                                           // The far end sees our probes (udp_seen over TCP), we never see
                                           // its: the client waits in "far end sees us" until the eighth.
                                           DropCase{"mcu_to_client", {"--drop-udp-out"}},
                                           DropCase{"both_ways", {"--drop-udp-in", "--drop-udp-out"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The connect check is armed with the tunnel's own id at connect; the MCU's
// first answer hands out another (4242). A tunnel still probing at 7000 ms
// (UDP lost both ways, the probes only move with the clock) is closed all the
// same.
TEST_F(TunnelUdpTest, connect_check_survives_the_mcu_renaming_the_tunnel) {
  platform_clock_use_manual(platform_clock_ms());
  start({"--udp", "--drop-udp-in", "--drop-udp-out"});
  ASSERT_TRUE(eventually([&] { return udp_datagrams(254, probe_text).size() == 1 && heads("POST").size() == 1; }));
  const std::string first_get = heads("GET")[0].text("path");
  EXPECT_EQ(tunnel_socket_id(tunnel()), peer_unique_id);
  EXPECT_EQ(first_get.find("_" + std::to_string(peer_unique_id) + "_"), std::string::npos)
      << "the client's own id was already the MCU's: " << first_get;
  // The timer service fires timers due within 50 ms of a pass together, so a
  // pass that another timer starts just before 7000 ms may take the check with it.
  platform_clock_advance_ms(tunnel_socket_connect_check_ms - 51);
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(owner_.closed_reasons().empty())
      << "closed before 7000 ms, reason " << (owner_.closed_reasons().empty() ? 0u : owner_.closed_reasons()[0]);
  EXPECT_EQ(owner_.connected_count(), 0u) << "probing ended before the check";
  platform_clock_advance_ms(51);
  EXPECT_TRUE(eventually([&] { return !owner_.closed_reasons().empty(); }));
  platform_clock_use_real();
  EXPECT_EQ(owner_.closed_reasons(), std::vector<uint32_t>{tunnel_socket_reason_connection});
  EXPECT_TRUE(LogCapture::instance().contains("Tunnel socket " + std::to_string(peer_unique_id) +
                                              " disconnect: connection did not connect properly"));
}

// Which datagrams the UDP entry takes from whom, in UDP mode. Sent in order on
// one socket's queue, so the last (delivered) one shows the earlier ones have
// been handled.
struct SourceCase {
  const char* name;
  const char* source;
  uint8_t mux_id;
  std::string payload;
  bool delivered;
};

TEST_F(TunnelUdpTest, mux_datagrams_count_only_from_the_far_end_and_only_on_media_channels) {
  start({"--udp"});
  wait_for_udp_mode();
  const uint32_t ignored_before = tunnel_socket_get_statistics().udp_datagrams_ignored;
  const std::vector<SourceCase> cases = {
      {"media from another address", "127.0.0.2", 2, "spoofed media", false},
      {"close by UDP from the far end's address", "127.0.0.1", 254, std::string("close_3\0", 8), false},
      {"use_tcp by UDP", "127.0.0.1", 254, "use_tcp", false},
      {"udp_port_ by UDP", "127.0.0.1", 254, "udp_port_9", false},
      {"SIP by UDP", "127.0.0.1", 0, "BYE sip:x SIP/2.0\r\n\r\n", false},
      {"channel 4", "127.0.0.1", 4, "four", false},
      {"media from the far end's address, another port", "127.0.0.1", 2, "genuine media", true},
  };
  TestUdpSender other_address("127.0.0.2");
  TestUdpSender far_end_address("127.0.0.1");
  ASSERT_TRUE(other_address.bound()) << "127.0.0.2 is not usable here";
  ASSERT_TRUE(far_end_address.bound());
  size_t refused = 0;
  for (const SourceCase& entry : cases) {
    const TestUdpSender& sender = std::strcmp(entry.source, "127.0.0.1") == 0 ? far_end_address : other_address;
    ASSERT_TRUE(sender.send_to_client(mux_datagram(entry.mux_id, peer_unique_id, entry.payload))) << entry.name;
    refused += entry.delivered ? 0 : 1;
  }
  ASSERT_TRUE(eventually([&] { return owner_.payloads(2).size() == 1; }));
  EXPECT_EQ(owner_.payloads(2)[0], "genuine media");
  for (const SourceCase& entry : cases) {
    if (entry.mux_id != 2) {
      EXPECT_TRUE(owner_.payloads(entry.mux_id).empty()) << entry.name;
    }
  }
  EXPECT_TRUE(owner_.closed_reasons().empty()) << "a close by UDP was obeyed";
  EXPECT_EQ(owner_.connected_flags(), std::vector<uint32_t>{0}) << "a use_tcp by UDP was obeyed";
  EXPECT_EQ(tunnel_socket_get_statistics().udp_datagrams_ignored, ignored_before + refused);
  // Raw datagrams (not mux) still reach the first tunnel's owner from anywhere.
  ASSERT_TRUE(other_address.send_to_client(std::string("\x80\x60rtp-ish", 9)));
  ASSERT_TRUE(eventually([&] { return owner_.raw_datagrams().size() == 1; }));
  EXPECT_EQ(owner_.raw_datagrams()[0], std::string("\x80\x60rtp-ish", 9));
}

// Tunnel-shaped junk, 20,000 datagrams of each reason the UDP entry ignores: each reason's
// first few lines and summary lines with the count of the rest, which together account for
// every datagram, while the media of the far end still pass.
TEST_F(TunnelUdpTest, a_flood_of_ignored_datagrams_is_summarised_by_reason_and_every_one_counted) {
  start({"--udp"});
  wait_for_udp_mode();
  // The lines are written at Debug, where the client's "NETWORK" trace word puts them.
  (void)log_output_set_level_by_name("NETWORK", log_level_debug);
  log_summary_reset_all_for_tests();
  LogCapture::instance().clear();
  const uint32_t ignored_before = tunnel_socket_get_statistics().udp_datagrams_ignored;
  struct Reason {
    const char* why;
    uint32_t source;
    std::string datagram;
  };
  constexpr uint32_t other_address = 0x7F000002;
  const Reason reasons[] = {
      {"tunnel id 0", loopback, mux_datagram(2, 0, "media")},
      {"bad length", loopback, mux_datagram(2, peer_unique_id, "")},
      {"not accepted by UDP", loopback, mux_datagram(9, peer_unique_id, "unknown channel")},
      {"no such tunnel", loopback, mux_datagram(2, peer_unique_id + 1, "media")},
      {"not from the far end", other_address, mux_datagram(2, peer_unique_id, "spoofed")},
  };
  constexpr uint64_t kEach = 20'000;
  for (uint64_t i = 0; i < kEach; ++i)
    for (const Reason& reason : reasons)
      tunnel_socket_udp_packet_received(nullptr, reason.datagram.data(),
                                        static_cast<uint32_t>(reason.datagram.size()), reason.source, 40000);
  const std::string genuine = mux_datagram(2, peer_unique_id, "genuine media");
  tunnel_socket_udp_packet_received(nullptr, genuine.data(), static_cast<uint32_t>(genuine.size()), loopback,
                                    40000);
  log_summary_flush_all();
  (void)log_output_set_level_by_name("NETWORK", log_level_trace);
  EXPECT_EQ(tunnel_socket_get_statistics().udp_datagrams_ignored, ignored_before + 5 * kEach);
  ASSERT_EQ(owner_.payloads(2).size(), 1u);
  EXPECT_EQ(owner_.payloads(2)[0], "genuine media");
  const std::regex summary(R"(^Tunnel socket: ignored UDP datagrams \((.*)\) \.\.\. ([0-9,]+) more like this in )");
  std::map<std::string, uint64_t> accounted;
  std::map<std::string, size_t> lines;
  for (const LogCapture::Line& line : LogCapture::instance().lines()) {
    std::smatch match;
    if (std::regex_search(line.text, match, summary)) {
      std::string digits = match[2];
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      accounted[match[1]] += std::stoull(digits);
      ++lines[match[1]];
      continue;
    }
    for (const Reason& reason : reasons) {
      if (line.text.rfind("Tunnel socket: ignored UDP datagram from ", 0) == 0 &&
          line.text.size() > std::strlen(reason.why) &&
          line.text.compare(line.text.size() - std::strlen(reason.why), std::string::npos, reason.why) == 0) {
        ++accounted[reason.why];
        ++lines[reason.why];
      }
    }
  }
  for (const Reason& reason : reasons) {
    SCOPED_TRACE(reason.why);
    EXPECT_EQ(accounted[reason.why], kEach);
    // The first five, then a summary line at most every 10 s and one at the end.
    EXPECT_GE(lines[reason.why], log_summary_first_lines + 1);
    EXPECT_LT(lines[reason.why], 40u);
  }
}

TEST_F(TunnelUdpTest, use_tcp_in_udp_mode_calls_connected_again_and_moves_media_to_tcp) {
  start({"--udp", "--use-tcp-on-mux", "3"});
  wait_for_udp_mode();
  const std::string trigger = "media on three";
  EXPECT_EQ(tunnel_socket_send_control(tunnel(), trigger.data(), static_cast<uint32_t>(trigger.size()), 3, 1),
            trigger.size());
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 2; }));
  EXPECT_EQ(owner_.connected_flags(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(tunnel_socket_is_udp_mode(tunnel()), 0);
  // The missing connections open; the client answers with its own use_tcp,
  // which the far end ignores.
  ASSERT_TRUE(eventually([&] { return heads("GET").size() == 2 && heads("POST").size() == 2; }));
  const std::string media = "media on two again";
  const size_t udp_before = emulator_->events("udp").size();
  ASSERT_TRUE(eventually([&] {
    (void)tunnel_socket_send_control(tunnel(), media.data(), static_cast<uint32_t>(media.size()), 2, 1);
    return !tcp_packets(2, media).empty();
  }));
  EXPECT_TRUE(udp_datagrams(2, media).empty());
  EXPECT_EQ(emulator_->events("udp").size(), udp_before) << "media still went by UDP";
  EXPECT_TRUE(owner_.closed_reasons().empty());
}

struct RefusalCase {
  const char* name;
  const TunnelOwnerOps* ops;
  uint32_t reason;
  const char* logged;
};

TEST_F(TunnelUdpTest, udp_mode_refused_or_without_a_connected_call_up_closes_the_tunnel) {
  const RefusalCase cases[] = {
      {"refused", &UdpOwner::refusing_ops, tunnel_socket_reason_refused,
       "Disconnect: UDP connection was refused locally"},
      {"no call-up", &UdpOwner::no_connected_ops, tunnel_socket_reason_internal_error,
       "Disconnect: No call back for connection"},
  };
  for (const RefusalCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    LogCapture::instance().clear();
    start({"--udp"}, entry.ops);
    ASSERT_TRUE(eventually([&] { return !owner_.closed_reasons().empty(); }));
    EXPECT_EQ(owner_.closed_reasons(), std::vector<uint32_t>{entry.reason});
    EXPECT_TRUE(LogCapture::instance().contains(entry.logged));
    TearDown();
    owner_.closed.clear();
    owner_.connected.clear();
  }
}

TEST_F(TunnelUdpTest, service_3_losing_its_socket_fails_the_first_probe_and_connects_in_tcp_mode_at_once) {
  // The first answer waits until service 3, usable at connect, has moved to a
  // port another socket holds: the manager keeps retrying it and has no socket.
  char go[] = "/tmp/tunnel_udp_go_XXXXXX";
  const int fd = mkstemp(go);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::remove(go);
  start({"--udp", "--answer-when", go});
  TestUdpSender holder("127.0.0.1");
  sockaddr_in held{};
  socklen_t length = sizeof(held);
  ASSERT_EQ(::getsockname(holder.descriptor(), reinterpret_cast<sockaddr*>(&held), &length), 0);
  ASSERT_TRUE(udp_port_manager_configure_port(port_manager, 3, ntohs(held.sin_port), 0));
  platform_clock_use_manual(platform_clock_ms());
  std::fclose(std::fopen(go, "w"));
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1; }));
  std::remove(go);
  EXPECT_EQ(owner_.connected_flags(), std::vector<uint32_t>{1});
  EXPECT_EQ(heads("GET")[0].text("path").substr(heads("GET")[0].text("path").rfind('_')),
            "_udp" + std::to_string(client_udp_port));
  ASSERT_TRUE(eventually([&] { return tcp_packets(254, "use_tcp").size() == 1; }));
  EXPECT_TRUE(udp_datagrams(254, probe_text).empty());
  // Connected (state 4) well before the connect check, which then finds
  // nothing wrong.
  platform_clock_advance_ms(tunnel_socket_connect_check_ms + 100);
  ASSERT_TRUE(eventually([&] { return heads("GET").size() == 2 && heads("POST").size() == 2; }));
  const std::string sip = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  (void)tunnel_socket_send_control(tunnel(), sip.data(), static_cast<uint32_t>(sip.size()), 0, 0);
  ASSERT_TRUE(eventually([&] { return tcp_packets(0, sip).size() == 1; }));
  EXPECT_TRUE(owner_.closed_reasons().empty());
  platform_clock_use_real();
  // Service 3 back on its port for the other tests.
  ASSERT_TRUE(udp_port_manager_configure_port(port_manager, 3, client_udp_port, 0));
  ASSERT_TRUE(service3_settled(15'000));
}

// Connect, media and SIP from three threads while datagrams arrive by UDP,
// and a teardown in the middle of it all: every send after it returns 0 and
// the record is freed once the far end has let go.
TEST_F(TunnelUdpTest, teardown_under_traffic_from_three_threads) {
  start({"--udp"});
  wait_for_udp_mode();
  const uint32_t id = tunnel_socket_id(tunnel());
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sends{0};
  const auto sender = [&](uint8_t mux_id, int media) {
    const std::string payload(200, static_cast<char>('a' + mux_id));
    while (!stop.load()) {
      if (tunnel_socket_send_by_id(id, payload.data(), static_cast<uint32_t>(payload.size()), mux_id, media, 0) != 0) {
        sends.fetch_add(1);
      }
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(sender, 1, 1);
  threads.emplace_back(sender, 2, 1);
  threads.emplace_back(sender, 0, 0);
  threads.emplace_back([&] {
    TestUdpSender far_end("127.0.0.1");
    const std::string datagram = mux_datagram(3, peer_unique_id, "incoming media");
    while (!stop.load()) {
      (void)far_end.send_to_client(datagram);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(eventually([&] { return sends.load() > 300 && owner_.payloads(3).size() > 20; }));
  owner_.tear_down(2);
  EXPECT_EQ(tunnel_socket_send_by_id(id, "x", 1, 2, 1, 0), 0u);
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(owner_.closed_reasons().empty());
}

}  // namespace
