// The TCP service manager against real peers on the loopback interface: curl
// reaches a service's handler with the addresses curl itself reports, refused
// connections end at once, ports move between listeners within 200 ms without
// losing sockets (TIME_WAIT left behind does not hold a port back), and with
// two interfaces (127.0.0.1 and 127.0.0.2) connections are dispatched by the
// address they arrived on. Also the socket queue's outstanding bound.
#include "shared/net/tcp_service_manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/late_wake_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLoopback2 = 0x7F000002;

bool installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// What a handler was given.
struct Arrival {
  std::string tag;
  platform_socket socket;
  uint32_t peer_ipv4, peer_port, local_ipv4, local_port;
};

// The handlers' record; a handler either keeps the socket or refuses it.
struct Recorder {
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  bool take = true;

  ~Recorder() {
    for (const Arrival& arrival : arrivals)
      if (arrival.socket != platform_socket_none) (void)platform_socket_close(arrival.socket);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return arrivals.size();
  }
  Arrival at(size_t index) {
    std::lock_guard lock(mutex);
    return arrivals.at(index);
  }
  // Handlers of services 0 and 13 (their tags tell which one ran).
  int record(const char* tag, platform_socket socket) {
    sockaddr_storage peer{}, local{};
    Arrival arrival{tag, platform_socket_none, 0, 0, 0, 0};
    if (platform_socket_peer_address(socket, &peer) && platform_socket_address_ipv4(peer, &arrival.peer_ipv4))
      arrival.peer_port = platform_socket_address_port(peer);
    if (platform_socket_local_address(socket, &local) &&
        platform_socket_address_ipv4(local, &arrival.local_ipv4))
      arrival.local_port = platform_socket_address_port(local);
    bool taking;
    {
      std::lock_guard lock(mutex);
      taking = take;
      if (taking) arrival.socket = socket;
      arrivals.push_back(arrival);
    }
    eventually_notify();
    return taking ? 1 : 0;
  }
  static int http(void* user, platform_socket socket) { return static_cast<Recorder*>(user)->record("http", socket); }
  static int bfcp(void* user, platform_socket socket) { return static_cast<Recorder*>(user)->record("bfcp", socket); }
};

// 127.0.0.1 is interface 0, 127.0.0.2 interface 1; port notifications kept.
struct TwoInterfaces {
  std::mutex mutex;
  std::vector<std::vector<uint32_t>> notified;  // {interface, port, ended}

  static void notify(void* user, uint32_t interface, uint32_t port, uint32_t ended) {
    auto* self = static_cast<TwoInterfaces*>(user);
    std::lock_guard lock(self->mutex);
    self->notified.push_back({interface, port, ended});
  }
  static int interface_of(void*, uint32_t* interface, uint32_t local_ipv4) {
    if (local_ipv4 != kLoopback && local_ipv4 != kLoopback2) return 0;
    *interface = local_ipv4 == kLoopback ? 0 : 1;
    return 1;
  }
  bool was_notified(uint32_t interface, uint32_t port, uint32_t ended) {
    std::lock_guard lock(mutex);
    for (const auto& entry : notified)
      if (entry == std::vector<uint32_t>{interface, port, ended}) return true;
    return false;
  }
};
constexpr TcpServiceInterfaceOps kTwoInterfaceOps = {&TwoInterfaces::notify, &TwoInterfaces::interface_of};

// A plain client connection from the test (POSIX, outside the socket layer).
class Client {
 public:
  Client(uint32_t host, uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to = loopback_socket_address(port, host);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  // True when the far end closed or reset the connection before anything came.
  bool ended_by_far_end() {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, 10'000) != 1) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

bool accepts(uint16_t port, uint32_t host = kLoopback) { return Client(host, port).connected(); }

size_t open_descriptors() {
  size_t count = 0;
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
  }
  return count;
}

// A connection in TIME_WAIT whose local end is `port` (the kernel's table).
bool time_wait_on(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "06" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) return true;
  }
  return false;
}

class TcpServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    LogCapture::instance().clear();
    category = log_output_register_category("TCP");
    (void)log_output_set_level_by_name("TCP", log_level_debug);
  }
  void TearDown() override { tcp_service_manager_destroy(manager); }
  void create(uint32_t interfaces, const TcpServiceInterfaceOps* ops, void* user) {
    manager = tcp_service_manager_create(interfaces, ops, user, category);
    ASSERT_NE(manager, nullptr);
  }
  bool listening(uint32_t count) {
    return eventually([&] { return tcp_service_manager_get_stats(manager).listening == count; });
  }

  int32_t category = -1;
  TcpServiceManager* manager = nullptr;
  Recorder recorder;
};

TEST_F(TcpServiceManagerTest, curl_reaches_the_socket_handler_and_a_refused_connection_ends_at_once) {
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  create(1, nullptr, nullptr);
  ASSERT_EQ(tcp_service_manager_register_socket_handler(manager, 0, &Recorder::http, &recorder), 1);
  const uint16_t port = loopback_tcp_free_port();
  tcp_service_manager_set_plain_port(manager, 0, port, 0);
  ASSERT_TRUE(listening(1));
  uint32_t configured = 0;
  EXPECT_EQ(tcp_service_manager_get_port(manager, 0, 0, &configured), port);
  EXPECT_EQ(configured, 1u);
  EXPECT_EQ(tcp_service_manager_get_port(manager, 0, 4, &configured), 0u);
  EXPECT_EQ(configured, 0u);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ChildProcess curl({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
                     "%{local_ip} %{local_port} %{remote_ip} %{remote_port}", url});
  ASSERT_TRUE(curl.started());
  ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
  const Arrival arrival = recorder.at(0);
  // The handler owns the socket: it reads the request and answers.
  std::string request;
  char buffer[2048];
  while (request.find("\r\n\r\n") == std::string::npos) {
    long got = platform_socket_recv(arrival.socket, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  EXPECT_EQ(platform_socket_send(arrival.socket, answer.data(), answer.size()), static_cast<long>(answer.size()));
  const std::string seen = curl.read_all();
  EXPECT_EQ(curl.wait(), 0);
  char expected[96];
  std::snprintf(expected, sizeof expected, "127.0.0.1 %u 127.0.0.1 %u", arrival.peer_port, arrival.local_port);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(arrival.peer_ipv4, kLoopback);
  EXPECT_EQ(arrival.local_ipv4, kLoopback);
  EXPECT_EQ(arrival.local_port, port);

  // Refused: curl sees the connection end without an answer (52 empty reply,
  // 56 reset), long before its own time limit (28).
  {
    std::lock_guard lock(recorder.mutex);
    recorder.take = false;
  }
  ChildProcess refused({"curl", "-s", "--max-time", "20", "-o", "/dev/null", url});
  ASSERT_TRUE(refused.started());
  const int result = refused.wait();
  EXPECT_TRUE(result == 52 || result == 56) << result;
  const tcp_service_manager_stats stats = tcp_service_manager_get_stats(manager);
  EXPECT_EQ(stats.connections_handed_over, 1u);
  EXPECT_EQ(stats.connections_refused, 1u);
  EXPECT_TRUE(LogCapture::instance().contains("thread 0: invalid connection; 127.0.0.1:"));
}

TEST_F(TcpServiceManagerTest, moving_a_port_a_hundred_times_keeps_every_socket_and_listens_at_once) {
  create(1, nullptr, nullptr);
  recorder.take = false;
  ASSERT_EQ(tcp_service_manager_register_socket_handler(manager, 0, &Recorder::http, &recorder), 1);
  const uint16_t ports[2] = {loopback_tcp_free_port(), loopback_tcp_free_port()};
  ASSERT_NE(ports[0], ports[1]);
  const uint64_t waiting_without_listener = platform_socket_get_stats().waiting_calls;
  tcp_service_manager_set_plain_port(manager, 0, ports[0], 0);
  ASSERT_TRUE(listening(1));
  // Counted with the listener's thread waiting in accept and before the first
  // probe. The socket layer makes a socket's wake descriptor on its first
  // wait, and the manager closes the probe's accepted socket on its own
  // thread; a loaded machine may leave either for later.
  const uint64_t waiting_in_accept = waiting_without_listener + 1;
  ASSERT_TRUE(eventually([&] { return platform_socket_get_stats().waiting_calls == waiting_in_accept; }));
  const uint64_t sockets_before = platform_socket_get_stats().open_sockets;
  const size_t descriptors_before = open_descriptors();
  ASSERT_TRUE(eventually([&] { return accepts(ports[0]); }));

  constexpr int kMoves = 100;
  LateWakeProbe probe(10);
  int slow_moves = 0;
  bool time_wait_seen = false;
  for (int move = 1; move <= kMoves; ++move) {
    const uint16_t from = ports[(move + 1) % 2];
    const uint16_t to = ports[move % 2];
    {
      // A refused connection closed by the manager leaves TIME_WAIT on its side.
      Client left_behind(kLoopback, from);
      ASSERT_TRUE(left_behind.connected()) << move;
      ASSERT_TRUE(left_behind.ended_by_far_end()) << move;
    }
    time_wait_seen |= time_wait_on(from);
    const auto started = std::chrono::steady_clock::now();
    tcp_service_manager_set_plain_port(manager, 0, to, 0);
    ASSERT_TRUE(eventually([&] { return !accepts(from) && accepts(to); })) << "move " << move;
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200)) ++slow_moves;
  }
  probe.stop();
  // The listener itself never waits (a deferred bind would take 2 s, and logs
  // that it defers). A loaded machine may hold a thread back now and then, so
  // a few slow moves are allowed; more are judged only where the probe's
  // sleeping thread was never held back 100 ms (checked at the end).
  const bool too_loaded_to_judge = slow_moves > kMoves / 20 && probe.worst_ms() > 100;
  if (!too_loaded_to_judge) EXPECT_LE(slow_moves, kMoves / 20);
  EXPECT_TRUE(time_wait_seen);
  EXPECT_EQ(LogCapture::instance().count("deferring server socket"), 0u);
  // Compared in the same state as counted, so that a descriptor left open
  // cannot hide behind a wake descriptor not made yet.
  EXPECT_TRUE(eventually([&] {
    const platform_socket_stats now = platform_socket_get_stats();
    return now.waiting_calls == waiting_in_accept && now.open_sockets == sockets_before &&
           open_descriptors() == descriptors_before;
  })) << platform_socket_get_stats().open_sockets << " sockets (" << sockets_before << " before), "
      << open_descriptors() << " descriptors (" << descriptors_before << " before), "
      << platform_socket_get_stats().waiting_calls << " waiting calls (" << waiting_in_accept << " before)";
  EXPECT_EQ(tcp_service_manager_get_stats(manager).listening, 1u);
  // A port that is given up stops being served.
  tcp_service_manager_set_plain_port(manager, 0, 0, 0);
  EXPECT_TRUE(listening(0));
  EXPECT_TRUE(eventually([&] { return !accepts(ports[0]) && !accepts(ports[1]); }));
  EXPECT_TRUE(LogCapture::instance().contains("thread 0 disable: closing invalid listener socket"));
  if (too_loaded_to_judge)
    GTEST_SKIP() << slow_moves << " of " << kMoves << " moves took over 200 ms, on a machine too "
                 << "loaded to judge that: a 10 ms sleeper woke " << probe.worst_ms()
                 << " ms late once (every other check held)";
}

TEST_F(TcpServiceManagerTest, a_port_of_interface_1_only_refuses_connections_through_interface_0) {
  TwoInterfaces interfaces;
  create(2, &kTwoInterfaceOps, &interfaces);
  ASSERT_EQ(tcp_service_manager_register_socket_handler(manager, 0, &Recorder::http, &recorder), 1);
  const uint16_t port = loopback_tcp_free_port();
  tcp_service_manager_set_plain_port(manager, 0, port, 1);
  ASSERT_TRUE(listening(1));
  EXPECT_TRUE(interfaces.was_notified(0, port, 0));
  EXPECT_FALSE(interfaces.was_notified(1, port, 0));

  Client through_0(kLoopback, port);
  ASSERT_TRUE(through_0.connected());
  EXPECT_TRUE(through_0.ended_by_far_end());
  Client through_1(kLoopback2, port);
  ASSERT_TRUE(through_1.connected());
  ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
  EXPECT_EQ(recorder.at(0).local_ipv4, kLoopback2);
  const tcp_service_manager_stats stats = tcp_service_manager_get_stats(manager);
  EXPECT_EQ(stats.connections_refused, 1u);
  EXPECT_EQ(stats.connections_handed_over, 1u);

  // Configured on interface 0 as well: the notification ends.
  tcp_service_manager_set_plain_port(manager, 0, port, 0);
  EXPECT_TRUE(interfaces.was_notified(0, port, 1));
}

TEST_F(TcpServiceManagerTest, one_port_for_two_services_on_two_interfaces_is_one_listener_dispatching_by_interface) {
  TwoInterfaces interfaces;
  create(2, &kTwoInterfaceOps, &interfaces);
  Recorder second;
  ASSERT_EQ(tcp_service_manager_register_socket_handler(manager, 0, &Recorder::http, &recorder), 1);
  ASSERT_EQ(tcp_service_manager_register_socket_handler(manager, 13, &Recorder::bfcp, &recorder), 1);
  // A second handler for a service is refused and the first stays.
  EXPECT_EQ(tcp_service_manager_register_socket_handler(manager, 0, &Recorder::bfcp, &second), 0);
  const uint16_t port = loopback_tcp_free_port();
  tcp_service_manager_set_plain_port(manager, 0, port, 0);
  tcp_service_manager_set_plain_port(manager, 13, port, 1);
  ASSERT_TRUE(listening(1));
  EXPECT_TRUE(eventually([&] { return LogCapture::instance().count("created server socket") == 1; }));

  Client http(kLoopback, port);
  ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
  Client bfcp(kLoopback2, port);
  ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
  EXPECT_EQ(recorder.at(0).tag, "http");
  EXPECT_EQ(recorder.at(1).tag, "bfcp");
  EXPECT_EQ(recorder.at(1).local_ipv4, kLoopback2);
  EXPECT_EQ(second.count(), 0u);
  EXPECT_EQ(tcp_service_manager_get_stats(manager).listening, 1u);
}

TEST_F(TcpServiceManagerTest, a_secure_port_waits_for_a_listener_this_system_cannot_make) {
  create(1, nullptr, nullptr);
  const uint16_t secure = loopback_tcp_free_port();
  tcp_service_manager_set_ssl_port(manager, 14, secure, 0, 1);
  EXPECT_TRUE(eventually([&] { return LogCapture::instance().contains("deferring server ssl socket for port"); }));
  EXPECT_FALSE(accepts(secure));
  // A plain service on the same port keeps the first (secure) setting.
  tcp_service_manager_set_plain_port(manager, 0, secure, 0);
  EXPECT_TRUE(LogCapture::instance().contains("service index of clashing service: 14"));
  // Out-of-range slots change nothing.
  tcp_service_manager_set_plain_port(manager, 15, secure, 0);
  tcp_service_manager_set_plain_port(manager, 0, secure, 4);
  EXPECT_EQ(tcp_service_manager_get_port(manager, 15, 0, nullptr), 0u);
  // A port past 65535 would be bound as another port (70000 as 4464).
  tcp_service_manager_set_plain_port(manager, 1, 70000, 0);
  const uint32_t ports[2] = {secure, 70000};
  tcp_service_manager_set_ports(manager, 2, ports, 2);
  EXPECT_EQ(tcp_service_manager_get_port(manager, 1, 0, nullptr), 0u);
  EXPECT_EQ(tcp_service_manager_get_port(manager, 2, 0, nullptr), 0u);
  EXPECT_EQ(tcp_service_manager_get_port(manager, 0, 0, nullptr), secure);
  EXPECT_EQ(tcp_service_manager_register_socket_handler(manager, 15, &Recorder::http, &recorder), 0);
}

// --- Socket queue ---

struct QueueWork {
  std::mutex mutex;
  std::vector<intptr_t> values;
  static void worker(void* user, intptr_t value, void*) {
    auto* self = static_cast<QueueWork*>(user);
    {
      std::lock_guard lock(self->mutex);
      self->values.push_back(value);
    }
    eventually_notify();
  }
  std::vector<intptr_t> seen() {
    std::lock_guard lock(mutex);
    return values;
  }
};

TEST(SocketQueue, at_most_two_outstanding_defers_the_third_and_a_full_queue_refuses) {
  runtime_start_for_tests();
  QueueWork work;
  SocketQueue* queue = socket_queue_create(2, &QueueWork::worker, &work, 2);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(socket_queue_push(queue, 1, nullptr), 1);
  EXPECT_EQ(socket_queue_push(queue, 2, nullptr), 1);
  ASSERT_TRUE(eventually([&] { return work.seen().size() == 2; }));
  EXPECT_EQ(socket_queue_push(queue, 3, nullptr), 1);
  EXPECT_EQ(socket_queue_deferred(queue), 1u);
  EXPECT_EQ(socket_queue_push(queue, 4, nullptr), 1);
  EXPECT_EQ(socket_queue_deferred(queue), 2u);
  // Two entries wait and the capacity is 2: the caller keeps the socket.
  EXPECT_EQ(socket_queue_push(queue, 5, nullptr), 0);
  EXPECT_EQ(work.seen().size(), 2u);
  socket_queue_complete(queue);
  ASSERT_TRUE(eventually([&] { return work.seen().size() == 3; }));
  EXPECT_EQ(socket_queue_deferred(queue), 1u);
  socket_queue_complete(queue);
  ASSERT_TRUE(eventually([&] { return work.seen().size() == 4; }));
  EXPECT_EQ(work.seen(), (std::vector<intptr_t>{1, 2, 3, 4}));
  socket_queue_destroy(queue);
}

// The refusal is asked only about entries the bound would hold back; one it
// takes never reaches the worker, one it leaves waits as before.
struct Refusals {
  std::mutex mutex;
  std::vector<intptr_t> asked;
  bool take = true;
  static int refuse(void* user, intptr_t value, void*) {
    auto* self = static_cast<Refusals*>(user);
    std::lock_guard lock(self->mutex);
    self->asked.push_back(value);
    return self->take ? 1 : 0;
  }
  std::vector<intptr_t> seen() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

TEST(SocketQueue, the_refusal_takes_what_the_bound_would_hold_back_and_nothing_else) {
  runtime_start_for_tests();
  QueueWork work;
  Refusals refusals;
  SocketQueue* queue = socket_queue_create(4, &QueueWork::worker, &work, 2);
  ASSERT_NE(queue, nullptr);
  socket_queue_set_refusal(queue, &Refusals::refuse, &refusals);
  EXPECT_EQ(socket_queue_push(queue, 1, nullptr), 1);
  EXPECT_EQ(socket_queue_push(queue, 2, nullptr), 1);
  ASSERT_TRUE(eventually([&] { return work.seen().size() == 2; }));
  EXPECT_TRUE(refusals.seen().empty());
  EXPECT_EQ(socket_queue_push(queue, 3, nullptr), 1);
  EXPECT_EQ(refusals.seen(), (std::vector<intptr_t>{3}));
  EXPECT_EQ(socket_queue_deferred(queue), 0u);
  {
    std::lock_guard lock(refusals.mutex);
    refusals.take = false;
  }
  EXPECT_EQ(socket_queue_push(queue, 4, nullptr), 1);
  EXPECT_EQ(refusals.seen(), (std::vector<intptr_t>{3, 4}));
  EXPECT_EQ(socket_queue_deferred(queue), 1u);
  // A completion frees a place: 4 goes to the worker, and the next push is
  // not asked about while a place is free.
  socket_queue_complete(queue);
  ASSERT_TRUE(eventually([&] { return work.seen().size() == 3; }));
  socket_queue_complete(queue);
  EXPECT_EQ(socket_queue_push(queue, 5, nullptr), 1);
  ASSERT_TRUE(eventually([&] { return work.seen().size() == 4; }));
  EXPECT_EQ(refusals.seen(), (std::vector<intptr_t>{3, 4}));
  EXPECT_EQ(work.seen(), (std::vector<intptr_t>{1, 2, 4, 5}));
  socket_queue_destroy(queue);
}

TEST(SocketQueue, an_unbounded_queue_hands_every_entry_over) {
  runtime_start_for_tests();
  QueueWork work;
  SocketQueue* queue = socket_queue_create_unbounded(8, &QueueWork::worker, &work);
  ASSERT_NE(queue, nullptr);
  for (intptr_t value = 0; value < 20; ++value) {
    ASSERT_EQ(socket_queue_push(queue, value, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return work.seen().size() == static_cast<size_t>(value) + 1; }));
  }
  EXPECT_EQ(socket_queue_deferred(queue), 0u);
  EXPECT_EQ(socket_queue_create(0, &QueueWork::worker, &work, 1), nullptr);
  socket_queue_destroy(queue);
}

}  // namespace
