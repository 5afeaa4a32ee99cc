// tests/support/dns_test_peers.h: what the resolver tests put on the other
// side of the wire: a loopback UDP socket the test owns (a black hole, a fake
// server or a relay), DNS answers built from a received query by RFC 1035's
// layout, dnsmasq on a free port, dig as an oracle, and a pcap writer for
// tshark. Plain POSIX sockets with real-time bounds: the product's socket layer
// and clock are under test. Inline, because the test-support library is linked
// after the product libraries.
#pragma once
#include "tests/support/loopback_udp.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "shared/net/dns_resolver.h"
#include "shared/misc/log_output.h"
#include "tests/support/child_process.h"
#include "tools/pcap_writer.h"
#include "tests/support/runtime_start.h"

namespace dns_test {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kLoopback = 0x7F000001;

struct Datagram {
  Bytes bytes;
  uint16_t source_port = 0;
};

// A UDP socket on 127.0.0.1 and a port the system chose.
class UdpPeer {
 public:
  UdpPeer() { fd_ = loopback_udp_open(&port_); }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }

  // The next datagram, or false after `bound_ms` of real time.
  bool receive(Datagram* datagram, int bound_ms = 5000) {
    pollfd entry{fd_, POLLIN, 0};
    int ready;
    do ready = poll(&entry, 1, bound_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    uint8_t buffer[2048];
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t received = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (received < 0) return false;
    datagram->bytes.assign(buffer, buffer + received);
    datagram->source_port = ntohs(source.sin_port);
    return true;
  }
  // True when a datagram is waiting now (nothing is read).
  bool pending() {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
  }

  bool send_to(uint16_t port, const Bytes& bytes) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(kLoopback);
    destination.sin_port = htons(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                  sizeof destination) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// --- Messages by RFC 1035's layout ---

inline void append_u16(Bytes* bytes, uint32_t value) {
  bytes->push_back(static_cast<uint8_t>(value >> 8));
  bytes->push_back(static_cast<uint8_t>(value));
}
inline void append_u32(Bytes* bytes, uint32_t value) {
  append_u16(bytes, value >> 16);
  append_u16(bytes, value & 0xFFFF);
}
inline uint16_t query_id(const Bytes& query) { return static_cast<uint16_t>(query[0] << 8 | query[1]); }

// The question of a query as text ("a.test") and its type; false when it is not one.
inline bool read_question(const Bytes& query, std::string* name, uint16_t* type) {
  if (query.size() < 12 + 5 || query[4] != 0 || query[5] != 1) return false;
  size_t at = 12;
  name->clear();
  while (at < query.size() && query[at] != 0) {
    const size_t length = query[at];
    if (length > 63 || at + 1 + length > query.size()) return false;
    if (!name->empty()) *name += '.';
    name->append(reinterpret_cast<const char*>(&query[at + 1]), length);
    at += 1 + length;
  }
  if (at + 5 > query.size()) return false;
  *type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
  return true;
}

// An answer to `query`: its id and question, then `records` (each the type
// and the record data) owned by the question's name (pointer 0xC00C).
struct Record {
  uint16_t type;
  Bytes data;
  uint32_t ttl = 30;
};
inline Bytes answer_to(const Bytes& query, const std::vector<Record>& records, uint8_t response_code = 0) {
  Bytes answer(query.begin(), query.begin() + 2);
  answer.push_back(0x81);  // QR, RD
  answer.push_back(static_cast<uint8_t>(0x80 | response_code));
  append_u16(&answer, 1);
  append_u16(&answer, static_cast<uint32_t>(records.size()));
  append_u16(&answer, 0);
  append_u16(&answer, 0);
  answer.insert(answer.end(), query.begin() + 12, query.end());  // the question as asked
  for (const Record& record : records) {
    answer.push_back(0xC0);
    answer.push_back(0x0C);
    append_u16(&answer, record.type);
    append_u16(&answer, 1);
    append_u32(&answer, record.ttl);
    append_u16(&answer, static_cast<uint32_t>(record.data.size()));
    answer.insert(answer.end(), record.data.begin(), record.data.end());
  }
  return answer;
}
inline Record a_record(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t ttl = 30) {
  return {1, {a, b, c, d}, ttl};
}

// --- Peers ---

// dnsmasq on a free loopback port with the records the resolver tests use,
// serving for as long as the object lives.
class Dnsmasq {
 public:
  // `extra` options follow the usual ones (--local=/invalid/, ...).
  explicit Dnsmasq(const std::vector<std::string>& extra = {}) {
    // The port is free when chosen, but another program may take it before
    // dnsmasq binds: try a few.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      uint16_t port;
      {
        UdpPeer probe;
        port = probe.port();
      }
      std::vector<std::string> command = {
          "dnsmasq", "-k", "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces",
          "--no-resolv", "--no-hosts", "-C", "/dev/null", "--pid-file=", "--local-ttl=30",
          "--host-record=a.test,10.1.2.3,fd00::1", "--srv-host=_sip._tcp.a.test,a.test,5060,10,5",
          "--srv-host=_sip._tcp.a.test,b.test,5062,5,5", "--srv-host=_sip._tcp.a.test,c.test,5064,20,5"};
      command.insert(command.end(), extra.begin(), extra.end());
      auto server = std::make_unique<ChildProcess>(command);
      if (server->started() && answers(port)) {
        server_ = std::move(server);
        port_ = port;
      }
    }
  }
  static bool installed() { return access("/usr/sbin/dnsmasq", X_OK) == 0 || access("/usr/bin/dnsmasq", X_OK) == 0; }
  uint16_t port() const { return port_; }

 private:
  // Whether it answers a query within a real-time bound.
  static bool answers(uint16_t port) {
    UdpPeer client;
    const Bytes query = {0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    for (int attempt = 0; attempt < 50; ++attempt) {
      Datagram reply;
      if (client.send_to(port, query) && client.receive(&reply, 100)) return true;
    }
    return false;
  }
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
};

// dig's short answer lines for a name and type ("10.1.2.3", "5 5 5062 b.test."),
// as a set: the order of records is not part of the answer.
inline std::set<std::string> dig_short(uint16_t port, const std::string& name, const std::string& type) {
  ChildProcess dig({"dig", "@127.0.0.1", "-p", std::to_string(port), "+short", "+tries=3", "+time=2", name, type});
  std::set<std::string> lines;
  for (std::string line = dig.read_line(); !line.empty(); line = dig.read_line()) lines.insert(line);
  dig.wait();
  return lines;
}

inline bool program_exists(const char* path) { return access(path, X_OK) == 0; }

using ::PcapWriter;  // tools/pcap_writer.h

// Spins (yielding, no sleep) until `done` holds, for at most `bound_ms` of real
// time: a bound on a broken run, not a timing the test depends on.
template <typename Predicate>
bool wait_until(Predicate done, int bound_ms = 10'000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// What one lookup's call-up delivered.
struct Completion {
  std::atomic<int> calls{0};
  int32_t count = -1;
  bool results_null = false;
  std::vector<DnsResult> results;
  uint32_t thread_id = 0;

  static void callback(void* user, int32_t count, const DnsResult* results) {
    auto* self = static_cast<Completion*>(user);
    self->count = count;
    self->results_null = results == nullptr;
    if (results != nullptr && count > 0) self->results.assign(results, results + count);
    self->thread_id = platform_thread_current_id();
    self->calls.fetch_add(1, std::memory_order_release);
  }
  bool done() const { return calls.load(std::memory_order_acquire) > 0; }
  bool wait(int bound_ms = 10'000) const {
    return wait_until([this] { return done(); }, bound_ms);
  }
};

// A result as dig +short prints its record ("10.1.2.3", "fd00::1", "5 5 5062 b.test.").
inline std::string result_text(const DnsResult& result) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (result.record_type) {
    case dns_type_a:
      inet_ntop(AF_INET, result.address.bytes + 12, text, sizeof text);
      return text;
    case dns_type_aaaa:
      inet_ntop(AF_INET6, result.address.bytes, text, sizeof text);
      return text;
    case dns_type_srv:
      return std::to_string(result.priority) + " " + std::to_string(result.weight) + " " +
             std::to_string(result.port) + " " + result.target + ".";
    default:
      return "type " + std::to_string(result.record_type);
  }
}
inline std::set<std::string> result_texts(const std::vector<DnsResult>& results) {
  std::set<std::string> texts;
  for (const DnsResult& result : results) texts.insert(result_text(result));
  return texts;
}

// Starts the runtime, the manual clock and the resolver toward `server_port`
// on 127.0.0.1; stops them again. Every test leaves no request record held.
class ResolverFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartMs = 1'000'000;

  void start_resolver(uint16_t server_port) {
    runtime_start_for_tests();
    log_output_init(log_output_default_capacity);
    platform_clock_use_manual(kStartMs);
    dns_resolver_set_server(kLoopback, server_port);
    ASSERT_TRUE(dns_resolver_init());
    // The retry thread takes its first deadline from the clock when it starts.
    ASSERT_TRUE(wait_until([] { return dns_resolver_get_statistics().retry_next_pass_ms != 0; }));
  }
  void TearDown() override {
    EXPECT_EQ(dns_resolver_get_statistics().requests_in_use, 0u);
    dns_resolver_shutdown();
    platform_clock_use_real();
  }
  // Moves the manual clock in steps of at most `step_ms` and lets the retry
  // thread finish each pass that became due (with its sends) before going on.
  static void advance_ms(uint64_t milliseconds, uint64_t step_ms = 1000) {
    while (milliseconds > 0) {
      const uint64_t step = milliseconds < step_ms ? milliseconds : step_ms;
      platform_clock_advance_ms(step);
      milliseconds -= step;
      const uint64_t now = platform_clock_ms();
      ASSERT_TRUE(wait_until([now] { return dns_resolver_get_statistics().retry_next_pass_ms > now; }));
    }
  }
  static uint64_t elapsed_ms() { return platform_clock_ms() - kStartMs; }
};

}  // namespace dns_test
