/*
 * Exercises the UDP port manager with real sockets on the loopback interface, against socat, the
 * test's own senders and ports held busy on purpose. The fixture makes a fresh manager for each
 * test; a test configures a port, waits for the log line that shows the manager's thread has acted
 * on it, then sends datagrams and checks what the callback recorded. Log lines are thus the main
 * means of synchronisation, and changing their wording breaks the waits. The log capture, the
 * platform clock and the socket statistics are shared by the whole process, so the fixture resets
 * the first two around each test. Retry timing is driven by a manual clock, while the tests of
 * speed and of descriptor counts run on the real one.
 */
#include "shared/net/udp_port_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "shared/net/dns_resolver.h"
#include "shared/net/network_support.h"
#include "tests/support/child_process.h"
#include "tests/support/late_wake_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Several tests spell this number out in the log text they expect ("UDP thread 3", "UDP service
// 3"), so changing it means changing those strings too.
constexpr uint32_t kTunnelService = 3;
// Bound for waits that are expected to fail: a passing test spends all of it, so it is kept far
// below the usual bounds.
constexpr auto kShortBound = std::chrono::milliseconds(100);

// Owns one socket handle and closes it at the end of the scope. Copying is deleted because two
// owners would close the same handle twice.
class Socket {
 public:
  explicit Socket(platform_socket handle = platform_socket_none) : handle_(handle) {}
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void reset() {
    if (handle_ != platform_socket_none) (void)platform_socket_close(handle_);
    // Forgetting the handle makes a second reset, or the destructor after an explicit reset, do
    // nothing. Otherwise it could close a handle that has since been given to another socket.
    handle_ = platform_socket_none;
  }
  operator platform_socket() const { return handle_; }

 private:
  platform_socket handle_;
};

// Returns 0 and records a test failure when the name cannot be read; the test itself goes on.
uint16_t port_of(platform_socket socket) {
  uint16_t port = 0;
  EXPECT_EQ(network_get_sock_name(socket, nullptr, &port), 1);
  return port;
}

// A port nothing holds right now (the system's pick, released again).
uint16_t free_port() {
  // The return value is computed before the probe is destroyed, so the port is already released
  // when the caller gets it. Nothing reserves it from then on, and two calls may return the same
  // port, which is why tests that need two ports compare them.
  Socket probe(network_udp_socket_any());
  return port_of(probe);
}

// Tries to bind the port and closes the socket again on return, so that the check does not itself
// keep the port busy for the manager.
bool port_is_free(uint16_t port) {
  Socket probe(network_udp_socket_family_log(port, ip_address_family::ipv4, 0));
  return probe != platform_socket_none;
}

// The count includes the descriptor opendir itself uses. That adds the same one to every call, so
// only comparisons between two counts mean anything.
size_t open_descriptors() {
  size_t count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  closedir(directory);
  return count;
}

// The trailing space ends the number: without it, waiting for port 4000 would also be satisfied by
// a line about port 40001.
std::string listening_on(uint16_t port) { return "listening on port " + std::to_string(port) + " "; }

// The socket layer makes a socket's wake descriptor when a call first waits on
// it, so descriptors are compared only while the slot's reader is blocked.
bool reader_is_waiting() {
  // The bound is read from the platform clock, so this belongs in tests on the real clock; under a
  // manual clock that nobody advances, the 10 seconds would not pass.
  const uint64_t bound_ms = platform_clock_ms() + 10'000;
  while (platform_socket_get_stats().waiting_calls == 0) {
    if (platform_clock_ms() > bound_ms) return false;
    platform_thread_yield();
  }
  return true;
}

// What the packet callback was given, collected across threads.
struct Received {
  struct Datagram {
    std::string data;
    uint32_t source_ipv4;
    uint16_t source_port;
    uint32_t local_ipv4;
    uint16_t local_port;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Datagram> datagrams;

  static int callback(void* user, const void* data, uint32_t length, uint32_t source_ipv4, uint16_t source_port,
                      uint32_t local_ipv4, uint16_t local_port) {
    auto* self = static_cast<Received*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // Copies the bytes by their length, so the record does not depend on the caller's buffer
      // after the callback returns, and zero bytes inside the data are kept.
      self->datagrams.push_back({std::string(static_cast<const char*>(data), length), source_ipv4, source_port,
                                 local_ipv4, local_port});
    }
    // Notified after the lock is released, so the woken test does not run straight into a mutex
    // still held here.
    self->arrived.notify_all();
    return 0;
  }
  // Waits (bounded real time) until `count` datagrams have come.
  bool wait_for(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate looks at the total so far, so datagrams that came before the call count as
    // well. The result is false if the bound passes first.
    return arrived.wait_for(lock, bound, [&] { return datagrams.size() >= count; });
  }
  // Returns a copy, so a test can look through it without the lock while the reader may still be
  // adding.
  std::vector<Datagram> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return datagrams;
  }
};

// Records (port, enabled) pairs in the order they are announced. Tests compare the list right
// after the register or configure call without waiting, so they rely on the announcement being
// made before that call returns.
struct PortAnnouncements {
  std::mutex mutex;
  std::vector<std::pair<uint16_t, int>> calls;
  static int callback(void* user, uint16_t port, int enabled) {
    auto* self = static_cast<PortAnnouncements*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.emplace_back(port, enabled);
    return 0;
  }
};

class UdpPortManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_start_for_tests();
    LogCapture::instance();
    udp_category = log_output_register_category("UDP");
    log_output_set_level_by_name("UDP", log_level_debug);
    network_init();
    // network_init starts the DNS client, whose receive thread would block in
    // the socket layer too: stopped, so that waiting calls are the manager's.
    dns_resolver_shutdown();
  }
  void SetUp() override {
    platform_clock_use_real();
    // Cleared before the manager exists, so that counts of log lines start at zero and include the
    // first lines of its threads.
    log().clear();
    manager = udp_port_manager_create(2, udp_category);
    ASSERT_NE(manager, nullptr);
  }
  void TearDown() override {
    // The manager goes first, while the recorder its callback writes to is still alive: fixture
    // members are destroyed only after TearDown.
    udp_port_manager_destroy(manager);
    platform_clock_use_real();
  }
  static LogCapture& log() { return LogCapture::instance(); }

  // Registers service 3 and opens it on `port` for user 0.
  void listen_on(uint16_t port) {
    ASSERT_TRUE(udp_port_manager_register_client(manager, kTunnelService, &Received::callback, &received));
    ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, port, 0));
    // Without this wait, a datagram sent straight after the call could arrive before the socket is
    // open and be lost.
    ASSERT_TRUE(log().wait_for(listening_on(port)));
  }
  // Sends from a fresh loopback socket; returns its port.
  uint16_t send_to(uint16_t port, const std::string& data) {
    Socket sender(network_udp_socket_any());
    EXPECT_EQ(network_send_to(sender, data.data(), data.size(), kLoopback, port), static_cast<long>(data.size()));
    return port_of(sender);
  }

  static inline int32_t udp_category = -1;
  UdpPortManager* manager = nullptr;
  Received received;
};

TEST_F(UdpPortManagerTest, datagram_from_socat_reaches_the_service_with_its_source_port) {
  const uint16_t port = free_port();
  listen_on(port);
  // Chosen in advance and forced on socat with its bind option, so the test knows which source
  // port the callback must report.
  const uint16_t source_port = free_port();
  ChildProcess socat({"socat", "-u", "EXEC:printf hello",
                      "UDP4-SENDTO:127.0.0.1:" + std::to_string(port) + ",bind=127.0.0.1:" + std::to_string(source_port)});
  ASSERT_TRUE(socat.started());
  EXPECT_EQ(socat.wait(), 0);
  ASSERT_TRUE(received.wait_for(1));
  const Received::Datagram datagram = received.all().front();
  EXPECT_EQ(datagram.data, "hello");
  EXPECT_EQ(datagram.source_ipv4, kLoopback);
  EXPECT_EQ(datagram.source_port, source_port);
  // The address reported is the one the network layer gives as local, not the loopback address the
  // datagram was sent to.
  EXPECT_EQ(datagram.local_ipv4, network_local_address());
  EXPECT_EQ(datagram.local_port, port);

  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint32_t interface = 9, local = 0;
  uint16_t reported = 0;
  EXPECT_TRUE(udp_port_manager_get_port(manager, kTunnelService, kLoopback, &interface, &local, &reported));
  EXPECT_EQ(interface, 0u);
  EXPECT_EQ(local, network_local_address());
  EXPECT_EQ(reported, port);
  // Nothing configured the SIP stack's service.
  EXPECT_FALSE(udp_port_manager_get_port(manager, 0, kLoopback, &interface, &local, &reported));
  EXPECT_EQ(reported, 0);
}

// The 200 ms are judged only when the machine woke a sleeping thread about on time meanwhile
// (a loaded one may hold the reader back longer); the move itself is checked always.
TEST_F(UdpPortManagerTest, new_port_replaces_the_old_reader_within_200_ms) {
  const uint16_t first = free_port();
  uint16_t second = free_port();
  while (second == first) second = free_port();
  listen_on(first);
  // Started just before the timed move and stopped just after it, so the lateness it measures
  // belongs to the same span.
  LateWakeProbe probe(20);
  const uint64_t started_ms = platform_clock_ms();
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, second, 0));
  ASSERT_TRUE(log().wait_for(listening_on(second), 1));
  const uint64_t took_ms = platform_clock_ms() - started_ms;
  const uint64_t late_ms = probe.stop();
  EXPECT_TRUE(log().contains("closing socket"));
  EXPECT_TRUE(port_is_free(first));
  send_to(second, "moved");
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.all().front().data, "moved");
  EXPECT_EQ(received.all().front().local_port, second);
  // Comes after all the other checks, since skipping leaves the test. A move of 250 ms with the
  // sleeper 80 ms late is skipped; the same move with it 10 ms late goes on and fails below; a
  // move of 150 ms passes whatever the probe says.
  if (took_ms >= 200 && late_ms > 50)
    GTEST_SKIP() << "the move took " << took_ms << " ms, but the machine is too loaded to judge "
                 << "that: a 20 ms sleeper woke " << late_ms << " ms late in all meanwhile";
  EXPECT_LT(took_ms, 200u);
}

TEST_F(UdpPortManagerTest, hundred_reconfigurations_keep_the_descriptor_count) {
  const uint16_t ports[2] = {free_port(), free_port()};
  ASSERT_NE(ports[0], ports[1]);
  listen_on(ports[0]);
  ASSERT_TRUE(reader_is_waiting());
  const size_t descriptors = open_descriptors();
  const uint64_t sockets = platform_socket_get_stats().open_sockets;
  for (size_t turn = 1; turn <= 100; ++turn) {
    const uint16_t port = ports[turn % 2];
    ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, port, 0));
    // The count makes each turn wait for a new line instead of an old one. listen_on already
    // logged ports[0] once, so turn 1 needs the first line for ports[1], turn 2 the second for
    // ports[0], turn 3 the second for ports[1], and turn 100 the 51st for ports[0].
    ASSERT_TRUE(log().wait_for(listening_on(port), turn / 2 + 1)) << turn;
  }
  ASSERT_TRUE(reader_is_waiting());
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(platform_socket_get_stats().open_sockets, sockets);
  // Turn 100 is even, so the last move ended on ports[0].
  send_to(ports[0], "still here");
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.all().front().data, "still here");
}

TEST_F(UdpPortManagerTest, busy_port_is_retried_every_2000_ms_until_it_is_free) {
  // Set before the port is configured, so the first retry is timed from a clock that moves only
  // when the test advances it.
  platform_clock_use_manual(50'000);
  Socket holder(network_udp_socket_any());
  const uint16_t port = port_of(holder);
  const std::string deferring = "UDP thread 3: deferring socket for port " + std::to_string(port);
  ASSERT_TRUE(udp_port_manager_register_client(manager, kTunnelService, &Received::callback, &received));
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, port, 0));
  ASSERT_TRUE(log().wait_for(deferring, 1));
  EXPECT_TRUE(udp_port_manager_is_busy(manager, kTunnelService));
  // Counts deferral lines including the first attempt's: at 1999 ms there must be no new line, and
  // the one millisecond more must bring it.
  for (size_t retries = 2; retries <= 4; ++retries) {
    platform_clock_advance_ms(udp_port_manager_retry_ms - 1);
    EXPECT_FALSE(log().wait_for(deferring, retries, kShortBound)) << "retried before 2000 ms";
    platform_clock_advance_ms(1);
    ASSERT_TRUE(log().wait_for(deferring, retries));
    EXPECT_TRUE(udp_port_manager_is_busy(manager, kTunnelService));
  }
  holder.reset();
  platform_clock_advance_ms(udp_port_manager_retry_ms);
  ASSERT_TRUE(log().wait_for(listening_on(port)));
  EXPECT_FALSE(udp_port_manager_is_busy(manager, kTunnelService));
  // One line from the first attempt and three from the loop; the attempt that succeeds adds none.
  EXPECT_EQ(log().count(deferring), 4u);
}

TEST_F(UdpPortManagerTest, releasing_a_port_still_being_retried_stops_the_retries) {
  platform_clock_use_manual(50'000);
  Socket holder(network_udp_socket_any());
  const uint16_t port = port_of(holder);
  ASSERT_TRUE(udp_port_manager_register_client(manager, kTunnelService, &Received::callback, &received));
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, port, 0));
  ASSERT_TRUE(log().wait_for("deferring socket for port"));
  // Counted before the release because the thread may already have logged this line earlier;
  // waiting for one more proves that it went dormant again.
  const size_t dormant = log().count("UDP thread 3: waiting on semaphore");
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, 0, 0));
  // With the port free and a full retry interval passed, a retry still pending would now succeed
  // and show up as a created socket.
  holder.reset();
  platform_clock_advance_ms(udp_port_manager_retry_ms);
  ASSERT_TRUE(log().wait_for("UDP thread 3: waiting on semaphore", dormant + 1));
  EXPECT_FALSE(udp_port_manager_is_busy(manager, kTunnelService));
  EXPECT_FALSE(log().contains("created socket"));
  EXPECT_TRUE(port_is_free(port));
}

TEST_F(UdpPortManagerTest, socket_stays_open_while_another_user_wants_it) {
  const uint16_t port = free_port();
  listen_on(port);
  const size_t dormant = log().count("UDP thread 3: waiting on semaphore");
  // User 1 gives up a port it never asked for, which must not take away user 0's.
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, 0, 1));
  EXPECT_FALSE(port_is_free(port));
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, 0, 0));
  ASSERT_TRUE(log().wait_for("UDP thread 3: waiting on semaphore", dormant + 1));
  EXPECT_TRUE(port_is_free(port));
  uint16_t reported = 1;
  EXPECT_FALSE(udp_port_manager_get_port(manager, kTunnelService, kLoopback, nullptr, nullptr, &reported));
  EXPECT_EQ(reported, 0);
  // Both users again: one letting go keeps it for the other.
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, port, 0));
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, port, 1));
  // The first such line came from listen_on, so the second shows that the port was opened again.
  ASSERT_TRUE(log().wait_for(listening_on(port), 2));
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, 0, 0));
  // A delivered datagram shows more than a port still held: the reader is also still working.
  send_to(port, "for user 1");
  ASSERT_TRUE(received.wait_for(1));
}

TEST_F(UdpPortManagerTest, client_registered_after_the_port_opens_it) {
  const uint16_t port = free_port();
  ASSERT_TRUE(udp_port_manager_configure_port(manager, kTunnelService, port, 0));
  EXPECT_FALSE(log().wait_for(listening_on(port), 1, kShortBound));
  ASSERT_TRUE(udp_port_manager_register_client(manager, kTunnelService, &Received::callback, &received));
  ASSERT_TRUE(log().wait_for(listening_on(port)));
}

TEST_F(UdpPortManagerTest, second_client_is_refused) {
  ASSERT_TRUE(udp_port_manager_register_client(manager, kTunnelService, &Received::callback, &received));
  EXPECT_FALSE(udp_port_manager_register_client(manager, kTunnelService, &Received::callback, &received));
  PortAnnouncements announcements;
  EXPECT_FALSE(
      udp_port_manager_register_port_callback(manager, kTunnelService, &PortAnnouncements::callback, &announcements));
  // A service takes one client of either kind, and both refusals log the same line.
  EXPECT_EQ(log().count("UDP service 3: client already registered"), 2u);
}

TEST_F(UdpPortManagerTest, port_callback_slot_is_told_its_port_and_gets_no_socket) {
  const uint16_t port = free_port();
  PortAnnouncements early, late;
  // Configured before the callback: it hears of the port on registration.
  ASSERT_TRUE(udp_port_manager_configure_port(manager, 4, port, 0));
  ASSERT_TRUE(udp_port_manager_register_port_callback(manager, 4, &PortAnnouncements::callback, &early));
  EXPECT_EQ(early.calls, (std::vector<std::pair<uint16_t, int>>{{port, 1}}));
  // Registered first: it hears of every change.
  ASSERT_TRUE(udp_port_manager_register_port_callback(manager, 2, &PortAnnouncements::callback, &late));
  EXPECT_TRUE(late.calls.empty());
  ASSERT_TRUE(udp_port_manager_configure_port(manager, 2, port, 0));
  ASSERT_TRUE(udp_port_manager_configure_port(manager, 2, 0, 0));
  // Giving the port up is announced as port 0 with enabled 0, not with the port that was held.
  EXPECT_EQ(late.calls, (std::vector<std::pair<uint16_t, int>>{{port, 1}, {0, 0}}));
  EXPECT_TRUE(port_is_free(port));
  EXPECT_FALSE(udp_port_manager_send(manager, 4, "x", 1, kLoopback, port));
}

TEST_F(UdpPortManagerTest, send_reports_what_the_system_did) {
  // Refused because the service has no socket yet, so the destination does not matter.
  EXPECT_FALSE(udp_port_manager_send(manager, kTunnelService, "x", 1, kLoopback, 9));
  EXPECT_TRUE(log().contains("UDP service 3 unable to send"));
  listen_on(free_port());
  Socket peer(network_udp_socket_any());
  EXPECT_TRUE(udp_port_manager_send(manager, kTunnelService, "to peer", 7, kLoopback, port_of(peer)));
  char buffer[16];
  EXPECT_EQ(network_recv_from(peer, buffer, sizeof buffer, nullptr, nullptr), 7);
}

// The socket has no SO_BROADCAST, so the system refuses the send.
TEST_F(UdpPortManagerTest, send_to_the_broadcast_address_without_permission_returns_false) {
  listen_on(free_port());
  EXPECT_FALSE(udp_port_manager_send(manager, kTunnelService, "all", 3, 0xFFFFFFFF, 9));
}

TEST_F(UdpPortManagerTest, receive_buffer_read_back_larger_than_asked_is_success) {
  EXPECT_FALSE(udp_port_manager_set_receive_buffer(manager, 2, 65536));
  EXPECT_TRUE(log().contains("UDP service 2 cannot be set"));
  listen_on(free_port());
  EXPECT_TRUE(udp_port_manager_set_receive_buffer(manager, kTunnelService, 65536));  // Linux reads back 131072
  uint64_t limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  // Linux cuts the request to rmem_max and reads back twice that. With a limit of 212992 it reads
  // back 425984, less than the 1073741824 asked for. The check is left out where the limit could
  // not be read or is large enough to satisfy the request.
  if (limit > 0 && 2 * limit < (1u << 30)) {
    // The system caps the size: less than asked is a failure.
    EXPECT_FALSE(udp_port_manager_set_receive_buffer(manager, kTunnelService, 1u << 30));
  }
}

TEST_F(UdpPortManagerTest, oversized_and_empty_datagrams_are_dropped_and_the_socket_keeps_reading) {
  const uint16_t port = free_port();
  listen_on(port);
  Socket sender(network_udp_socket_any());
  // One byte over the limit and exactly at it, to test both sides of the boundary.
  const std::string oversized(udp_port_manager_datagram_bytes + 1, 'o');
  const std::string largest(udp_port_manager_datagram_bytes, 'l');
  ASSERT_EQ(network_send_to(sender, oversized.data(), oversized.size(), kLoopback, port), long(oversized.size()));
  ASSERT_EQ(network_send_to(sender, "", 0, kLoopback, port), 0);
  ASSERT_EQ(network_send_to(sender, largest.data(), largest.size(), kLoopback, port), long(largest.size()));
  ASSERT_EQ(network_send_to(sender, "after", 5, kLoopback, port), 5);
  // The two datagrams to be dropped were sent first from the same socket, so once the later two
  // have arrived the reader has already dealt with them.
  ASSERT_TRUE(received.wait_for(2));
  const auto datagrams = received.all();
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].data, largest);
  EXPECT_EQ(datagrams[1].data, "after");
  udp_port_manager_stats stats{};
  ASSERT_TRUE(udp_port_manager_get_stats(manager, kTunnelService, &stats));
  EXPECT_EQ(stats.datagrams_too_long, 1u);
  EXPECT_EQ(stats.empty_datagrams, 1u);
  EXPECT_EQ(stats.datagrams_delivered, 2u);
  // The port is still held, so neither bad datagram made the manager close the socket.
  EXPECT_FALSE(port_is_free(port));
}

TEST_F(UdpPortManagerTest, arguments_out_of_range_are_refused) {
  EXPECT_FALSE(udp_port_manager_configure_port(nullptr, 0, 1, 0));
  // Service 5 is the first number past the end, as service 4 is used in another test; in the next
  // call it is user 4 that is out of range.
  EXPECT_FALSE(udp_port_manager_configure_port(manager, 5, 1, 0));
  EXPECT_FALSE(udp_port_manager_configure_port(manager, 0, 1, 4));
  EXPECT_FALSE(udp_port_manager_register_client(manager, 5, &Received::callback, &received));
  EXPECT_FALSE(udp_port_manager_register_port_callback(nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(udp_port_manager_send(manager, 5, "x", 1, kLoopback, 9));
  EXPECT_FALSE(udp_port_manager_set_receive_buffer(nullptr, 0, 1));
  EXPECT_FALSE(udp_port_manager_is_busy(manager, 5));
  EXPECT_FALSE(udp_port_manager_get_port(manager, 5, 0, nullptr, nullptr, nullptr));
  udp_port_manager_stats stats{};
  EXPECT_FALSE(udp_port_manager_get_stats(manager, 5, &stats));
  // Returns nothing to check; the test is that the call comes back with a null manager.
  udp_port_manager_close_socket(nullptr, 0);
}

}  // namespace
