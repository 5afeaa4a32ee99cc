// The client tunnel against tools/mcu_emu.py on 127.0.0.1: the requests on the
// wire, the first answer and error answers, reassembly over loopback, close
// packets, short writes and a peer that stops reading, and the roll-over of
// proxied bodies at 15,000,000 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/socket_fault.h"
#include "shared/misc/log_output.h"
#include "shared/misc/text_buffer.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/net/udp_port_manager.h"
#include "shared/timer/timer.h"
#include "tests/shared/tunnel/tunnel_socket_peer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/runtime_start.h"
#include "tests/support/timer_pass.h"

namespace {

constexpr uint32_t loopback = 0x7F000001;
constexpr uint32_t peer_unique_id = 4242;

UdpPortManager* port_manager = nullptr;

std::string common_lines() {
  return "Host: 127.0.0.1\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
}

std::vector<uint8_t> mux_packet(uint8_t mux_id, uint32_t tunnel_id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes = {'m', 'u', 'x', mux_id,
                                static_cast<uint8_t>(tunnel_id >> 24), static_cast<uint8_t>(tunnel_id >> 16),
                                static_cast<uint8_t>(tunnel_id >> 8), static_cast<uint8_t>(tunnel_id),
                                static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()),
                                0x20, 0x0A};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t position = 0; position + 1 < hex.size(); position += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(position, 2), nullptr, 16)));
  }
  return bytes;
}

class TunnelPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tunnel_test_services_start();
    port_manager = udp_port_manager_create(4, log_output_register_category("UDP"));
    ASSERT_NE(port_manager, nullptr);
    ASSERT_TRUE(tunnel_test_module_start(port_manager));
  }
  void TearDown() override {
    owner_.tear_down(0);
    emulator_.reset();  // the peer goes: every connection ends
    EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; })) << "tunnel not freed";
  }
  // Starts the peer and a tunnel connected to it through port 80.
  void start(std::vector<std::string> options, int attempt_udp = 0, uint32_t send = 2, uint32_t receive = 2) {
    emulator_ = std::make_unique<McuEmulator>(std::move(options));
    ASSERT_NE(emulator_->port(), 0);
    TunnelSocket* tunnel = tunnel_socket_create(&RecordingOwner::ops, &owner_, "klav1");
    ASSERT_NE(tunnel, nullptr);
    owner_.adopt(tunnel);
    first_id_ = tunnel_socket_id(tunnel);
    ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, attempt_udp, send, receive), 1);
  }
  TunnelSocket* tunnel() { return owner_.held_tunnel(); }
  std::vector<PeerRecord> heads(const char* kind) { return emulator_->heads(kind); }
  std::vector<PeerRecord> control_packets(const std::string& text) {
    std::vector<PeerRecord> matching;
    for (const PeerRecord& record : emulator_->events("packet")) {
      if (record.number("mux_id") != MUX_ID_CONTROL) continue;
      const std::vector<uint8_t> payload = from_hex(record.text("payload"));
      if (std::string(payload.begin(), payload.end()) == text) matching.push_back(record);
    }
    return matching;
  }

  RecordingOwner owner_;
  std::unique_ptr<McuEmulator> emulator_;
  uint32_t first_id_ = 0;
};

TEST_F(TunnelPeerTest, requests_on_the_wire_without_udp) {
  start({});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("GET").size() == 2 && heads("POST").size() == 2; }));
  std::vector<PeerRecord> all = emulator_->events("head");
  ASSERT_GE(all.size(), 4u);
  // The far end numbers connections as it accepts them, which is the order the
  // client opened them in; heads read on parallel connections may be recorded
  // in another order.
  std::stable_sort(all.begin(), all.end(),
                   [](const PeerRecord& a, const PeerRecord& b) { return a.number("conn") < b.number("conn"); });
  EXPECT_EQ(all[0].text("text"), "GET /norvex_tunnel_klav1_v5_" + std::to_string(first_id_) + "_noudp HTTP/1.1\r\n" +
                                     common_lines() + "Accept: application/x-norvex-tunneled\r\n\r\n");
  const std::string post = "POST /norvex_tunnel_klav1_" + std::to_string(peer_unique_id) + " HTTP/1.1\r\n" +
                           common_lines() +
                           "Content-Type: application/x-norvex-tunneled\r\nContent-Length: 15000000\r\n\r\n";
  EXPECT_EQ(all[1].text("text"), post);
  // TCP mode opens the send connections first, then the receive connections.
  EXPECT_EQ(all[2].text("text"), post);
  EXPECT_EQ(all[3].text("text"), "GET /norvex_tunnel_klav1_" + std::to_string(peer_unique_id) + " HTTP/1.1\r\n" +
                                     common_lines() + "Accept: application/x-norvex-tunneled\r\n\r\n");
  EXPECT_EQ(owner_.connected[0], 1u);
  EXPECT_TRUE(control_packets("use_tcp").empty()) << "the far end was told nothing: UDP was never attempted";
}

TEST_F(TunnelPeerTest, requests_on_the_wire_with_udp_attempted) {
  // Service 3 on a port the system picks.
  platform_socket probe = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  sockaddr_storage bound{};
  ASSERT_TRUE(platform_socket_bind(probe, platform_socket_address_loopback(platform_socket_family::ipv4, 0)));
  ASSERT_TRUE(platform_socket_local_address(probe, &bound));
  const uint16_t udp_port = platform_socket_address_port(bound);
  platform_socket_close(probe);
  ASSERT_TRUE(udp_port_manager_configure_port(port_manager, 3, udp_port, 0));
  ASSERT_TRUE(eventually([&] {
    uint32_t interface = 0, address = 0;
    uint16_t configured = 0;
    return udp_port_manager_get_port(port_manager, 3, loopback, &interface, &address, &configured) &&
           configured == udp_port;
  }));
  start({}, 1);
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("GET").size() == 2 && heads("POST").size() == 2; }));
  EXPECT_EQ(emulator_->events("head")[0].text("path"),
            "/norvex_tunnel_klav1_v5_" + std::to_string(first_id_) + "_udp" + std::to_string(udp_port));
  // Nothing answers the probes at the peer's UDP port, so after the eighth the
  // tunnel falls back to TCP and says so first.
  ASSERT_TRUE(eventually([&] { return control_packets("use_tcp").size() == 1; }));
  const PeerRecord use_tcp = control_packets("use_tcp")[0];
  EXPECT_EQ(use_tcp.number("offset"), 0);
  EXPECT_EQ(use_tcp.number("tunnel_id"), static_cast<long>(peer_unique_id));
  (void)udp_port_manager_configure_port(port_manager, 3, 0, 0);
}

TEST_F(TunnelPeerTest, captured_requests_are_well_formed_http) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  char capture[] = "/tmp/tunnel_capture_XXXXXX";
  const int fd = mkstemp(capture);
  ASSERT_GE(fd, 0);
  close(fd);
  start({});
  const std::string filter = "tcp port " + std::to_string(emulator_->port());
  ChildProcess tshark({"sh", "-c",
                       "exec tshark -q -i lo -f '" + filter + "' -a duration:3 -w " + std::string(capture) +
                           " 2>&1"});
  // tshark names the interface, then says when the capture has really begun.
  std::string first;
  for (int line = 0; line < 8 && first.find("Capture started") == std::string::npos; ++line) {
    const std::string next = tshark.read_line();
    if (next.empty()) break;
    first = next;
  }
  if (first.find("Capture started") == std::string::npos) {
    std::remove(capture);
    GTEST_SKIP() << "capture on lo is not permitted here: " << first;
  }
  // A second tunnel on the same peer, captured from its first request on.
  owner_.tear_down(1);
  ASSERT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  RecordingOwner second;
  TunnelSocket* tunnel = tunnel_socket_create(&RecordingOwner::ops, &second, "klav1");
  ASSERT_NE(tunnel, nullptr);
  {
    std::lock_guard<std::mutex> lock(second.mutex);
    second.tunnel = tunnel;
  }
  ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 0, 2, 2), 1);
  ASSERT_TRUE(eventually([&] { return second.connected_count() == 1; }));
  tshark.wait();
  second.tear_down(1);
  const std::string read = "tshark -r " + std::string(capture) + " -d tcp.port==" + std::to_string(emulator_->port()) +
                           ",http -o http.desegment_body:FALSE ";
  ChildProcess requests({"sh", "-c", read + "-Y http.request -T fields -e http.request.method 2>/dev/null"});
  const std::string methods = requests.read_all();
  ChildProcess malformed({"sh", "-c", read + "-Y _ws.malformed 2>/dev/null"});
  const std::string bad = malformed.read_all();
  std::remove(capture);
  EXPECT_NE(methods.find("GET"), std::string::npos) << methods;
  EXPECT_NE(methods.find("POST"), std::string::npos) << methods;
  EXPECT_EQ(bad, "") << "tshark flags malformed requests";
}

struct AnswerCase {
  const char* name;
  std::vector<std::string> options;
  int attempt_udp;
  uint32_t reason;  // 0: the tunnel stays up
};

TEST_F(TunnelPeerTest, first_answers_and_statuses_give_their_close_reasons) {
  const std::vector<AnswerCase> cases = {
      {"no unique_id", {"--answer-text", "udp_port=5082\\r\\ntunnel_version=5\\r\\n\\r\\n"}, 0, 5},
      {"unique_id=0", {"--unique-id", "0"}, 0, 5},
      {"tunnel_version=4", {"--tunnel-version", "4"}, 0, 5},
      {"404", {"--status", "404"}, 0, 4},
      {"500", {"--status", "500"}, 0, 9},
      {"502", {"--status", "502"}, 0, 8},
      {"404 with close 6", {"--status", "404", "--close-reason", "6"}, 0, 6},
      {"403", {"--status", "403"}, 0, 3},
      {"580", {"--status", "580"}, 0, 3},
  };
  for (const AnswerCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    start(entry.options, entry.attempt_udp);
    ASSERT_TRUE(eventually([&] { return !owner_.closed_reasons().empty(); }));
    EXPECT_EQ(owner_.closed_reasons(), std::vector<uint32_t>{entry.reason});
    TearDown();
    owner_.closed.clear();
    owner_.connected.clear();
  }
}

TEST_F(TunnelPeerTest, udp_port_0_takes_tcp_mode_without_telling_the_far_end) {
  start({"--udp-port", "0"}, 1);
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  EXPECT_EQ(owner_.connected[0], 1u);
  EXPECT_TRUE(control_packets("use_tcp").empty());
  EXPECT_TRUE(owner_.closed_reasons().empty());
}

TEST_F(TunnelPeerTest, status_204_closes_nothing) {
  start({"--status", "204"});
  // Each GET is answered and then left open by the peer; the tunnel waits for
  // its first answer (the connect check, 7 s later, would end it).
  ASSERT_TRUE(eventually([&] { return heads("GET").size() == 1; }));
  ASSERT_TRUE(LogCapture::instance().wait_for("HTTP 204 answer taken; connection stays"));
  EXPECT_TRUE(owner_.closed_reasons().empty());
}

TEST_F(TunnelPeerTest, reassembly_over_loopback_delivers_every_packet) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  std::vector<uint8_t> body;
  std::vector<RecordingOwner::Packet> sent;
  std::string cuts;
  for (int index = 0; index < 200; ++index) {
    if (index % 50 == 0) {
      const std::vector<uint8_t> filler = mux_packet(MUX_ID_PADDING, peer_unique_id, {});
      body.insert(body.end(), filler.begin(), filler.end());
    }
    RecordingOwner::Packet item{static_cast<uint8_t>(random() % 253), std::vector<uint8_t>(1 + random() % 8192)};
    for (uint8_t& byte : item.payload) byte = static_cast<uint8_t>(random());
    const size_t header = body.size();
    if (index % 20 == 0) cuts += std::to_string(header + 1 + random() % 14) + ",";
    const std::vector<uint8_t> bytes = mux_packet(item.mux_id, peer_unique_id, item.payload);
    body.insert(body.end(), bytes.begin(), bytes.end());
    sent.push_back(std::move(item));
  }
  char path[] = "/tmp/tunnel_get_body_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  start({"--get-body", path, "--split", cuts});
  ASSERT_TRUE(eventually([&] { return owner_.packet_count() == sent.size(); }));
  std::remove(path);
  std::lock_guard<std::mutex> lock(owner_.mutex);
  for (size_t index = 0; index < sent.size(); ++index) {
    ASSERT_EQ(owner_.packets[index].mux_id, sent[index].mux_id) << index;
    ASSERT_EQ(owner_.packets[index].payload, sent[index].payload) << index;
  }
}

// The user's hang-up (2) reaches the far end as an ordinary close (1); the
// SIP stack's 105 goes out as it is. Neither is reported back to the owner.
struct TeardownCase {
  uint32_t reason;
  const char* close_text;
};
class TeardownTest : public TunnelPeerTest, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownTest, teardown_sends_the_close_packet_on_every_post) {
  start({});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  owner_.tear_down(GetParam().reason);
  const std::string text(GetParam().close_text, std::strlen(GetParam().close_text) + 1);  // with its NUL
  ASSERT_TRUE(eventually([&] { return control_packets(text).size() == 2; }));
  const std::vector<PeerRecord> closes = control_packets(text);
  EXPECT_NE(closes[0].number("conn"), closes[1].number("conn"));
  EXPECT_EQ(closes[0].number("length"), static_cast<long>(text.size()));
  EXPECT_TRUE(owner_.closed_reasons().empty());
}
INSTANTIATE_TEST_SUITE_P(Reasons, TeardownTest,
                         ::testing::Values(TeardownCase{2, "close_1"}, TeardownCase{105, "close_105"}));

std::string status_page() {
  static char storage[8192];
  TextBuffer page = text_buffer_over(storage);
  tunnel_socket_status_page(&page, 0);
  return std::string(storage, static_cast<size_t>(page.length));
}

TEST_F(TunnelPeerTest, status_page_of_a_running_tunnel_has_its_exact_lines) {
  start({});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  const std::string page = status_page();
  const std::string tunnel_lines = "Tunnel socket " + std::to_string(peer_unique_id) +
                                   ":\n\tConnection Mode: TCP\n\tTCP Mode: Direct\n\tConnection running\n\n"
                                   "\tSend Connections: 2. 2 open of which 0 are closing \n\t\tSocket 0: port: ";
  EXPECT_NE(page.find(tunnel_lines), std::string::npos) << page;
  EXPECT_NE(page.find("\tRecv Connections: 2. 2 open of which 0 are closing \n\t\tSocket 0: port: "),
            std::string::npos) << page;
  EXPECT_EQ(page.rfind("\nNum objects created/destroyed = ", 0), 0u) << page;
  EXPECT_NE(page.find(" bytes sent \n"), std::string::npos) << page;
  EXPECT_NE(page.find(" bytes recv \n"), std::string::npos) << page;
  static char html_storage[8192];
  TextBuffer html = text_buffer_over(html_storage);
  tunnel_socket_status_page(&html, 1);
  EXPECT_NE(std::string(html_storage).find("&nbsp;&nbsp;&nbsp;&nbsp;Connection running<br>\n<br>\n"),
            std::string::npos) << html_storage;
}

TEST_F(TunnelPeerTest, record_is_freed_once_the_far_end_closes_without_waiting_for_the_grace) {
  start({});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  // Frozen time: only the far end's close can free the record.
  platform_clock_use_manual(platform_clock_ms());
  owner_.tear_down(2);
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  platform_clock_use_real();
}

// The socket layer's blocked calls while nothing of a test's tunnel runs: the
// most seen while the send-connection reader made two passes (it leaves its
// wait for a moment on each, every 200 ms), so the samples span one whole wait
// of it however late a loaded machine runs either thread. The deadline only
// ends a run whose reader never passes.
uint64_t idle_waiting_calls() {
  uint64_t most = 0;
  uint64_t pass_ms = tunnel_socket_state().reader_pass_ms.load();
  int passes = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (passes < 2 && std::chrono::steady_clock::now() < give_up) {
    most = std::max(most, platform_socket_get_stats().waiting_calls);
    const uint64_t now_pass_ms = tunnel_socket_state().reader_pass_ms.load();
    if (now_pass_ms != pass_ms) {
      pass_ms = now_pass_ms;
      ++passes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(passes, 2) << "the send-connection reader made no passes";
  return most;
}

TEST_F(TunnelPeerTest, receive_connections_kept_by_the_far_end_are_shut_after_five_seconds) {
  const uint64_t idle = idle_waiting_calls();
  start({"--hold-get"});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  // Only receive threads blocked in their read wait for the far end: one that
  // is still handing on an answer when the teardown comes ends with it, as it
  // should. So the teardown waits until both GETs are answered (nothing more
  // comes on them), no answer byte is left unread, and then both threads are
  // back in their read (checked in that order).
  ASSERT_TRUE(eventually([&] {
    if (emulator_->events("get_answered").size() != 2) return false;
    platform_socket_poll_entry entries[2];
    for (uint32_t index = 0; index < 2; ++index) {
      entries[index] = platform_socket_poll_entry{tunnel()->receive[index].socket.load(), platform_socket_readable, 0};
      if (entries[index].socket == platform_socket_none) return false;
    }
    if (platform_socket_poll(entries, 2, 0) != 0) return false;
    return platform_socket_get_stats().waiting_calls == idle + 2;
  })) << platform_socket_get_stats().waiting_calls << " calls waiting, " << idle << " before the tunnel";
  platform_clock_use_manual(platform_clock_ms());
  owner_.tear_down(2);
  ASSERT_TRUE(eventually([&] { return emulator_->events("get_shut").size() + emulator_->events("get_closed").size() == 2; }));
  const std::string expected = "Tunnel socket " + std::to_string(peer_unique_id) +
                               ":\n\tConnection Mode: TCP\n\tTCP Mode: Direct\n\tLocal teardown started. reason = 2\n";
  EXPECT_NE(status_page().find(expected), std::string::npos) << status_page();
  platform_clock_advance_ms(tunnel_socket_receive_grace_ms - 1);
  // A reader pass at the last millisecond of the grace period leaves the record
  // alone. A pass that began before the clock moved ends in a wait that only
  // the clock or a wake-up ends, so the reader is woken until it has passed.
  const uint64_t last_grace_ms = platform_clock_ms();
  ASSERT_TRUE(eventually([&] {
    if (tunnel_socket_state().reader_pass_ms.load() >= last_grace_ms) return true;
    tunnel_socket_wake_reader();
    return false;
  }));
  EXPECT_EQ(tunnel_socket_count(), 1u) << "shut before the grace period ran out";
  EXPECT_NE(status_page().find("Local teardown started. reason = 2"), std::string::npos);
  // The send-connection reader checks the grace on its passes, a fifth of a
  // second apart (on the manual clock too).
  platform_clock_advance_ms(1);
  platform_clock_advance_ms(250);
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  platform_clock_use_real();
}

TEST_F(TunnelPeerTest, send_by_id_on_a_destroyed_tunnel_returns_0_and_touches_nothing) {
  start({});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  const uint8_t media[] = {1, 2, 3, 4};
  ASSERT_EQ(tunnel_socket_send_by_id(peer_unique_id, media, sizeof(media), 2, 1, 0), sizeof(media));
  ASSERT_TRUE(eventually([&] { return emulator_->events("packet").size() == 1; }));
  owner_.tear_down(2);
  ASSERT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  const tunnel_socket_statistics before = tunnel_socket_get_statistics();
  EXPECT_EQ(tunnel_socket_send_by_id(peer_unique_id, media, sizeof(media), 2, 1, 0), 0u);
  EXPECT_EQ(tunnel_socket_send_by_id(peer_unique_id, media, sizeof(media), MUX_ID_CONTROL, 0, 0), 0u);
  const tunnel_socket_statistics after = tunnel_socket_get_statistics();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << "a send on a gone tunnel changed the counters";
  // Once the far end has seen both POSTs end, nothing more can reach it on them.
  ASSERT_TRUE(eventually([&] { return emulator_->events("closed").size() >= 2; }));
  size_t media_packets = 0;
  for (const PeerRecord& record : emulator_->events("packet")) media_packets += record.number("mux_id") == 2;
  EXPECT_EQ(media_packets, 1u);
}

TEST_F(TunnelPeerTest, get_accepted_but_never_answered_closes_with_reason_4_at_7000_ms) {
  platform_clock_use_manual(platform_clock_ms());
  start({"--never-answer"});
  ASSERT_TRUE(eventually([&] { return heads("GET").size() == 1; }));
  // The timer service fires timers due within 50 ms of a pass together, so a pass
  // that another timer starts just before 7000 ms may take the check with it.
  platform_clock_advance_ms(tunnel_socket_connect_check_ms - 51);
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(owner_.closed_reasons().empty())
      << "closed before 7000 ms, reason " << (owner_.closed_reasons().empty() ? 0u : owner_.closed_reasons()[0]);
  platform_clock_advance_ms(51);
  EXPECT_TRUE(eventually([&] { return !owner_.closed_reasons().empty(); }));
  platform_clock_use_real();
  EXPECT_EQ(owner_.closed_reasons(), std::vector<uint32_t>{tunnel_socket_reason_connection});
}

// The MCU's error answer on a POST may reach the client in two reads, cut
// anywhere: the client keeps the first part and still closes with the
// answer's reason. The emulator answers a packet of mux id 7 on the POST it
// came on, cut where the packet says.
TEST_F(TunnelPeerTest, post_answer_404_cut_at_every_byte_closes_with_reason_4) {
  start({"--post-answer-on-mux", "7"}, 0, 1, 1);
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1; }));
  owner_.tear_down(0);
  ASSERT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  // "HTTP/1.1 404 Error\r\nContent-Length: 20\r\n\r\n" and a close packet with reason 4.
  constexpr size_t answer_bytes = 42 + 20;
  const uint32_t held_before = tunnel_socket_get_statistics().answers_held;
  for (size_t cut = 1; cut < answer_bytes; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // The owner outlives its tunnel, also when an assertion ends the test early.
    struct Scoped {
      RecordingOwner owner;
      ~Scoped() {
        owner.tear_down(0);
        EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; })) << "tunnel not freed";
      }
    } scoped;
    RecordingOwner& owner = scoped.owner;
    TunnelSocket* tunnel = tunnel_socket_create(&RecordingOwner::ops, &owner, "klav1");
    ASSERT_NE(tunnel, nullptr);
    owner.adopt(tunnel);
    ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 0, 1, 1), 1);
    ASSERT_TRUE(eventually([&] { return owner.connected_count() == 1; }));
    // Sent at once on the one POST (a media send is not deferred).
    const std::string trigger = "404 " + std::to_string(cut) + " 4";
    ASSERT_EQ(tunnel_socket_send_control(tunnel, trigger.data(), static_cast<uint32_t>(trigger.size()), 7, 1),
              trigger.size());
    ASSERT_TRUE(eventually([&] { return !owner.closed_reasons().empty(); }));
    EXPECT_EQ(owner.closed_reasons(), std::vector<uint32_t>{tunnel_socket_reason_connection});
  }
  const std::vector<PeerRecord> answers = emulator_->events("post_answer");
  ASSERT_EQ(answers.size(), answer_bytes - 1);
  EXPECT_EQ(answers[0].number("length"), static_cast<long>(answer_bytes));
  // Loopback keeps the two writes apart nearly always; at least some cuts
  // must have reached the reader as two reads for this test to mean anything.
  EXPECT_GT(tunnel_socket_get_statistics().answers_held, held_before);
}

// A hook that cuts every TCP send of the product to a few hundred bytes.
platform_socket_fault short_writes(void*, const platform_socket_fault_query& query) {
  platform_socket_fault fault;
  if (query.operation == platform_socket_operation::tcp_send) fault.max_bytes = 300;
  return fault;
}

TEST_F(TunnelPeerTest, short_writes_complete_before_the_next_packet) {
  start({});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  platform_socket_set_fault_hook(short_writes, nullptr);
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> sent;
  for (int index = 0; index < 300; ++index) {
    std::vector<uint8_t> payload(1 + random() % 1500);
    for (uint8_t& byte : payload) byte = static_cast<uint8_t>(random());
    if (tunnel_socket_send(tunnel(), payload.data(), static_cast<uint32_t>(payload.size()), 1, 1, 0) != 0) {
      sent.push_back(std::move(payload));
    }
  }
  platform_socket_set_fault_hook(nullptr, nullptr);
  ASSERT_FALSE(sent.empty());
  // The rests go out before anything else: one more packet pushes the last one.
  const std::vector<uint8_t> last(10, 9);
  ASSERT_TRUE(eventually([&] {
    (void)tunnel_socket_send(tunnel(), last.data(), static_cast<uint32_t>(last.size()), 2, 1, 0);
    size_t media = 0;
    for (const PeerRecord& record : emulator_->events("packet")) media += record.number("mux_id") == 1 ? 1 : 0;
    return media == sent.size();
  })) << "sent " << sent.size() << ", peer saw " << emulator_->events("packet").size() << " packets and "
      << emulator_->events("bad").size() << " bad streams, media " << [&] { size_t media = 0; for (const PeerRecord& record : emulator_->events("packet")) media += record.number("mux_id") == 1 ? 1 : 0; return media; }();
  EXPECT_TRUE(emulator_->events("bad").empty()) << emulator_->events("bad")[0].line;
  // Each packet arrives once and whole; on each connection in the order sent.
  std::vector<bool> seen(sent.size(), false);
  std::map<long, size_t> last_on_connection;
  for (const PeerRecord& record : emulator_->events("packet")) {
    if (record.number("mux_id") != 1) continue;
    const std::vector<uint8_t> payload = from_hex(record.text("payload"));
    size_t index = 0;
    while (index < sent.size() && (seen[index] || sent[index] != payload)) ++index;
    ASSERT_LT(index, sent.size()) << "a packet that was never sent, or twice";
    seen[index] = true;
    const long connection = record.number("conn");
    if (last_on_connection.count(connection) != 0) {
      EXPECT_GT(index, last_on_connection[connection]);
    }
    last_on_connection[connection] = index;
  }
}

platform_socket_fault full_connections(void*, const platform_socket_fault_query& query) {
  platform_socket_fault fault;
  fault.would_block = query.operation == platform_socket_operation::tcp_send;
  return fault;
}

TEST_F(TunnelPeerTest, peer_that_stops_reading_drops_media_at_once_and_sip_after_six_attempts) {
  start({"--no-read-post"});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  // Fill the connections, then make every further write find them full.
  const std::vector<uint8_t> media(1200, 0x33);
  for (int index = 0; index < 2000; ++index) {
    (void)tunnel_socket_send_control(tunnel(), media.data(), static_cast<uint32_t>(media.size()), 2, 1);
  }
  platform_socket_set_fault_hook(full_connections, nullptr);
  const uint32_t dropped_before = tunnel_socket_get_statistics().packets_dropped_no_connection;
  EXPECT_EQ(tunnel_socket_send_control(tunnel(), media.data(), static_cast<uint32_t>(media.size()), 2, 1), 0u);
  EXPECT_EQ(tunnel_socket_get_statistics().packets_dropped_no_connection, dropped_before + 1);
  // The SIP packet waits on the queue thread, on the manual clock.
  platform_clock_use_manual(platform_clock_ms());
  const uint32_t control_before = tunnel_socket_get_statistics().control_packets_dropped;
  const std::vector<uint8_t> sip(500, 'S');
  EXPECT_EQ(tunnel_socket_send_control(tunnel(), sip.data(), static_cast<uint32_t>(sip.size()), 0, 0), 0u);
  // Media senders on other threads are not held up meanwhile.
  std::atomic<int> media_done{0};
  std::thread media_sender([&] {
    for (int index = 0; index < 50; ++index) {
      (void)tunnel_socket_send_control(tunnel(), media.data(), static_cast<uint32_t>(media.size()), 2, 1);
    }
    media_done = 1;
  });
  EXPECT_TRUE(eventually([&] { return media_done.load() == 1; }, 5000));
  media_sender.join();
  EXPECT_EQ(tunnel_socket_get_statistics().control_packets_dropped, control_before);
  for (int step = 0; step < 6 && tunnel_socket_get_statistics().control_packets_dropped == control_before; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform_clock_advance_ms(tunnel_socket_control_wait_ms);
    EXPECT_TRUE(step == 5 || tunnel_socket_get_statistics().control_packets_dropped == control_before)
        << "dropped after " << step + 1 << " waits";
  }
  EXPECT_TRUE(eventually([&] {
    platform_clock_advance_ms(10);
    return tunnel_socket_get_statistics().control_packets_dropped == control_before + 1;
  })) << [] {
    std::string lines;
    for (const auto& line : LogCapture::instance().lines()) lines += line.text + "\n";
    return lines.substr(lines.size() > 3000 ? lines.size() - 3000 : 0);
  }();
  // A full deferred-send queue loses SIP packets: each loss is counted and logged.
  const uint32_t lost_before = tunnel_socket_get_statistics().deferred_packets_lost;
  const std::vector<uint8_t> big_sip(2000, 'S');
  for (int index = 0; index < 12; ++index) {
    (void)tunnel_socket_send_control(tunnel(), big_sip.data(), static_cast<uint32_t>(big_sip.size()), 0, 0);
  }
  EXPECT_GE(tunnel_socket_get_statistics().deferred_packets_lost, lost_before + 3);
  EXPECT_TRUE(LogCapture::instance().contains("deferred send queue full"));
  platform_clock_use_real();
  platform_socket_set_fault_hook(nullptr, nullptr);
}

TEST_F(TunnelPeerTest, proxied_post_bodies_end_at_exactly_15000000_bytes) {
  start({"--proxy-rollover", "--record-payload-limit", "0"});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1 && heads("POST").size() == 2; }));
  std::vector<uint8_t> payload(8192, 0x44);
  const uint32_t sizes[] = {8192, 1300, 8000, 200, 4096, 8192, 7777};
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t index = 0; std::chrono::steady_clock::now() < deadline; ++index) {
    if (index % 1024 == 0 && !emulator_->events("body_end").empty()) break;
    const uint32_t size = sizes[index % 7];
    const uint32_t written = tunnel_socket_send(tunnel(), payload.data(), size, 1, 1, 0);
    sent += written;
    if (written == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (sent > 40'000'000) break;
  }
  ASSERT_TRUE(eventually([&] { return !emulator_->events("body_end").empty(); }));
  for (const PeerRecord& record : emulator_->events("body_end")) EXPECT_EQ(record.number("bytes"), 15'000'000);
  EXPECT_TRUE(emulator_->events("bad").empty()) << emulator_->events("bad")[0].line;
  EXPECT_GE(heads("POST").size(), 3u);  // the next body opened before this one ended
}

class ReceiveRolloverTest : public TunnelPeerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiveRolloverTest, proxied_get_opens_one_more_near_the_end_and_shuts_at_the_end) {
  start({"--proxy", "--rollover-body", "--filler", std::to_string(GetParam())}, 0, 1, 1);
  ASSERT_TRUE(eventually([&] { return !emulator_->events("get_shut").empty(); }, 30'000));
  const std::vector<PeerRecord> marks = emulator_->events("get_mark");
  ASSERT_EQ(marks.size(), 4u);
  // Before 14,995,500 bytes one GET; a moment after it, two.
  EXPECT_LT(marks[0].number("sent"), 14'995'500);
  EXPECT_EQ(marks[1].number("gets"), 1);
  EXPECT_GE(marks[2].number("sent"), 14'995'500);
  EXPECT_EQ(marks[3].number("gets"), 2);
  EXPECT_EQ(emulator_->events("get_shut")[0].number("sent"), 15'000'000);
  EXPECT_TRUE(owner_.closed_reasons().empty());
}

INSTANTIATE_TEST_SUITE_P(Endings, ReceiveRolloverTest, ::testing::Values(0, 1, 11, 12));

}  // namespace

namespace {

TEST_F(TunnelPeerTest, connect_checks_its_arguments) {
  emulator_ = std::make_unique<McuEmulator>(std::vector<std::string>{});
  struct Case {
    uint32_t send;
    uint32_t receive;
    const char* logged;
  };
  const Case cases[] = {
      {0, 2, "Cannot have 0 transmit connections for outgoing stream."},
      {2, 0, "Cannot have 0 receive connections for outgoing stream."},  // was accepted unchecked
      {11, 2, "Number of tx streams requested (11) is greater than maximum (10)"},
      {2, 11, "Number of rx streams requested (11) is greater than maximum (10)"},
  };
  RecordingOwner owner;
  TunnelSocket* tunnel = tunnel_socket_create(&RecordingOwner::ops, &owner, "klav1");
  ASSERT_NE(tunnel, nullptr);
  owner.tunnel = tunnel;
  for (const Case& entry : cases) {
    LogCapture::instance().clear();
    EXPECT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 0, entry.send, entry.receive), 0) << entry.logged;
    EXPECT_TRUE(LogCapture::instance().contains(entry.logged)) << entry.logged;
  }
  EXPECT_TRUE(emulator_->events("head").empty());
  ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 0, 1, 1), 1);
  LogCapture::instance().clear();
  EXPECT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 0, 1, 1), 0);
  EXPECT_TRUE(LogCapture::instance().contains("Tunnel socket is already initialised"));
  owner.tear_down(1);
}

TEST_F(TunnelPeerTest, unanswered_connect_fails_after_five_seconds) {
  // A listener whose accept queue is full drops further SYNs unanswered.
  const platform_socket listener = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  ASSERT_TRUE(platform_socket_bind(listener, platform_socket_address_loopback(platform_socket_family::ipv4, 0)));
  ASSERT_TRUE(platform_socket_listen(listener, 0));
  sockaddr_storage bound{};
  ASSERT_TRUE(platform_socket_local_address(listener, &bound));
  const uint16_t port = platform_socket_address_port(bound);
  std::vector<platform_socket> fillers;
  for (int index = 0; index < 2; ++index) {
    fillers.push_back(platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp));
    ASSERT_TRUE(platform_socket_set_non_blocking(fillers.back(), true));
    (void)platform_socket_connect(fillers.back(), platform_socket_address_v4(loopback, port));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(platform_port_override_add(80, port));
  platform_clock_use_manual(platform_clock_ms());
  TunnelSocket* tunnel = tunnel_socket_create(&RecordingOwner::ops, &owner_, "klav1");
  ASSERT_NE(tunnel, nullptr);
  owner_.adopt(tunnel);
  std::atomic<int> result{-1};
  // The connect has read the clock for its limit once it waits for the SYN's answer: only
  // then does the clock move (a thread a loaded machine started late would otherwise take
  // its limit from the moved clock, and the last move below would not reach it).
  const uint64_t waiting_before = platform_socket_get_stats().waiting_calls;
  std::thread connecting([&] { result = tunnel_socket_connect(tunnel, loopback, 80, 0, 2, 2); });
  EXPECT_TRUE(eventually([&] { return platform_socket_get_stats().waiting_calls > waiting_before; }))
      << "the connect never waited";
  platform_clock_advance_ms(tunnel_socket_connect_timeout_ms - 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1) << "gave up before its limit";
  platform_clock_advance_ms(200);
  connecting.join();
  platform_clock_use_real();
  platform_port_override_clear();
  for (platform_socket filler : fillers) platform_socket_close(filler);
  platform_socket_close(listener);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(owner_.closed_reasons(), std::vector<uint32_t>{tunnel_socket_reason_connection});
}

std::atomic<int> get_sends_to_fail{0};
platform_socket_fault failing_first_send(void*, const platform_socket_fault_query& query) {
  platform_socket_fault fault;
  if (query.operation == platform_socket_operation::tcp_send && get_sends_to_fail.fetch_sub(1) > 0) {
    fault.would_block = true;
  }
  return fault;
}

TEST_F(TunnelPeerTest, get_head_that_was_not_sent_is_replaced) {
  get_sends_to_fail = 1;
  platform_socket_set_fault_hook(failing_first_send, nullptr);
  start({});
  ASSERT_TRUE(eventually([&] { return owner_.connected_count() == 1; }));
  platform_socket_set_fault_hook(nullptr, nullptr);
  // The first connection carried no request; its replacement carried the first GET.
  const std::vector<PeerRecord> gets = heads("GET");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].text("path"), "/norvex_tunnel_klav1_v5_" + std::to_string(first_id_) + "_noudp");
  EXPECT_GE(gets[0].number("conn"), 2);
}

std::atomic<uint32_t> timer_work_runs{0};
void count_timer_work(uint32_t) { timer_work_runs.fetch_add(1); }

TEST_F(TunnelPeerTest, timer_work_of_every_live_tunnel_fits_in_the_queue) {
  platform_clock_use_manual(platform_clock_ms());
  std::vector<TunnelSocket*> tunnels;
  for (uint32_t index = 0; index < tunnel_socket_max_tunnels; ++index) {
    tunnels.push_back(tunnel_socket_create(&RecordingOwner::ops, &owner_, "klav1"));
    ASSERT_NE(tunnels.back(), nullptr);
  }
  EXPECT_EQ(tunnel_socket_create(&RecordingOwner::ops, &owner_, "klav1"), nullptr);
  timer_work_runs = 0;
  // Every timer of every tunnel expires in the same pass of the timer thread,
  // and the same timer again before its work has run.
  const uint64_t expiry = timer_now() + 100;
  for (TunnelSocket* tunnel : tunnels) {
    for (uint32_t index = 0; index < tunnel_socket_timers_per_tunnel; ++index) {
      tunnel_socket_set_timer(tunnel, index, expiry, count_timer_work);
    }
  }
  platform_clock_advance_ms(200);
  const uint32_t expected = tunnel_socket_max_tunnels * tunnel_socket_timers_per_tunnel;
  EXPECT_TRUE(eventually([&] { return timer_work_runs.load() == expected; })) << timer_work_runs.load();
  EXPECT_EQ(tunnel_socket_get_statistics().timer_work_lost, 0u);
  platform_clock_use_real();
  for (TunnelSocket* tunnel : tunnels) tunnel_socket_teardown(tunnel, 0, __FILE__, __LINE__);
}

// --- The product layer serving three tunnels at once ---
// Three emulated clients (tools/mcu_emu.py, in TCP mode) connect at the same
// time, each sends its video packets and gets every one echoed by the
// layer's port, and ends; the layer destroys each object when its tunnel
// closes. Run in the TSan build, this covers the HTTP server's threads, the
// receive threads, the send-connection reader, the timer work and the
// layer's queue thread together.

constexpr uint32_t served_clients = 3;
constexpr uint32_t served_packets = 20;

struct EchoPort {
  std::atomic<uint32_t> handle{0};
};
EchoPort echo_ports[served_clients];
std::atomic<uint32_t> served_accepted{0};
std::atomic<uint32_t> served_echoed{0};
std::atomic<uint32_t> served_destroy_requests{0};

void echo_deliver(void* port, const void* data, uint32_t length, uint32_t, uint16_t) {
  const uint32_t handle = static_cast<EchoPort*>(port)->handle.load();
  if (klav_tunnel_send_video(handle, static_cast<const uint8_t*>(data), length) != 0) served_echoed.fetch_add(1);
}
const TunnelPortHandleOps echo_port_ops = {nullptr, nullptr, nullptr, echo_deliver, nullptr};

// The video destination's routes go nowhere; the sink only keeps its lock.
std::mutex echo_sink_mutex;
void echo_sink_lock(const char*, unsigned) { echo_sink_mutex.lock(); }
void echo_sink_unlock(const char*, unsigned) { echo_sink_mutex.unlock(); }
void echo_sink_route(void*, uint32_t, uint16_t, uint16_t, tunnel_destination_sink_fn, uint32_t, uint32_t, uint32_t,
                     const uint8_t*, int) {}
const TunnelDestinationSinkOps echo_sink = {echo_sink_lock, echo_sink_unlock, echo_sink_route};

void echo_destroy_request(void* object, uint32_t reason) {
  served_destroy_requests.fetch_add(1);
  klav_tunnel_destroy_object(static_cast<KlavTunnelObject*>(object), reason);
}
const KlavTunnelOwnerOps echo_owner = {nullptr, nullptr, nullptr, echo_destroy_request};

void echo_listen(KlavTunnelObject* object, uint32_t, uint16_t, uint32_t, uint32_t) {
  const uint32_t index = served_accepted.fetch_add(1);
  if (index >= served_clients) {
    klav_tunnel_destroy_object(object, 3);
    return;
  }
  echo_ports[index].handle.store(klav_tunnel_get_handle(object));
  klav_tunnel_set_video_handle(object, &echo_ports[index]);
  klav_tunnel_enable_video(object);
  TunnelMediaDestination* video = klav_tunnel_get_destination(object, 1);
  if (video != nullptr) (void)ts_destination_ops.open(video, &echo_ports[index], &echo_sink);
  klav_tunnel_set_owner(object, &echo_owner, object);
}

TEST(TunnelLayerServedConcurrency, three_tunnels_connect_echo_video_both_ways_and_tear_down) {
  const uint16_t port = loopback_free_port();
  ASSERT_NE(tunnel_test_layer_serve(port, &echo_port_ops), nullptr);
  klav_tunnel_set_listen_function(echo_listen);
  klav_tunnel_configure(1, 1, 8, 0, 0);
  std::string input;
  std::vector<std::string> payloads;
  for (uint32_t sequence = 1; sequence <= served_packets; ++sequence) {
    char payload[64];
    std::snprintf(payload, sizeof payload, "8060%04x0000000000000001aabbccdd", sequence);
    payloads.emplace_back(payload);
    input += std::string("2 ") + payload + "\\n";
  }
  std::vector<std::string> records;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (uint32_t index = 0; index < served_clients; ++index) {
    records.push_back(testing::TempDir() + "served_concurrency_" + std::to_string(index) + ".jsonl");
    std::remove(records.back().c_str());
    clients.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "sh", "-c",
        "printf '" + input + "' | python3 " + std::string(TB_SOURCE_DIR) + "/tools/mcu_emu.py --client 127.0.0.1:" +
            std::to_string(port) + " --id " + std::to_string(5000 + index) + " --expect " +
            std::to_string(served_packets) + " --linger 60 --record " + records.back()}));
  }
  for (const auto& client : clients) {
    client->read_all();
    EXPECT_EQ(client->wait(), 0);
  }
  for (const std::string& record : records) {
    std::ifstream file(record);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const std::string& payload : payloads) {
      EXPECT_NE(text.find("\"payload\": \"" + payload + "\""), std::string::npos) << record << " " << payload;
    }
  }
  EXPECT_EQ(served_accepted.load(), served_clients);
  EXPECT_EQ(served_echoed.load(), served_clients * served_packets);
  // The clients are gone: each tunnel closes, and its object is destroyed.
  EXPECT_TRUE(eventually([] { return klav_tunnel_get_counts().live == 0 && tunnel_socket_count() == 0; }, 60'000))
      << klav_tunnel_get_counts().live << " objects, " << tunnel_socket_count() << " tunnels";
  EXPECT_EQ(served_destroy_requests.load(), served_clients);
}

}  // namespace
