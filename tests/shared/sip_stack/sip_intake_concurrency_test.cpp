// The intake threads against the SIP main thread: the UDP ring while the main
// thread is held, TCP receive threads that assemble several messages from one
// read and carry on after an oversized body, and the shutting down of idle TCP
// connections by the clean-up passes on the manual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/socket_fault.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "tests/shared/sip_stack/sip_delivery_recorder.h"
#include "tests/shared/sip_stack/sip_stack_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_udp.h"

namespace sip_stack_test {
namespace {

constexpr uint32_t kUdp = 1;

// An out-of-dialog OPTIONS over `transport`; `padding` Record-Route headers
// of about 200 bytes each make its answer long (they are copied into it).
std::string options(uint32_t cseq, const char* transport = "TCP", uint32_t padding = 0) {
  std::string text = "OPTIONS sip:us@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/" + std::string(transport) +
                     " 127.0.0.1:5060;rport;branch=z9hG4bKo" + std::to_string(cseq) +
                     "\r\nFrom: <sip:far@127.0.0.1>;tag=far\r\nTo: <sip:us@127.0.0.1>\r\n"
                     "Call-ID: options" + std::to_string(cseq) + "@test\r\nCSeq: " +
                     std::to_string(cseq) + " OPTIONS\r\n";
  for (uint32_t i = 0; i < padding; ++i)
    text += "Record-Route: <sip:proxy" + std::to_string(i) + "." + std::string(180, 'r') + ";lr>\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

std::string info(const std::string& callId, uint32_t cseq, const std::string& body = "",
                 const char* transport = "UDP") {
  return "INFO sip:us@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/" + std::string(transport) +
         " 127.0.0.1:5060;branch=z9hG4bK" + std::to_string(cseq) +
         "\r\nFrom: <sip:far@10.0.0.1>;tag=far\r\nTo: <sip:us@10.0.0.2>\r\nCall-ID: " + callId +
         "\r\nCSeq: " + std::to_string(cseq) + " INFO\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An ACK over TCP: it is taken in and answered with nothing, so the socket
// stays quiet.
std::string ack(uint32_t cseq) {
  std::string text = info("idle@test", cseq, "", "TCP");
  for (size_t at = text.find("INFO"); at != std::string::npos; at = text.find("INFO", at + 3))
    text.replace(at, 4, "ACK");
  return text;
}

// Holds the SIP main thread at the first datagram it takes, until released.
class MainThreadGate {
 public:
  static MainThreadGate& instance() {
    static MainThreadGate gate;
    return gate;
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    held_ = false;
  }
  bool waitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kFailureLimit, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  static void observe(const SipQueueMessage& message) {
    if (message.code != MSG_UDP_PDU_RX_NOOBJ) return;
    MainThreadGate& gate = instance();
    std::unique_lock lock(gate.mutex_);
    if (!gate.armed_) return;
    gate.held_ = true;
    gate.changed_.notify_all();
    gate.changed_.wait(lock, [&] { return !gate.armed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

// Counts the clean-up passes the main thread takes.
std::atomic<uint32_t> cleanup_passes{0};
void countCleanupPasses(const SipQueueMessage& message) {
  if (message.code == MSG_TCP_CLEANUP) cleanup_passes.fetch_add(1);
}

class SipIntakeConcurrency : public SipStackFixture {
 protected:
  void SetUp() override {
    startStack = false;
    SipStackFixture::SetUp();
    tcpPort = loopback_tcp_free_port();
    ASSERT_NE(tcpPort, 0);
    config.sipPort = tcpPort;
    config.sipsPort = 0;  // the system's choice: TLS connections end at the handshake anyway
    config.tcpServiceManager = tcpManager;
    config.udpPort = loopback_udp_free_port();
    config.callbacks.listeningStopped = [](void* user, uint32_t port) {
      recorderOf(user)->add("listening stopped " + std::to_string(port));
      return 0;
    };
    ASSERT_TRUE(sipStack().init(config));
  }
  void TearDown() override {
    MainThreadGate::instance().release();
    if (udpFd >= 0) close(udpFd);
    // No connection may reach the stack once it is shut down.
    tcp_service_manager_destroy(tcpManager);
    SipStackFixture::TearDown();
  }
  // The stack's own UDP receive thread, and a socket of ours to talk to it.
  void openUdpPath() {
    ASSERT_TRUE(sipStack().startUdpReceiveThread());
    ASSERT_TRUE(log().waitFor("SIP UDP socket open"));
    uint16_t ourPort = 0;
    udpFd = loopback_udp_open(&ourPort);
    ASSERT_GE(udpFd, 0);
  }
  void sendUdp(const std::string& text) {
    sockaddr_in to = loopback_socket_address(static_cast<uint16_t>(config.udpPort));
    ASSERT_EQ(sendto(udpFd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<long>(text.size()));
  }
  // The next datagram the stack sent us; empty after the real-time bound.
  std::string nextUdpAnswer() {
    pollfd entry{udpFd, POLLIN, 0};
    if (poll(&entry, 1, 30'000) != 1) return {};
    char answer[4096];
    long got = recv(udpFd, answer, sizeof answer, 0);
    return got > 0 ? std::string(answer, static_cast<size_t>(got)) : std::string();
  }
  void listenTcp() {
    ASSERT_TRUE(sipStack().listen());
    if (tcpManager == nullptr) {
      ASSERT_TRUE(log().waitFor("TCP Listening on port " + std::to_string(tcpPort)));
    } else {
      barrier();
      ASSERT_TRUE(eventually([&] { return tcp_service_manager_get_stats(tcpManager).listening == 1; }))
          << tcp_service_manager_get_stats(tcpManager).listening;
    }
  }
  int connectTcp() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_socket_address(tcpPort);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  void udp(const std::string& text) {
    sipStack().onUdpPdu(text.data(), static_cast<uint32_t>(text.size()), 0x0A000001, 5060,
                        0x0A000002, 5060);
  }
  ConnectionHandle dialog(const std::string& callId) {
    ConnectionHandle handle = sipStack().newConnection(kUdp, 0);
    EXPECT_NE(handle, sip_no_connection);
    recorder.setDialog(handle, {callId, "far"});
    return handle;
  }
  // True when the peer has shut the connection down (bounded in real time).
  static bool closedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 30'000) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  // Everything the peer can read within the real-time limit, up to its end.
  static std::string readUntilClosed(int fd) {
    std::string all;
    pollfd entry{fd, POLLIN, 0};
    while (poll(&entry, 1, 30'000) == 1) {
      char buffer[4096];
      long got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      all.append(buffer, static_cast<size_t>(got));
    }
    return all;
  }
  // Waits until no receive thread of the stack runs any more.
  static bool allTcpReadersEnded() {
    auto deadline = std::chrono::steady_clock::now() + kFailureLimit;
    while (sip_tcp_rx_running(&sipStack()) != 0 && std::chrono::steady_clock::now() < deadline)
      platform_thread_yield();
    return sip_tcp_rx_running(&sipStack()) == 0;
  }
  static void sendAll(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<long>(text.size()));
  }
  // Returns once clean-up pass `count` has been taken and handled (the test
  // counts them with countCleanupPasses as message observer).
  bool waitForPass(uint32_t count) {
    auto deadline = std::chrono::steady_clock::now() + kFailureLimit;
    while (cleanup_passes.load() < count && std::chrono::steady_clock::now() < deadline)
      platform_thread_yield();
    barrier();
    return cleanup_passes.load() >= count;
  }
  static bool stillOpen(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // The checks the stack's own listener and a TCP service manager share.
  void checkAnUnusedConnectionIsReapedAfter60To90S();
  void checkThe65thConnectionIsClosedAtOnce();

  uint16_t tcpPort = 0;
  int udpFd = -1;
  DeliveryRecorder recorder;
  TcpServiceManager* tcpManager = nullptr;  // set before SetUp: it listens for the stack
};

// The stack with a TCP service manager that serves SIP (service 5) on tcpPort.
class SipIntakeThroughManager : public SipIntakeConcurrency {
 protected:
  void SetUp() override {
    tcpManager = tcp_service_manager_create(1, nullptr, nullptr, log_output_register_category("TCP"));
    ASSERT_NE(tcpManager, nullptr);
    SipIntakeConcurrency::SetUp();
    tcp_service_manager_set_plain_port(tcpManager, 5, tcpPort, 0);
  }
};

TEST_F(SipIntakeConcurrency, while_the_main_thread_is_held_66_datagrams_fill_buffer_and_ring_and_one_is_dropped) {
  dialog("ring@test");
  MainThreadGate::instance().arm();
  SipStack::setMessageObserverForTest(&MainThreadGate::observe);
  udp(info("ring@test", 1));
  ASSERT_TRUE(MainThreadGate::instance().waitHeld());
  for (uint32_t cseq = 2; cseq <= 66; ++cseq) udp(info("ring@test", cseq));
  EXPECT_EQ(sipStack().udpOverflowCount(), 64u);
  EXPECT_EQ(log().count("Incoming UDP message lost - congestion too great"), 1u);

  // New datagrams arrive while the queued ones are being worked off: they
  // wait behind them (or are dropped while the ring is full), never overtake.
  MainThreadGate::instance().release();
  for (uint32_t cseq = 67; cseq <= 100; ++cseq) udp(info("ring@test", cseq));
  udpBarrier();

  std::vector<uint32_t> order = recorder.routedSequence();
  ASSERT_GE(order.size(), 65u);
  for (uint32_t cseq = 1; cseq <= 65; ++cseq) EXPECT_EQ(order[cseq - 1], cseq);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << "at " << i;
  EXPECT_EQ(std::count(order.begin(), order.end(), 66u), 0);
  // Every datagram was either routed or counted as lost.
  EXPECT_EQ(order.size() + log().count("Incoming UDP message lost - congestion too great"), 100u);
}

TEST_F(SipIntakeConcurrency, two_tcp_messages_in_one_send_are_both_routed_in_order) {
  dialog("tcp@test");
  listenTcp();
  int fd = connectTcp();
  std::string both = info("tcp@test", 1, "", "TCP") + info("tcp@test", 2, "abc", "TCP");
  ASSERT_EQ(send(fd, both.data(), both.size(), 0), static_cast<long>(both.size()));
  ASSERT_TRUE(recorder.waitForCount(2));
  EXPECT_EQ(recorder.routedSequence(), (std::vector<uint32_t>{1, 2}));
  close(fd);
}

TEST_F(SipIntakeConcurrency, a_tcp_body_of_8192_bytes_is_refused_with_an_answer_and_the_connection_carries_on) {
  dialog("size@test");
  listenTcp();
  int fd = connectTcp();
  std::string fits = info("size@test", 1, std::string(8191, 'a'), "TCP");
  std::string tooLarge = info("size@test", 2, std::string(8192, 'b'), "TCP");
  std::string after = info("size@test", 3, "", "TCP");
  for (const std::string* text : {&fits, &tooLarge, &after})
    ASSERT_EQ(send(fd, text->data(), text->size(), 0), static_cast<long>(text->size()));
  ASSERT_TRUE(recorder.waitForCount(2));
  EXPECT_EQ(recorder.routedSequence(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(log().count("Internal error when processing SIP TCP message"), 1u);
  // The refused INFO is answered as well as can be, on its own connection.
  std::string answer;
  pollfd entry{fd, POLLIN, 0};
  while (answer.find("\r\n\r\n") == std::string::npos && poll(&entry, 1, 30'000) == 1) {
    char buffer[2048];
    long got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ(answer.rfind("SIP/2.0 481 Call Leg/Transaction Does Not Exist\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("CSeq: 2 INFO\r\n"), std::string::npos) << answer;
  close(fd);
}

TEST_F(SipIntakeConcurrency, an_unused_tcp_connection_outlives_the_pass_60_s_later_and_not_the_one_at_90_s) {
  checkAnUnusedConnectionIsReapedAfter60To90S();
}

TEST_F(SipIntakeThroughManager, an_unused_tcp_connection_outlives_the_pass_60_s_later_and_not_the_one_at_90_s) {
  checkAnUnusedConnectionIsReapedAfter60To90S();
}

void SipIntakeConcurrency::checkAnUnusedConnectionIsReapedAfter60To90S() {
  listenTcp();
  cleanup_passes.store(0);
  SipStack::setMessageObserverForTest(&countCleanupPasses);
  // The first clean-up pass, 30 s after init.
  platform_clock_advance_ms(30'000);
  ASSERT_TRUE(waitForPass(1));
  // Just after that pass, a connection nobody uses.
  int fd = connectTcp();
  std::string ping = ack(1);
  ASSERT_EQ(send(fd, ping.data(), ping.size(), 0), static_cast<long>(ping.size()));
  ASSERT_TRUE(log().waitFor("Received out-of-call request"));  // its thread runs
  for (uint32_t pass = 2; pass <= 3; ++pass) {
    platform_clock_advance_ms(30'000);
    ASSERT_TRUE(waitForPass(pass));
    EXPECT_TRUE(stillOpen(fd)) << "pass " << pass;
  }
  EXPECT_EQ(sip_tcp_rx_running(&sipStack()), 1u);
  platform_clock_advance_ms(30'000);  // 90 s after it became unused
  ASSERT_TRUE(waitForPass(4));
  EXPECT_TRUE(closedByPeer(fd));

  close(fd);
}

// A far end may name the port of the connection it opened to us as its
// Contact, where nothing listens: a route to that port takes the connection
// (matched by address, port and TLS flag), and while the route counts on it
// the clean-up passes leave it, however long it is quiet; let go, it is
// reaped like any unused one, 60 to 90 s later.
TEST_F(SipIntakeConcurrency, a_route_to_a_far_end_takes_the_connection_it_opened_and_keeps_it_while_counted) {
  listenTcp();
  cleanup_passes.store(0);
  SipStack::setMessageObserverForTest(&countCleanupPasses);
  int fd = connectTcp();
  ASSERT_TRUE(eventually([&] { return sip_tcp_rx_running(&sipStack()) == 1; }));
  sockaddr_in far{};
  socklen_t length = sizeof far;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&far), &length), 0);
  const uint16_t farPort = ntohs(far.sin_port);
  auto routeTo = [](uint16_t port, bool secure) {
    Route route;
    route.address = 0x7F000001;
    route.port = port;
    route.transport.setTcp(secure);
    route.state = ROUTE_READY;
    return route;
  };
  Route elsewhere = routeTo(static_cast<uint16_t>(farPort + 1), false);
  Route secure = routeTo(farPort, true);
  EXPECT_FALSE(adoptOpenConnection(&sipStack(), &elsewhere));
  EXPECT_FALSE(adoptOpenConnection(&sipStack(), &secure));
  Route route = routeTo(farPort, false);
  ASSERT_TRUE(adoptOpenConnection(&sipStack(), &route));
  const uint32_t handle = sip_tcp_rx_handle(route.tcpReceiver);
  ASSERT_TRUE(sip_tcp_rx_send(handle, "ping", 4, "ping"));
  char got[4] = {};
  ASSERT_EQ(recv(fd, got, sizeof got, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  for (uint32_t pass = 1; pass <= 4; ++pass) {
    platform_clock_advance_ms(30'000);
    ASSERT_TRUE(waitForPass(pass));
  }
  EXPECT_TRUE(stillOpen(fd));
  decTCPThreadUsage(handle);  // at 120 s
  for (uint32_t pass = 5; pass <= 6; ++pass) {
    platform_clock_advance_ms(30'000);
    ASSERT_TRUE(waitForPass(pass));
    EXPECT_TRUE(stillOpen(fd)) << "pass " << pass;
  }
  platform_clock_advance_ms(30'000);  // 90 s after it was let go
  ASSERT_TRUE(waitForPass(7));
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
}

// The stack's TCP sends, made to fail by the socket layer's fault hook.
struct SendFault {
  const char* name;
  platform_socket_fault fault;
};
platform_socket_fault current_send_fault;
platform_socket_fault sendFaultHook(void*, const platform_socket_fault_query& query) {
  return query.operation == platform_socket_operation::tcp_send ? current_send_fault
                                                               : platform_socket_fault{};
}

TEST_F(SipIntakeConcurrency, a_tcp_answer_that_cannot_go_out_whole_is_dropped_and_its_connection_shut) {
  const SendFault kFaults[] = {
      {"buffer full", {.would_block = true}},
      {"short send", {.max_bytes = 10}},
  };
  listenTcp();
  for (const SendFault& failure : kFaults) {
    SCOPED_TRACE(failure.name);
    log().clear();
    uint64_t failuresBefore = sip_tcp_rx_send_failures();
    current_send_fault = failure.fault;
    platform_socket_set_fault_hook(&sendFaultHook, nullptr);
    int fd = connectTcp();
    sendAll(fd, options(1));
    std::string received = readUntilClosed(fd);
    platform_socket_set_fault_hook(nullptr, nullptr);
    // Nothing but the cut start of a short send, then the end of the stream.
    EXPECT_EQ(received.size(), failure.fault.max_bytes) << received;
    EXPECT_EQ(log().count("Failed to send SIP message: 200 OK"), 1u);
    EXPECT_EQ(log().count("Sent 200 OK"), 0u);
    EXPECT_EQ(sip_tcp_rx_send_failures(), failuresBefore + 1);
    EXPECT_TRUE(allTcpReadersEnded());
    close(fd);
  }
  // With the socket layer sound again the same request is answered.
  int fd = connectTcp();
  sendAll(fd, options(2));
  ASSERT_TRUE(log().waitFor("Sent 200 OK"));
  close(fd);
}

TEST_F(SipIntakeConcurrency, a_send_on_a_connection_that_is_gone_fails_and_says_so) {
  uint64_t failuresBefore = sip_tcp_rx_send_failures();
  EXPECT_FALSE(sip_tcp_rx_send(0x7FFFFFF0, "x", 1, "OPTIONS"));
  EXPECT_EQ(log().count("Failed to send SIP message: OPTIONS"), 1u);
  EXPECT_EQ(sip_tcp_rx_send_failures(), failuresBefore + 1);
}

TEST_F(SipIntakeConcurrency, a_tcp_peer_that_stops_reading_does_not_hold_up_the_main_thread) {
  listenTcp();
  openUdpPath();
  // A peer with a tiny receive window that never reads its answers.
  int stuck = socket(AF_INET, SOCK_STREAM, 0);
  int window = 1024;
  ASSERT_EQ(setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  sockaddr_in address = loopback_socket_address(tcpPort);
  ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Requests until the stack gives up on the connection (its answers, about
  // 2 KB each, fill the peer's window and the stack's send buffer).
  uint32_t sent = 0;
  for (; sent < 20'000 && !log().contains("Failed to send SIP message: 200 OK"); ++sent) {
    std::string request = options(sent + 1, "TCP", 10);
    if (send(stuck, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<long>(request.size()))
      break;  // the stack has shut the connection already
  }
  ASSERT_TRUE(log().waitFor("Failed to send SIP message: 200 OK")) << sent << " requests";
  EXPECT_TRUE(allTcpReadersEnded());
  // It was the full send buffer that ended the connection, not a reader that
  // gave up for want of assembly objects while the main thread was stuck.
  EXPECT_EQ(log().count("Ignoring RFC822 message"), 0u);

  // The main thread still answers a datagram, while the peer still holds its
  // end open without reading.
  sendUdp(options(1, "UDP"));
  EXPECT_EQ(nextUdpAnswer().rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  close(stuck);
}

// Bounded real-time wait for a condition other threads make true.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kFailureLimit;
  while (!condition() && std::chrono::steady_clock::now() < deadline) platform_thread_yield();
  return condition();
}

TEST_F(SipIntakeConcurrency, half_sent_tcp_messages_hold_at_most_n_objects_and_are_cut_after_32_s) {
  const uint32_t n = config.numConnections;
  listenTcp();
  openUdpPath();
  // 2N connections each send the first byte of a message: the first N hold
  // an assembly object each, the next N wait for one.
  std::vector<int> holders, waiters;
  for (uint32_t i = 0; i < n; ++i) {
    holders.push_back(connectTcp());
    sendAll(holders.back(), "O");
    ASSERT_TRUE(eventually([&] { return sipStack().rfc822StatesInUse() == i + 1; }));
  }
  for (uint32_t i = 0; i < n; ++i) {
    waiters.push_back(connectTcp());
    sendAll(waiters.back(), "O");
    ASSERT_TRUE(log().waitFor("Waiting for a free RFC822 state object", i + 1));
  }
  EXPECT_EQ(sipStack().rfc822StatesInUse(), n);

  // Datagrams still find one of the other N.
  sendUdp(options(1, "UDP"));
  EXPECT_EQ(nextUdpAnswer().rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(log().count("Ignoring rx UDP PDU"), 0u);

  // Past the 2 s wait, the waiters give their connections up; the holders
  // stay until their messages are 32 s old.
  platform_clock_advance_ms(sip_tcp_rx_message_limit_ms - 1);
  for (int fd : waiters) EXPECT_TRUE(closedByPeer(fd));
  EXPECT_EQ(log().count("Ignoring RFC822 message"), n);
  for (int fd : holders) EXPECT_TRUE(stillOpen(fd));
  platform_clock_advance_ms(1);
  for (int fd : holders) EXPECT_TRUE(closedByPeer(fd));
  EXPECT_TRUE(allTcpReadersEnded());
  // One warning per connection (each names its handle).
  EXPECT_EQ(log().countStartingWith("Incomplete SIP TCP message after 32000 ms"), n);
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
  for (int fd : holders) close(fd);
  for (int fd : waiters) close(fd);
}

TEST_F(SipIntakeConcurrency, a_burst_of_3n_requests_in_one_write_gets_3n_answers_on_an_open_connection) {
  const uint32_t count = 3 * config.numConnections;
  listenTcp();
  int fd = connectTcp();
  std::string burst;
  for (uint32_t cseq = 1; cseq <= count; ++cseq) burst += options(cseq);
  sendAll(fd, burst);
  std::string answers;
  size_t got = 0;
  pollfd entry{fd, POLLIN, 0};
  while (got < count && poll(&entry, 1, 30'000) == 1) {
    char buffer[8192];
    long read = recv(fd, buffer, sizeof buffer, 0);
    if (read <= 0) break;
    answers.append(buffer, static_cast<size_t>(read));
    got = 0;
    for (size_t at = answers.find("SIP/2.0 200 OK\r\n"); at != std::string::npos;
         at = answers.find("SIP/2.0 200 OK\r\n", at + 1))
      ++got;
  }
  EXPECT_EQ(got, count);
  for (uint32_t cseq = 1; cseq <= count; ++cseq)
    EXPECT_NE(answers.find("CSeq: " + std::to_string(cseq) + " OPTIONS\r\n"), std::string::npos)
        << cseq;
  EXPECT_EQ(log().count("Ignoring RFC822 message"), 0u);
  EXPECT_TRUE(stillOpen(fd));
  EXPECT_EQ(sip_tcp_rx_running(&sipStack()), 1u);
  close(fd);
}

TEST_F(SipIntakeConcurrency, a_tcp_connection_with_a_message_every_5_s_is_kept_300_s_and_reaped_60_to_90_s_after_the_last) {
  listenTcp();
  cleanup_passes.store(0);
  SipStack::setMessageObserverForTest(&countCleanupPasses);
  int fd = connectTcp();
  uint64_t elapsedMs = 0;  // since init; the clean-up passes come every 30 s
  uint32_t passes = 0;
  auto advance = [&](uint64_t ms) {
    platform_clock_advance_ms(ms);
    elapsedMs += ms;
    if (elapsedMs % sip_cleanup_interval_ms == 0) return waitForPass(++passes);
    return true;
  };
  for (uint32_t cseq = 1; elapsedMs < 300'000; ++cseq) {
    ASSERT_TRUE(advance(5'000));
    ASSERT_TRUE(stillOpen(fd)) << elapsedMs << " ms";
    sendAll(fd, ack(cseq));
    ASSERT_TRUE(log().waitFor("Received out-of-call request", cseq));
  }
  // Silence from 300 s on: still there at the pass 60 s later, gone at the next.
  ASSERT_TRUE(advance(30'000));
  ASSERT_TRUE(advance(30'000));
  EXPECT_TRUE(stillOpen(fd));
  ASSERT_TRUE(advance(30'000));
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
}

TEST_F(SipIntakeConcurrency, an_empty_datagram_is_dropped_and_the_stacks_own_udp_socket_stays) {
  openUdpPath();
  // Back to back, so that the request already waits in the socket behind the
  // empty one (closing the socket would lose it).
  sendUdp("");
  sendUdp(options(1, "UDP"));
  EXPECT_EQ(nextUdpAnswer().rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(log().count("Empty UDP datagram dropped"), 1u);
  EXPECT_EQ(log().count("UDP RX Socket closed"), 0u);
  EXPECT_EQ(log().count("SIP UDP socket open"), 1u);
}

TEST_F(SipIntakeConcurrency, the_65th_tcp_connection_is_closed_at_once) {
  checkThe65thConnectionIsClosedAtOnce();
}

TEST_F(SipIntakeThroughManager, the_65th_tcp_connection_is_closed_at_once) {
  checkThe65thConnectionIsClosedAtOnce();
  EXPECT_EQ(log().count("TCP Listening on port"), 0u);  // the stack opened no listener of its own
}

void SipIntakeConcurrency::checkThe65thConnectionIsClosedAtOnce() {
  listenTcp();
  std::vector<int> kept;
  for (uint32_t i = 0; i < sip_tcp_rx_max_connections; ++i) {
    kept.push_back(connectTcp());
    ASSERT_TRUE(eventually([&] { return sip_tcp_rx_running(&sipStack()) == i + 1; })) << i;
  }
  int extra = connectTcp();
  EXPECT_TRUE(closedByPeer(extra));
  EXPECT_EQ(log().count("64 TCP connections already: closing a new one"), 1u);
  // One going makes room again.
  close(kept.back());
  kept.pop_back();
  ASSERT_TRUE(eventually([&] { return sip_tcp_rx_running(&sipStack()) == 63; }));
  int again = connectTcp();
  sendAll(again, options(1));
  ASSERT_TRUE(log().waitFor("Sent 200 OK"));
  close(again);
  close(extra);
  for (int fd : kept) close(fd);
}

TEST_F(SipIntakeConcurrency, the_stacks_own_udp_thread_takes_datagrams_and_answers_through_its_socket) {
  ConnectionHandle handle = dialog("own@test");
  ASSERT_TRUE(sipStack().startUdpReceiveThread());
  ASSERT_TRUE(log().waitFor("SIP UDP socket open"));
  uint16_t ourPort = 0;
  int fd = loopback_udp_open(&ourPort);
  ASSERT_GE(fd, 0);
  sockaddr_in to = loopback_socket_address(static_cast<uint16_t>(config.udpPort));
  std::string routedInfo = info("own@test", 1);
  ASSERT_EQ(sendto(fd, routedInfo.data(), routedInfo.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to),
            static_cast<long>(routedInfo.size()));
  ASSERT_TRUE(recorder.waitForCount(1));
  EXPECT_EQ(recorder.events().front(), "to " + DeliveryRecorder::hex(handle) + " INFO 1");

  // Out of any dialog: answered from the same socket, at the port rport asks for.
  std::string options = info("nobody@test", 2);
  options.replace(0, 4, "OPTIONS");
  options.replace(options.find("2 INFO"), 6, "2 OPTIONS");
  options.replace(options.find(";branch"), 0, ";rport");
  ASSERT_EQ(sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<long>(options.size()));
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 30'000), 1);
  char answer[4096];
  long got = recv(fd, answer, sizeof answer, 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(answer, static_cast<size_t>(got)).rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  sipStack().stopUdpReceiveThread();
  close(fd);
}

TEST_F(SipIntakeConcurrency, a_listen_port_in_use_calls_slot_10_and_is_retried_a_second_later) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_socket_address(tcpPort, INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_TRUE(sipStack().listen());
  barrier();  // MSG_LISTEN has armed its retry
  EXPECT_TRUE(log().contains("Failed to open TCP listen socket for SIP - retrying"));
  EXPECT_EQ(callbacks.count("listening stopped " + std::to_string(tcpPort)), 1u);
  close(holder);
  platform_clock_advance_ms(900);  // outside the timer service's 50 ms window
  barrier();
  EXPECT_EQ(log().count("QUEUE_RX: MSG_LISTEN"), 1u);
  platform_clock_advance_ms(100);
  ASSERT_TRUE(log().waitFor("TCP Listening on port " + std::to_string(tcpPort)));
}

TEST_F(SipIntakeThroughManager, listen_registers_for_services_5_and_14_and_reads_their_ports_back) {
  // SIP over TLS waits for a listener this system cannot make: no socket.
  tcp_service_manager_set_ssl_port(tcpManager, 14, 15061, 0, 1);
  listenTcp();
  EXPECT_TRUE(log().contains("Starting SIP TCP service"));
  EXPECT_TRUE(log().contains("Starting SIPS TCP service"));
  EXPECT_EQ(log().count("Failed to register"), 0u);
  EXPECT_EQ(sipStack().sipTcpPort(), tcpPort);
  EXPECT_EQ(sipStack().sipsTcpPort(), 15061);
  // The handlers are the stack's: a second registration for either is refused.
  EXPECT_EQ(tcp_service_manager_register_socket_handler(tcpManager, 5, &SipStack::tcpServiceHandler, nullptr),
            0);
  EXPECT_EQ(tcp_service_manager_register_ssl_handler(tcpManager, 14, &SipStack::tcpServiceHandler, nullptr), 0);
  // A connection the manager hands over is answered like one of the stack's own.
  int fd = connectTcp();
  sendAll(fd, options(1));
  EXPECT_TRUE(log().waitFor("Sent 200 OK"));
  close(fd);
}

TEST_F(SipIntakeThroughManager, a_service_someone_else_holds_is_logged_as_a_failure_to_register) {
  ASSERT_EQ(tcp_service_manager_register_socket_handler(
                tcpManager, 5, [](void*, platform_socket) { return 0; }, nullptr),
            1);
  listenTcp();
  EXPECT_EQ(log().count("Failed to register SIP TCP service manager"), 1u);
  EXPECT_EQ(log().count("Failed to register SIPS TCP service manager"), 0u);
}

}  // namespace
}  // namespace sip_stack_test
