/*
 * Checks the network support layer against independent judges: the kernel's own tables, the `ip`
 * tool and python peers, with scripted hooks where a failure or a resolver answer must come on
 * demand. The default address, the held ports, the hooks, the clock and the captured log belong to
 * the whole process, so the fixture resets some of them around each test and scope objects or the
 * tests themselves undo the rest. Scenarios that would spoil the process, such as a new network
 * namespace or a lowered descriptor limit, run in a forked child that reports through a pipe.
 * Several tests compare the count of open sockets before and after a failing call to show that it
 * closed what it had opened.
 */
#include "shared/net/network_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"
#include "platform/resolver.h"
#include "platform/socket_fault.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Sole owner of one socket handle. A failed ASSERT returns from the test early, and the destructor
// then still closes the socket, so ports and socket counts of later tests are not disturbed.
class Socket {
 public:
  explicit Socket(platform_socket handle = platform_socket_none) : handle_(handle) {}
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Closes the old handle before it takes the new one, so the new handle must not be the one
  // already held. Without an argument it closes at once, which tests use to free a port number
  // they have just learned.
  void reset(platform_socket handle = platform_socket_none) {
    if (handle_ != platform_socket_none) (void)platform_socket_close(handle_);
    handle_ = handle;
  }
  platform_socket get() const { return handle_; }
  // Lets a Socket be passed straight to the socket calls. The handle is only lent: this object
  // still closes it.
  operator platform_socket() const { return handle_; }
  // For calls that store a handle through a pointer. Whatever was held before is overwritten
  // without being closed, so use it on an empty Socket, or to clear a handle that another call has
  // already closed.
  platform_socket* out() { return &handle_; }

 private:
  platform_socket handle_;
};

// Asks the socket itself for its port, which is how a test learns the number the system chose for
// a bind to port 0. A failed query marks the test as failed but does not stop it.
uint16_t port_of(platform_socket socket) {
  uint16_t port = 0;
  EXPECT_EQ(network_get_sock_name(socket, nullptr, &port), 1);
  return port;
}

uint32_t ipv4_from_text(const std::string& text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &address), 1) << text;
  return ntohl(address.s_addr);
}

// The inverse of ipv4_from_text. Comparing texts rather than numbers makes a failed expectation
// readable.
std::string ipv4_text(uint32_t ipv4) {
  in_addr address{htonl(ipv4)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Strips the end only; leading blanks stay.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs `code` in a python process and gives back what it printed, without the final newline. A
// non-zero exit fails the test and shows the code, yet the output is still returned.
std::string python(const std::string& code) {
  ChildProcess child({"python3", "-c", code});
  // The output is read to its end before the wait, since a child that fills its pipe would never
  // exit if it were waited for first.
  std::string output = trim(child.read_all());
  EXPECT_EQ(child.wait(), 0) << code;
  return output;
}

// The local UDP ports the kernel lists (IPv4 and IPv6 sockets).
std::set<uint16_t> kernel_udp_ports() {
  std::set<uint16_t> ports;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      // `local` is address and port in hexadecimal around a colon: "0100007F:0035" leaves "0035",
      // which is port 53. IPv6 addresses in this table contain no colons of their own, so the
      // first colon is the right one there too.
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Counts the entries of /proc/self/fd. The descriptor that opendir uses is counted as well, which
// cancels out when two counts are compared.
size_t open_descriptors() {
  size_t count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  closedir(directory);
  return count;
}

// Runs `body` in a child process, which writes its report into the stream it
// is given; the report, once the child has ended. `clean` says whether the
// child exited with 0.
std::string report_of_child(const std::function<void(FILE*)>& body, bool* clean) {
  *clean = false;
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  // The child gets a copy of this process's memory, so hooks, limits and defaults changed by
  // `body` do not reach the tests that follow.
  const pid_t child = fork();
  if (child < 0) return "no child";
  if (child == 0) {
    close(channel[0]);
    FILE* out = fdopen(channel[1], "w");
    body(out);
    // _exit does not flush stdio buffers, so without this close the report could be lost.
    std::fclose(out);
    // Ends the child without running the destructors and exit handlers it inherited, and keeps it
    // from returning into the test framework as a second test process.
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the stream.
  close(channel[1]);
  std::string report;
  char chunk[256];
  // Reads until the child closes its end. This comes before waitpid, as a report larger than the
  // pipe would otherwise block the child for good.
  for (ssize_t length; (length = read(channel[0], chunk, sizeof chunk)) > 0;) report.append(chunk, length);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  *clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return report;
}

// Installs a socket fault hook for one scope and removes it even when an ASSERT leaves the test
// early. The context must outlive the scope, so declare it first. Scopes do not nest: the end of
// an inner one clears the hook instead of restoring the outer one.
struct FaultScope {
  FaultScope(platform_socket_fault_hook hook, void* context) { platform_socket_set_fault_hook(hook, context); }
  ~FaultScope() { platform_socket_set_fault_hook(nullptr, nullptr); }
};

// The same pairing for the resolver hook, with the same rules for the context and for nesting.
struct ResolverScope {
  ResolverScope(platform_resolver_hook hook, void* context) { platform_resolver_set_hook(hook, context); }
  ~ResolverScope() { platform_resolver_set_hook(nullptr, nullptr); }
};

// Every bind fails (ports the test never really binds); records what was tried.
struct BindRecorder {
  // The port of each bind seen, in order, with 0 where the caller left the choice to the system.
  std::vector<uint16_t> ports;
  // When false, binds to port 0 go through and only binds to a named port fail, so a candidate
  // socket really opens while its partner does not.
  bool fail_port_zero = true;
  // Sees each socket operation, but only a bind is recorded or failed; other operations get a
  // default fault back.
  static platform_socket_fault hook(void* raw, const platform_socket_fault_query& query) {
    auto* self = static_cast<BindRecorder*>(raw);
    platform_socket_fault fault;
    if (query.operation != platform_socket_operation::bind) return fault;
    const uint16_t port = platform_socket_address_port(*query.peer);
    self->ports.push_back(port);
    // With fail_port_zero false, a bind to 0 carries no error while a bind to 5001 reports
    // address_in_use. With it true, both fail.
    if (port != 0 || self->fail_port_zero) fault.bind_error = platform_socket_error::address_in_use;
    return fault;
  }
};

// Starts the runtime and the network layer once for the suite and brings the shared state to a
// known point around each test.
class NetworkSupport : public ::testing::Test {
 protected:
  // The default address is read after network_init, which has to find it first. If none is found,
  // initial_default stays zero and restore_default clears the default instead.
  static void SetUpTestSuite() {
    runtime_start_for_tests();
    LogCapture::instance();
    EXPECT_EQ(network_init(), 1);
    log_output_set_level_by_name("NETWORK", log_level_debug);
    // Whatever the route gave; tests that change the default put it back.
    IpAddress found{};
    if (network_interface_addresses(&found, ip_address_family::ipv4) == 1 &&
        !ip_address_is_zero(found))
      initial_default = found;
  }
  // The real clock is set again because a test that switched to the manual one may have ended
  // before switching back. The log is cleared so that contains() and count() do not match lines of
  // an earlier test.
  void SetUp() override {
    platform_clock_use_real();
    LogCapture::instance().clear();
    restore_default();
  }
  void TearDown() override { restore_default(); }
  // Hands the 16 address bytes over as four words exactly as they lie in memory, with no change of
  // byte order. Only the IPv4 default is restored, so a test that sets the IPv6 one must clear it
  // itself.
  static void restore_default() {
    uint32_t words[4];
    std::memcpy(words, initial_default.bytes, sizeof words);
    network_set_default_address(words[0], words[1], words[2], words[3], ip_address_family::ipv4);
  }
  // Four zero words mean that no default is set for the family, which makes the layer fall back to
  // other sources.
  static void clear_default(ip_address_family family) { network_set_default_address(0, 0, 0, 0, family); }
  static LogCapture& log() { return LogCapture::instance(); }

  static inline IpAddress initial_default{};
};

// Everything below that reads log lines relies on the print engine.
TEST_F(NetworkSupport, formatter_works) {
  char text[32];
  print_to_buffer(text, sizeof text, "%I:%u", 0x7F000001u, 53u);
  EXPECT_STREQ(text, "127.0.0.1:53");
}

// --- Local addresses ---

TEST_F(NetworkSupport, default_address_is_the_source_of_the_route_to_the_probe_address) {
  // `ip route get` only asks the kernel which route and source address it would use; it sends
  // nothing to the address.
  ChildProcess ip({"ip", "-4", "route", "get", ipv4_text(network_route_probe_address)});
  const std::string route = ip.read_all();
  // wait() stands first in the condition so that the child is waited for whatever it printed.
  const bool routed = ip.wait() == 0 && route.find(" src ") != std::string::npos;
  if (!routed) GTEST_SKIP() << "this machine has no route toward " << ipv4_text(network_route_probe_address);
  // The 5 is the length of " src ", so the next word read is the source address itself.
  std::istringstream words(route.substr(route.find(" src ") + 5));
  std::string source;
  words >> source;
  EXPECT_EQ(ipv4_text(network_local_address()), source);
  IpAddress address{};
  ASSERT_EQ(network_interface_addresses(&address, ip_address_family::ipv4), 1);
  EXPECT_EQ(ip_address_to_ipv4(address), ipv4_from_text(source));
}

// With no default set, network_local_address falls back to the address of the host's own name,
// which python looks up independently.
TEST_F(NetworkSupport, without_a_default_the_local_address_is_that_of_the_host_name) {
  clear_default(ip_address_family::ipv4);
  EXPECT_EQ(ipv4_text(network_local_address()), python("import socket; print(socket.gethostbyname(socket.gethostname()))"));
  EXPECT_EQ(network_interface_address(7), network_local_address());
}

TEST_F(NetworkSupport, default_address_set_by_words_is_returned_as_it_is) {
  IpAddress wanted{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::42", wanted.bytes), 1);
  uint32_t words[4];
  // The words are the address bytes as stored, so inet_pton's network order passes through
  // untouched.
  std::memcpy(words, wanted.bytes, sizeof words);
  network_set_default_address(words[0], words[1], words[2], words[3], ip_address_family::ipv6);
  IpAddress got{};
  EXPECT_EQ(network_interface_address_ex(&got, 0, ip_address_family::ipv6), 1);
  EXPECT_TRUE(ip_address_equal(got, wanted));
  // TearDown restores only the IPv4 default; the IPv6 one would otherwise stay set for later
  // tests.
  clear_default(ip_address_family::ipv6);

  network_set_default_address(0, 0, 0, htonl(0x0A000001), ip_address_family::ipv4);
  EXPECT_EQ(network_local_address(), 0x0A000001u);
  network_set_default_ipv4(0x7F000001);  // the same from a host-order address
  EXPECT_EQ(network_local_address(), 0x7F000001u);
  // Selectors other than 0 and 1 change nothing and find nothing.
  network_set_default_address(1, 2, 3, 4, static_cast<ip_address_family>(2));
  EXPECT_EQ(network_interface_addresses(&got, static_cast<ip_address_family>(2)), 0);
}

// The first address of an interface that is up, skipping loopback and
// link-local ones, in the order `ip` lists them.
TEST_F(NetworkSupport, without_a_default_the_interface_list_gives_the_first_usable_address) {
  clear_default(ip_address_family::ipv4);
  ChildProcess ip({"ip", "-4", "-o", "addr", "show", "up"});
  std::istringstream lines(ip.read_all());
  ASSERT_EQ(ip.wait(), 0);
  std::string expected, line;
  while (expected.empty() && std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, family, cidr;
    fields >> index >> name >> family >> cidr;
    const std::string text = cidr.substr(0, cidr.find('/'));
    const uint32_t address = ipv4_from_text(text);
    if (address >> 24 != 127 && address >> 16 != 0xA9FE) expected = text;
  }
  IpAddress found{};
  const int result = network_interface_addresses(&found, ip_address_family::ipv4);
  // A machine with nothing but loopback or link-local addresses must give 0, not one of those.
  if (expected.empty()) {
    EXPECT_EQ(result, 0);
  } else {
    ASSERT_EQ(result, 1);
    EXPECT_EQ(ipv4_text(ip_address_to_ipv4(found)), expected);
  }
}

// In a network namespace of its own a process has only a loopback interface,
// and that one is down: no interface address, and the host name's address.
TEST_F(NetworkSupport, in_a_namespace_without_networks_no_interface_address_is_found) {
  bool clean = false;
  const std::string report = report_of_child(
      [](FILE* out) {
        // The ids are read before unshare. In the new user namespace they have no mapping until
        // the maps below are written, and getuid would give the overflow id.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        // What `unshare -rn` does: a user namespace whose root is us, and in
        // it a network namespace of its own.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
          // A refusal still lets the child exit with 0, so `clean` holds and the parent can tell a
          // skip from a crash by the text.
          std::fprintf(out, "refused\n");
          return;
        }
        // Writes the whole text with a single write call, as the kernel requires for the id maps,
        // and reports whether all of it was taken.
        auto write_file = [](const char* path, const std::string& text) {
          int fd = open(path, O_WRONLY);
          bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
          if (fd >= 0) close(fd);
          return done;
        };
        // The kernel lets an unprivileged process write its gid_map only after setgroups has been
        // denied, so this line must come first.
        write_file("/proc/self/setgroups", "deny");
        // Format is inside id, outside id, count: "0 1000 1" makes user 1000 appear as root within
        // the namespace.
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        // The child starts with a copy of the parent's state, so the layer is initialised again,
        // now inside the namespace.
        network_init();
        IpAddress address{};
        const int ipv4_found = network_interface_addresses(&address, ip_address_family::ipv4);
        const int ipv6_found = network_interface_addresses(&address, ip_address_family::ipv6);
        const std::string local = ipv4_text(network_local_address());
        // Started from inside the namespace, python resolves the host name under the same
        // conditions as the code under test.
        ChildProcess peer(
            {"python3", "-c", "import socket; print(socket.gethostbyname(socket.gethostname()))"});
        const std::string expected = trim(peer.read_all());
        std::fprintf(out, "%d %d %s %s\n", ipv4_found, ipv6_found, local.c_str(), expected.c_str());
      },
      &clean);
  ASSERT_TRUE(clean) << report;
  if (trim(report) == "refused") GTEST_SKIP() << "this machine does not permit network namespaces";
  std::istringstream fields(report);
  int ipv4_found = -1, ipv6_found = -1;
  std::string local, expected;
  fields >> ipv4_found >> ipv6_found >> local >> expected;
  EXPECT_EQ(ipv4_found, 0);
  EXPECT_EQ(ipv6_found, 0);
  // Two empty strings would compare equal below, so a report without its last fields must fail
  // here.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(local, expected);
}

// --- UDP sockets ---

TEST_F(NetworkSupport, port_pair_lies_on_an_even_port_and_the_next_one) {
  // The flag gives the parity of the first port: 1 may yield 40000 and 40001, 0 may yield 40001
  // and 40002.
  for (int even : {1, 0}) {
    Socket first, second;
    ASSERT_EQ(network_udp_port_pair(first.out(), second.out(), even), 1);
    const uint16_t port = port_of(first);
    EXPECT_EQ(port % 2, even ? 0 : 1);
    EXPECT_EQ(port_of(second), port + 1);
    // The kernel's table confirms that both ports are really bound, independently of what the
    // layer says about its sockets.
    const std::set<uint16_t> listed = kernel_udp_ports();
    EXPECT_TRUE(listed.count(port)) << port;
    EXPECT_TRUE(listed.count(port + 1)) << port + 1;
  }
}

TEST_F(NetworkSupport, port_pair_gives_up_after_128_candidates_and_leaks_nothing) {
  BindRecorder recorder;
  recorder.fail_port_zero = false;  // candidates open; every partner port is taken
  const size_t descriptors = open_descriptors();
  const uint64_t sockets = platform_socket_get_stats().open_sockets;
  Socket first, second;
  {
    // The hook is active only for the failing call; the counts below are taken after it is gone.
    FaultScope scope(&BindRecorder::hook, &recorder);
    EXPECT_EQ(network_udp_port_pair(first.out(), second.out(), 1), 0);
  }
  // The caller's handle must be left empty. A stale one would be closed a second time by Socket's
  // destructor.
  EXPECT_EQ(first.get(), platform_socket_none);
  // Each candidate is opened by a bind to port 0, so the zeros recorded count the candidates. The
  // other entries are the partner ports that were refused.
  EXPECT_EQ(std::count(recorder.ports.begin(), recorder.ports.end(), 0), network_pair_tries);
  // Two views of the same rule: the kernel's descriptors and the layer's own socket count must
  // both be back where they were.
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(platform_socket_get_stats().open_sockets, sockets);
  EXPECT_TRUE(log().contains("failed to allocate even-odd socket pair"));
}

// Four consecutive free ports from an even one, found by binding them.
uint16_t free_block_of_four() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    Socket probe(network_udp_socket_any());
    // Clearing the lowest bit rounds down to an even port: 40001 becomes 40000, and 40000 stays.
    const uint16_t base = static_cast<uint16_t>(port_of(probe) & ~1u);
    probe.reset();
    // Keeps base + 3 within 16 bits and rules out port 0, which would ask for any port instead of
    // a fixed one.
    if (base == 0 || base > 65530) continue;
    Socket held[4];
    bool free = true;
    for (uint16_t i = 0; i < 4 && free; ++i) {
      // The last argument turns off the log line for a failed bind, as failures are expected while
      // searching.
      held[i].reset(network_udp_socket_family_log(static_cast<uint16_t>(base + i), ip_address_family::ipv4, 0));
      free = held[i].get() != platform_socket_none;
    }
    // Leaving the loop body closes the four sockets, so the caller gets port numbers, not
    // reservations.
    if (free) return base;
  }
  // 0 tells the caller that no block was found in 200 attempts.
  return 0;
}

TEST_F(NetworkSupport, pair_in_a_range_skips_a_port_held_elsewhere_and_fails_when_none_is_left) {
  const uint16_t base = free_block_of_four();
  ASSERT_NE(base, 0);
  // Holding base + 1 spoils the pair at base, so the search must move on to base + 2 and base + 3.
  Socket held(network_udp_socket(static_cast<uint16_t>(base + 1)));
  ASSERT_NE(held.get(), platform_socket_none);
  {
    // The inner scope closes the pair again, which frees base + 3 for the second half of the test.
    Socket first, second;
    ASSERT_EQ(network_udp_port_pair_in_range(first.out(), second.out(), 1, base, base + 3), 1);
    EXPECT_EQ(port_of(first), base + 2);
    EXPECT_EQ(port_of(second), base + 3);
  }
  const uint64_t sockets = platform_socket_get_stats().open_sockets;
  // Now both even candidates lack their partner: base + 1 and base + 3 are held, so nothing in the
  // range is left.
  Socket also_held(network_udp_socket(static_cast<uint16_t>(base + 3)));
  Socket first, second;
  EXPECT_EQ(network_udp_port_pair_in_range(first.out(), second.out(), 1, base, base + 3), 0);
  EXPECT_EQ(platform_socket_get_stats().open_sockets, sockets + 1);  // only also_held
}

TEST_F(NetworkSupport, pair_in_a_range_tries_candidates_of_the_wanted_parity_only) {
  struct Case {
    int even;
    uint16_t lowest, highest;
    std::vector<uint16_t> tried;
  };
  // Both ports of a pair must lie in the range. From 4999 to 5003 the even candidates are 5000 and
  // 5002, but for odd ones 5003 is left out because 5004 lies beyond. A range of 5000 alone has no
  // room for a partner. Port 0 is skipped, as it would mean any port, and 65535 has no successor.
  const Case cases[] = {
      {1, 5000, 5003, {5000, 5002}},
      {1, 4999, 5003, {5000, 5002}},
      {0, 5000, 5003, {5001}},
      {1, 5001, 5001, {}},
      {1, 5000, 5000, {}},
      {1, 0, 3, {2}},
      {0, 65533, 65535, {65533}},
  };
  for (const Case& c : cases) {
    // With fail_port_zero at its default each bind fails, so a candidate never gets as far as its
    // partner and the record lists the low ports only.
    BindRecorder recorder;
    FaultScope scope(&BindRecorder::hook, &recorder);
    Socket first, second;
    EXPECT_EQ(network_udp_port_pair_in_range(first.out(), second.out(), c.even, c.lowest, c.highest), 0);
    EXPECT_EQ(recorder.ports, c.tried) << c.even << " " << c.lowest << "-" << c.highest;
  }
}

TEST_F(NetworkSupport, pair_at_a_held_port_leaves_no_socket_open) {
  Socket probe(network_udp_socket_any());
  const uint16_t port = port_of(probe);
  const uint64_t sockets = platform_socket_get_stats().open_sockets;
  Socket first, second;
  // The low port is held by the probe, then the high one.
  EXPECT_EQ(network_udp_socket_pair_at(first.out(), second.out(), port), 0);
  // For port 1 the lower neighbour would be 0, which does not name a fixed port. In this second
  // call the low port may well bind; it must then be closed when the high one fails.
  if (port > 1) {
    EXPECT_EQ(network_udp_socket_pair_at(first.out(), second.out(), static_cast<uint16_t>(port - 1)), 0);
  }
  EXPECT_EQ(platform_socket_get_stats().open_sockets, sockets);
  // A pair cannot be asked for at port 0, since the partner is defined as the port after a known
  // one.
  EXPECT_EQ(network_udp_socket_pair_at(first.out(), second.out(), 0), 0);
}

TEST_F(NetworkSupport, parity_search_returns_the_wanted_parity) {
  for (int even : {1, 0}) {
    Socket socket(network_udp_socket_parity(even));
    ASSERT_NE(socket.get(), platform_socket_none);
    EXPECT_EQ(port_of(socket) % 2, even ? 0 : 1);
  }
}

TEST_F(NetworkSupport, failed_bind_is_logged_only_when_asked) {
  Socket holder(network_udp_socket_any());
  const uint16_t port = port_of(holder);
  // The port is in use by `holder`, and the last argument of 0 asks for silence;
  // network_udp_socket below fails on the same port and does log.
  EXPECT_EQ(network_udp_socket_family_log(port, ip_address_family::ipv4, 0), platform_socket_none);
  EXPECT_EQ(log().count("bind to Port"), 0u);
  EXPECT_EQ(network_udp_socket(port), platform_socket_none);
  EXPECT_TRUE(log().contains("bind to Port: " + std::to_string(port) + " failed"));
  // The value 2 names neither family, so no socket is opened even for port 0.
  EXPECT_EQ(network_udp_socket_family_log(0, static_cast<ip_address_family>(2), 1), platform_socket_none);
}

// Asks python whether 127.0.0.1:`port` binds for that kind now (no address
// reuse, as most programs bind): "free" or "taken".
std::string python_bind(const char* kind, uint16_t port) {
  // `kind` completes the constant's name: "DGRAM" gives SOCK_DGRAM. The script catches the bind
  // error and exits with 0 either way, so python()'s own check of the exit code stays satisfied.
  return python(std::string("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_") + kind +
                ")\ntry:\n  s.bind(('127.0.0.1', " + std::to_string(port) +
                "))\n  print('free')\nexcept OSError:\n  print('taken')");
}

TEST_F(NetworkSupport, a_held_port_stays_bound_and_the_open_of_its_kind_takes_the_same_socket) {
  // Held ports outlast a test, and the exact counts expected below need an empty start.
  network_release_held_ports();
  // UDP: a datagram sent while the port is held waits for the socket that takes it.
  const uint16_t udp = network_hold_port(platform_socket_kind::udp, 0);
  ASSERT_NE(udp, 0);
  EXPECT_EQ(network_held_ports(), 1u);
  EXPECT_EQ(python_bind("DGRAM", udp), "taken");
  // sendto returns the number of bytes sent, 5 for "early". The datagram now waits in the held
  // socket's queue.
  EXPECT_EQ(python("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\nprint(s.sendto(b'early', "
                   "('127.0.0.1', " + std::to_string(udp) + ")))"),
            "5");
  // Another kind of socket on the same number is not the held one.
  Socket tcp_same(network_tcp_listen_socket(udp, 4));
  EXPECT_EQ(network_held_ports(), 1u);
  // The open receives the held socket itself instead of binding anew, which is why the count drops
  // to 0 and the early datagram can be read from it.
  Socket udp_socket(network_udp_socket(udp));
  ASSERT_NE(udp_socket.get(), platform_socket_none);
  EXPECT_EQ(port_of(udp_socket), udp);
  EXPECT_EQ(network_held_ports(), 0u);
  char datagram[16] = {};
  EXPECT_EQ(network_recv_from(udp_socket, datagram, sizeof datagram, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(datagram, 5), "early");
  // Taken once: the next open binds again, and the port is in use.
  EXPECT_EQ(network_udp_socket(udp), platform_socket_none);

  // TCP: the held port listens, and a connection made then is accepted by the
  // listener that takes it.
  const uint16_t tcp = network_hold_port(platform_socket_kind::tcp, 0);
  ASSERT_NE(tcp, 0);
  EXPECT_EQ(python_bind("STREAM", tcp), "taken");
  // The client connects before any listener has been asked for. Its final recv keeps the
  // connection open until the accepted socket is closed.
  ChildProcess client({"python3", "-c",
                       "import socket, sys\ns = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                       "s.sendall(b'hi')\nprint('sent', flush=True)\ns.recv(1)",
                       std::to_string(tcp)});
  // This line arrives only after connect and sendall have returned, which shows that the held port
  // was already listening.
  EXPECT_EQ(client.read_line(), "sent");
  Socket listener(network_tcp_listen_socket(tcp, 4));
  ASSERT_NE(listener.get(), platform_socket_none);
  EXPECT_EQ(network_held_ports(), 0u);
  Socket accepted(platform_socket_accept(listener, nullptr));
  ASSERT_NE(accepted.get(), platform_socket_none);
  char bytes[2] = {};
  EXPECT_EQ(network_recv(accepted, bytes, sizeof bytes), 2);
  EXPECT_EQ(std::string(bytes, 2), "hi");
  // Closing here ends the client's recv; without it the wait below would not return.
  accepted.reset();
  EXPECT_EQ(client.wait(), 0);
}

TEST_F(NetworkSupport, ports_held_are_bounded_and_released_and_a_taken_port_is_not_held) {
  network_release_held_ports();
  std::vector<uint16_t> held;
  for (size_t i = 0; i < network_held_port_limit; ++i) {
    held.push_back(network_hold_port(platform_socket_kind::udp, 0));
    ASSERT_NE(held.back(), 0);
  }
  // A set drops duplicates, so equal sizes mean that each hold got a port of its own.
  EXPECT_EQ(std::set<uint16_t>(held.begin(), held.end()).size(), held.size());
  EXPECT_EQ(network_held_ports(), network_held_port_limit);
  EXPECT_EQ(network_hold_port(platform_socket_kind::udp, 0), 0);
  EXPECT_TRUE(log().contains("ports are held already"));
  // A port named and already in use is not held.
  EXPECT_EQ(network_hold_port(platform_socket_kind::udp, held.front()), 0);
  EXPECT_TRUE(log().contains("bind to Port: " + std::to_string(held.front()) + " failed"));
  network_release_held_ports();
  EXPECT_EQ(network_held_ports(), 0u);
  // After the release, another process can bind each port without address reuse, so no socket was
  // left behind.
  for (const uint16_t port : held) EXPECT_EQ(python_bind("DGRAM", port), "free") << port;
  // A port named and free is held as it is.
  const uint16_t named = held.back();
  EXPECT_EQ(network_hold_port(platform_socket_kind::udp, named), named);
  EXPECT_EQ(python_bind("DGRAM", named), "taken");
  network_release_held_ports();
}

TEST_F(NetworkSupport, ipv6_socket_is_bound_to_the_ipv6_any_address) {
  Socket socket(network_udp_socket_any_family(ip_address_family::ipv6));
  ASSERT_NE(socket.get(), platform_socket_none);
  IpAddress address{};
  uint16_t port = 0;
  int is_ipv6 = 0;
  ASSERT_EQ(network_get_sock_name_ex(socket, &address, &port, &is_ipv6), 1);
  EXPECT_EQ(is_ipv6, 1);
  EXPECT_TRUE(ip_address_is_zero(address));
  EXPECT_NE(port, 0);
  // Starts at a value the call must overwrite: the IPv4 form of the query gives 0 for an IPv6
  // socket and accepts a null port.
  uint32_t ipv4 = 99;
  EXPECT_EQ(network_get_sock_name(socket, &ipv4, nullptr), 1);
  EXPECT_EQ(ipv4, 0u);
}

// --- Datagrams ---

TEST_F(NetworkSupport, datagrams_reach_a_python_peer_and_come_back_with_its_address) {
  // The 4 matches the datagrams sent below, one single and three repeated, so the peer can finish
  // and the wait at the end returns.
  ChildProcess peer({"python3", test_peer_script("socket_peer.py"), "udp-echo", "4"});
  ASSERT_TRUE(peer.started());
  // The peer prints its port as its first line, so reading it also waits until the peer has come
  // that far.
  const uint16_t peer_port = static_cast<uint16_t>(std::stoi(peer.read_line()));
  Socket socket(network_udp_socket_any());
  IpAddress loopback{};
  ip_address_from_ipv4(&loopback, kLoopback);
  EXPECT_EQ(network_send_to(socket, "one", 3, kLoopback, peer_port), 3);
  // The result is the sum over all repeats: 3 datagrams of 3 bytes give 9.
  EXPECT_EQ(network_send_to_address_repeat(socket, "two", 3, loopback, peer_port, 3), 9);
  char buffer[64];
  uint32_t source = 0;
  uint16_t source_port = 0;
  ASSERT_EQ(network_recv_from(socket, buffer, sizeof buffer, &source, &source_port), 8);
  EXPECT_EQ(std::string(buffer, 8), "echo:one");
  EXPECT_EQ(source, kLoopback);
  EXPECT_EQ(source_port, peer_port);
  for (int i = 0; i < 3; ++i) {
    IpAddress from{};
    // Starts at the wrong answer, so the 0 expected below must have been written by the call.
    int is_ipv6 = 1;
    ASSERT_EQ(network_recv_from_address(socket, buffer, sizeof buffer, &from, &source_port, &is_ipv6), 8);
    EXPECT_EQ(std::string(buffer, 8), "echo:two");
    EXPECT_TRUE(ip_address_equal(from, loopback));
    EXPECT_EQ(is_ipv6, 0);
  }
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(NetworkSupport, repeated_send_stops_at_the_first_error) {
  Socket socket(network_udp_socket_any());
  // Keeps the number of a handle that is closed on the next line. No socket is opened in between,
  // so the number cannot yet belong to another one.
  const platform_socket closed = socket.get();
  socket.reset();
  // An error gives -1, not the sum of what was sent before it.
  EXPECT_EQ(network_send_to_repeat(closed, "x", 1, kLoopback, 9, 3), -1);
  Socket open(network_udp_socket_any());
  // Zero repeats send nothing and count as a sum of 0, not as an error.
  EXPECT_EQ(network_send_to_repeat(open, "x", 1, kLoopback, port_of(open), 0), 0);
}

TEST_F(NetworkSupport, ipv6_datagrams_carry_their_family) {
  Socket receiver(network_udp_socket_any_family(ip_address_family::ipv6));
  Socket sender(network_udp_socket_any_family(ip_address_family::ipv6));
  IpAddress loopback{};
  ip_address_set_loopback(&loopback, ip_address_family::ipv6);
  // The receiver is bound to the any address, so it can be reached through loopback, and the
  // sender's source address then becomes loopback too.
  ASSERT_EQ(network_send_to_address(sender, "six", 3, loopback, port_of(receiver)), 3);
  char buffer[8];
  IpAddress from{};
  uint16_t port = 0;
  int is_ipv6 = 0;
  ASSERT_EQ(network_recv_from_address(receiver, buffer, sizeof buffer, &from, &port, &is_ipv6), 3);
  EXPECT_EQ(is_ipv6, 1);
  EXPECT_TRUE(ip_address_equal(from, loopback));
  EXPECT_EQ(port, port_of(sender));
}

TEST_F(NetworkSupport, multicast_member_receives_a_datagram_this_host_sends_to_its_group) {
  constexpr uint32_t kGroup = 0xEFFF2A63;  // 239.255.42.99, administratively scoped
  Socket probe(network_udp_socket_any());
  const uint16_t port = port_of(probe);
  // The probe only finds a free number; it must be closed before the join binds the same port.
  probe.reset();
  Socket member(network_multicast_join(kGroup, port));
  if (member.get() == platform_socket_none) GTEST_SKIP() << "the kernel refuses multicast membership here";
  const uint32_t local = network_local_address();
  Socket sender(network_udp_socket_any());
  // Sends the datagram out through the interface of the local address, which therefore also
  // appears as the source checked below.
  const in_addr interface_address{htonl(local)};
  const int ttl = 0;  // never leaves this host
  // Asks the kernel to hand a copy of the datagram back to this host; with a TTL of 0 that copy is
  // the only delivery there is.
  const int loop = 1;
  ASSERT_TRUE(platform_socket_set_option(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                                         sizeof interface_address));
  ASSERT_TRUE(platform_socket_set_option(sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl));
  ASSERT_TRUE(platform_socket_set_option(sender, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop));
  ASSERT_EQ(network_send_to(sender, "group hello", 11, kGroup, port), 11);
  // A datagram that never arrives then fails the test after 5 s instead of blocking it.
  ASSERT_TRUE(platform_socket_set_receive_timeout_ms(member, 5000));
  char buffer[32];
  uint32_t source = 0;
  ASSERT_EQ(network_recv_from(member, buffer, sizeof buffer, &source, nullptr), 11);
  EXPECT_EQ(std::string(buffer, 11), "group hello");
  EXPECT_EQ(source, local);
  uint32_t bound = 0;
  // The member is bound to the group address rather than to the any address, so on Linux datagrams
  // sent to other addresses on this port do not reach it.
  ASSERT_EQ(network_get_sock_name(member, &bound, nullptr), 1);
  EXPECT_EQ(bound, kGroup);
  const uint64_t sockets = platform_socket_get_stats().open_sockets;
  // Leaving the group also closes the socket. The handle is then cleared by assignment, since
  // reset() would close it a second time.
  network_multicast_leave(*member.out(), kGroup);
  *member.out() = platform_socket_none;
  EXPECT_EQ(platform_socket_get_stats().open_sockets, sockets - 1);
}

TEST_F(NetworkSupport, multicast_join_on_a_taken_port_fails_with_its_warning) {
  constexpr uint32_t kGroup = 0xEFFF2A64;
  Socket first(network_multicast_join(kGroup, 0));
  if (first.get() == platform_socket_none) GTEST_SKIP() << "the kernel refuses multicast membership here";
  uint16_t port = 0;
  ASSERT_EQ(network_get_sock_name(first, nullptr, &port), 1);
  EXPECT_EQ(network_multicast_join(kGroup, port), platform_socket_none);
  // Without a local address only the failure itself is required, not this particular warning.
  if (network_local_address() != 0) {
    EXPECT_TRUE(log().contains("multicast bind for port " + std::to_string(port) + " failed"));
  }
}

// --- TCP ---

struct TcpPair {
  // Members are initialised in the order they are declared, and each needs the one before: the
  // client needs the listener's port, and the accept needs the client's connection. One thread is
  // enough, because the kernel completes the connection in the backlog before accept is called.
  Socket listener{network_tcp_listen_socket(0, 4)};
  Socket client{network_tcp_connect(kLoopback, port_of(listener))};
  Socket server{platform_socket_accept(listener, nullptr)};
};

TEST_F(NetworkSupport, second_write_to_a_closed_peer_fails_with_the_mapped_error) {
  TcpPair pair;
  ASSERT_NE(pair.server.get(), platform_socket_none);
  pair.server.reset();
  // The first write succeeds because it only queues the byte; the closed peer's answer comes
  // later.
  EXPECT_EQ(platform_socket_send(pair.client, "a", 1), 1);  // answered by a reset
  // Waits, for up to 100 turns of 100 ms, until the reset has arrived. Sent too early, the second
  // write could be queued like the first.
  platform_socket_poll_entry entry{pair.client, platform_socket_readable, 0};
  for (int turn = 0; turn < 100 && !(entry.ready & (platform_socket_hung_up | platform_socket_failed)); ++turn)
    ASSERT_GE(platform_socket_poll(&entry, 1, 100), 0);
  EXPECT_EQ(platform_socket_send(pair.client, "b", 1), -1);
  // Linux reports a reset that follows the peer's close as a broken pipe; callers get it as
  // connection_reset.
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::connection_reset);
}

// Linux keeps backlog + 1 connections waiting for accept and leaves further
// SYNs unanswered: only the connect's own limit can end it then.
TEST_F(NetworkSupport, a_bounded_connect_gives_up_on_an_unanswered_syn_and_succeeds_otherwise) {
  // A backlog of 0 leaves room for a single waiting connection, which `waiting` takes up below.
  Socket listener{network_tcp_listen_socket(0, 0)};
  ASSERT_NE(listener.get(), platform_socket_none);
  const uint16_t port = port_of(listener);
  Socket waiting{network_tcp_connect_within(kLoopback, port, 1000)};
  ASSERT_NE(waiting.get(), platform_socket_none);  // taken into the accept queue
  const uint64_t started = platform_clock_ms();
  // The queue is full now, so this SYN gets no answer and only the limit of 300 ms ends the
  // attempt.
  EXPECT_EQ(network_tcp_connect_within(kLoopback, port, 300), platform_socket_none);
  const uint64_t waited = platform_clock_ms() - started;
  EXPECT_GE(waited, 300u);
  EXPECT_LT(waited, 3000u);  // a bound, far below the system's own SYN retries
  // The socket that connected is blocking again and carries bytes.
  Socket server{platform_socket_accept(listener, nullptr)};
  ASSERT_NE(server.get(), platform_socket_none);
  EXPECT_EQ(platform_socket_send(waiting, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(platform_socket_recv(server, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(NetworkSupport, tcp_connect_reaches_a_python_server_and_names_both_ends) {
  ChildProcess peer({"python3", test_peer_script("socket_peer.py"), "tcp-serve"});
  const uint16_t peer_port = static_cast<uint16_t>(std::stoi(peer.read_line()));
  uint32_t resolved = 0;
  // The mixed case is deliberate: the name must be recognised as loopback however it is written.
  Socket client(network_tcp_connect_host("LocalHost", peer_port, &resolved));
  ASSERT_NE(client.get(), platform_socket_none);
  EXPECT_EQ(resolved, kLoopback);
  uint32_t peer_address = 0;
  uint16_t port = 0;
  ASSERT_EQ(network_get_peer_name(client, &peer_address, &port), 1);
  EXPECT_EQ(peer_address, kLoopback);
  EXPECT_EQ(port, peer_port);
  // Success is 0 here, unlike the neighbouring calls that return 1. The option read back below
  // shows what was set.
  EXPECT_EQ(network_set_socket_option(client), 0);
  int keepalive = 0;
  socklen_t length = sizeof keepalive;
  ASSERT_TRUE(platform_socket_get_option(client, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length));
  EXPECT_EQ(keepalive, 1);
  ASSERT_EQ(platform_socket_send(client, "hello\n", 6), 6);
  char answer[6];
  // The call goes on until the full length has arrived or the peer closes, so 6 is expected even
  // if TCP delivers the answer in parts.
  EXPECT_EQ(network_recv(client, answer, sizeof answer), 6);  // may come in pieces
  EXPECT_EQ(std::string(answer, 6), "HELLO\n");
  EXPECT_EQ(network_recv(client, answer, sizeof answer), 0);  // the peer closed
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(NetworkSupport, tcp_connect_by_name_follows_the_resolve_mode) {
  // The listener exists for IPv6 only, so the connection can succeed only if the name is resolved
  // to that family.
  Socket listener(network_tcp_listen_socket_family(0, ip_address_family::ipv6, 4));
  ASSERT_NE(listener.get(), platform_socket_none);
  IpAddress address{};
  int is_ipv6 = 0;
  Socket client(network_tcp_connect_name("::1", port_of(listener), network_resolve_mode::prefer_ipv6, &address, &is_ipv6));
  ASSERT_NE(client.get(), platform_socket_none);
  EXPECT_EQ(is_ipv6, 1);
  EXPECT_TRUE(ip_address_is_loopback(address));
  IpAddress peer{};
  ASSERT_EQ(network_get_peer_name_ex(client, &peer, nullptr, &is_ipv6), 1);
  EXPECT_TRUE(ip_address_equal(peer, address));
}

TEST_F(NetworkSupport, refused_connection_is_logged_and_leaves_nothing_open) {
  // Opens and closes a listener just to learn a port on which nothing listens; a connect to it is
  // refused at once.
  Socket listener(network_tcp_listen_socket(0, 1));
  const uint16_t port = port_of(listener);
  listener.reset();
  const uint64_t sockets = platform_socket_get_stats().open_sockets;
  IpAddress loopback{};
  ip_address_from_ipv4(&loopback, kLoopback);
  EXPECT_EQ(network_tcp_connect_bound(loopback, port), platform_socket_none);
  EXPECT_TRUE(log().contains("Connect failed"));
  EXPECT_EQ(network_tcp_connect(kLoopback, port), platform_socket_none);
  EXPECT_EQ(platform_socket_get_stats().open_sockets, sockets);
  // The value 5 names no address family, so no listener is opened.
  EXPECT_EQ(network_tcp_listen_socket_family(0, static_cast<ip_address_family>(5), 1), platform_socket_none);
}

// In a child whose descriptors run out: a connection accepted with the last
// descriptor has none for the wait of its read; the hold makes that wait's
// descriptor as soon as one frees (here: the first pause frees one), and a
// read that must wait then waits (it times out) instead of failing for want
// of a descriptor. A pause that gives up ends the hold at once.
TEST_F(NetworkSupport, an_accepted_socket_is_held_until_it_can_wait_for_its_read) {
  bool clean = false;
  const std::string report = report_of_child([](FILE* out) {
    const platform_socket listener = network_tcp_listen_socket(0, 4);
    const platform_socket client = network_tcp_connect(kLoopback, port_of(listener));
    const bool sent = platform_socket_send(client, "x", 1) == 1;
    // A few descriptors above the highest in use, all taken, then one given
    // back: the accept takes it.
    int highest = 0;
    // The entries "." and ".." turn into 0 with atoi and so cannot raise the maximum.
    if (DIR* directory = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(directory)) highest = std::max(highest, std::atoi(entry->d_name));
      closedir(directory);
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The new limit is one above the last usable number: a highest of 10 gives 42, so descriptors
    // up to 41 can exist. The minimum keeps a lower existing limit from being raised.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(highest) + 32);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> spare;
    // Opens until the first failure, so each number below the limit is in use, including gaps
    // under `highest`.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);
    close(spare.back());
    spare.pop_back();
    const platform_socket accepted = platform_socket_accept(listener, nullptr);
    // This open has to fail, which proves that the accept took the last free descriptor.
    const bool at_the_limit = open("/dev/null", O_RDONLY) < 0;
    // Expected to be false: the socket is accepted, but no descriptor remains for waiting on it.
    const bool waitable_at_once = network_socket_make_waitable(accepted);
    uint32_t given_up_after = 99;
    // This pause refuses at once, so the hold returns false and counts 0 pauses; the 99 set above
    // shows that the count was written.
    const bool given_up = !network_hold_until_waitable(
        accepted, [](void*, uint32_t) { return false; }, nullptr, &given_up_after);
    // Frees exactly one descriptor per pause and asks the hold to go on, so the first pause is
    // enough and the count expected is 1.
    auto free_one = [](void* raw, uint32_t) {
      auto* descriptors = static_cast<std::vector<int>*>(raw);
      close(descriptors->back());
      descriptors->pop_back();
      return true;
    };
    uint32_t pauses = 99;
    const bool held = network_hold_until_waitable(accepted, free_one, &spare, &pauses);
    char byte = 0;
    // The byte sent before the accept is already there, so this read need not wait.
    const bool read_at_once = platform_socket_recv(accepted, &byte, 1) == 1 && byte == 'x';
    const bool timeout_set = platform_socket_set_receive_timeout_ms(accepted, 50);
    // Nothing more was sent, so this read must wait. Ending in timed_out shows that it had its
    // descriptor; want of one would give a different error.
    const bool waited = platform_socket_recv(accepted, &byte, 1) < 0 &&
                        platform_socket_last_error() == platform_socket_error::timed_out;
    std::fprintf(out, "%d %d %d %d %u %d %u %d %d %d\n", sent, accepted != platform_socket_none,
                 at_the_limit, waitable_at_once, given_up_after, given_up, pauses, held,
                 read_at_once, timeout_set && waited);
  }, &clean);
  ASSERT_TRUE(clean) << report;
  //             sent accepted limit at-once given-up-after given-up pauses held read waited
  EXPECT_EQ(trim(report), "1 1 1 0 0 1 1 1 1 1");
}

TEST_F(NetworkSupport, non_blocking_mode_is_set_and_logged) {
  Socket socket(network_udp_socket_any());
  // The call returns 1 for success while the log line quotes the result of the system call, where
  // 0 is success and -1 is failure.
  EXPECT_EQ(network_set_non_blocking(socket, 1), 1);
  EXPECT_TRUE(log().contains("ioctlsocket (non_blocking=1) returned 0"));
  char byte;
  // With nothing queued, a blocking socket would hang here; would_block shows that the mode took
  // effect.
  EXPECT_EQ(network_recv_from(socket, &byte, 1, nullptr, nullptr), -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::would_block);
  EXPECT_EQ(network_set_non_blocking(platform_socket_none, 0), 0);
  EXPECT_TRUE(log().contains("ioctlsocket (non_blocking=0) returned -1"));
}

// --- Name resolution ---

struct ScriptedResolver {
  std::vector<std::string> answers;  // numeric addresses, in the order given
  uint64_t takes_ms = 0;             // manual-clock time a lookup takes
  int calls = 0;
  platform_resolver_family asked = platform_resolver_family::any;
  // Plays the system resolver: records the family asked for and writes the scripted answers as
  // socket addresses. It returns the number of answers, even if more than `capacity` exist, but
  // writes no more than fit.
  static size_t hook(void* raw, const char*, platform_resolver_family family, sockaddr_storage* addresses,
                     size_t capacity) {
    auto* self = static_cast<ScriptedResolver*>(raw);
    ++self->calls;
    self->asked = family;
    // Moves the manual clock instead of sleeping, so a test that sets takes_ms must have switched
    // to that clock first.
    if (self->takes_ms > 0) platform_clock_advance_ms(self->takes_ms);
    size_t count = 0;
    for (const std::string& text : self->answers) {
      if (count < capacity) {
        addresses[count] = {};
        // A colon occurs in IPv6 texts only, so it decides which address form is filled in.
        if (text.find(':') != std::string::npos) {
          auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&addresses[count]);
          ipv6->sin6_family = AF_INET6;
          EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr), 1);
        } else {
          auto* ipv4 = reinterpret_cast<sockaddr_in*>(&addresses[count]);
          ipv4->sin_family = AF_INET;
          EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr), 1);
        }
      }
      ++count;
    }
    return count;
  }
};

TEST_F(NetworkSupport, localhost_in_any_case_needs_no_lookup) {
  ScriptedResolver resolver;
  ResolverScope scope(&ScriptedResolver::hook, &resolver);
  // Loopback comes back although the script holds no answers, and the call count below shows that
  // the resolver was not asked.
  for (const char* name : {"localhost", "LOCALHOST", "LocalHost"}) EXPECT_EQ(network_gethostbyname(name), kLoopback);
  EXPECT_EQ(network_resolve_host("LOCALHOST"), kLoopback);
  EXPECT_EQ(resolver.calls, 0);
}

TEST_F(NetworkSupport, host_names_resolve_as_python_resolves_them) {
  // The buffer is zeroed and one byte is kept back, so the name ends in a zero even if gethostname
  // cuts it short.
  char host[network_host_name_bytes] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ipv4_text(network_gethostbyname(host)),
            python(std::string("import socket; print(socket.gethostbyname('") + host + "'))"));
  EXPECT_EQ(network_gethostbyname("127.0.0.2"), 0x7F000002u);
  EXPECT_EQ(network_gethostbyname(nullptr), 0u);
}

TEST_F(NetworkSupport, slow_lookup_is_logged_with_its_rounded_seconds) {
  struct Case {
    std::vector<std::string> answers;
    uint64_t takes_ms;
    const char* expected;  // null: nothing logged
  };
  // 2600 ms is rounded up to 3 s. 2000 ms is logged but 1999 ms is not, although it would round to
  // 2 s as well, so the threshold applies to the milliseconds before rounding.
  const Case cases[] = {
      {{"192.0.2.7"}, 2600, "successful name resolution for \"slow.test\" took 3s"},
      {{}, 2000, "failed name resolution for \"slow.test\" took 2s"},
      {{"192.0.2.7"}, 1999, nullptr},
  };
  for (const Case& c : cases) {
    // The lookup's length is then exactly what the hook adds: the clock goes from 10,000 to 12,600
    // in the first case.
    platform_clock_use_manual(10'000);
    // Removes the line of the case before, which the count of 0 in the last case would otherwise
    // find.
    log().clear();
    ScriptedResolver resolver{c.answers, c.takes_ms};
    ResolverScope scope(&ScriptedResolver::hook, &resolver);
    EXPECT_EQ(network_gethostbyname("slow.test"), c.answers.empty() ? 0u : 0xC0000207u);
    if (c.expected != nullptr)
      EXPECT_TRUE(log().contains(c.expected)) << c.expected;
    else
      EXPECT_EQ(log().count("name resolution"), 0u);
  }
  platform_clock_use_real();
}

TEST_F(NetworkSupport, resolve_name_walks_the_answers_by_the_mode) {
  struct Case {
    network_resolve_mode mode;
    std::vector<std::string> answers;
    platform_resolver_family asked;
    int result;
    const char* address;  // expected when found
    int is_ipv6;
  };
  const Case cases[] = {
      {network_resolve_mode::prefer_ipv4, {"2001:db8::1", "192.0.2.1"}, platform_resolver_family::any, 1, "192.0.2.1", 0},
      {network_resolve_mode::prefer_ipv4, {"2001:db8::1"}, platform_resolver_family::any, 1, "2001:db8::1", 1},
      {network_resolve_mode::prefer_ipv6, {"192.0.2.1", "2001:db8::1", "2001:db8::2"}, platform_resolver_family::any, 1,
       "2001:db8::1", 1},
      {network_resolve_mode::prefer_ipv6, {"192.0.2.1", "192.0.2.2"}, platform_resolver_family::any, 1, "192.0.2.2", 0},
      {network_resolve_mode::ipv4_only, {"2001:db8::1", "192.0.2.3"}, platform_resolver_family::ipv4, 1, "192.0.2.3", 0},
      {network_resolve_mode::ipv6_only, {"192.0.2.1"}, platform_resolver_family::ipv6, 0, nullptr, 0},
      {network_resolve_mode::ipv4_only, {}, platform_resolver_family::ipv4, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    ScriptedResolver resolver{c.answers};
    ResolverScope scope(&ScriptedResolver::hook, &resolver);
    IpAddress address;
    // Filled with a pattern so that a call that left the address alone on failure would not pass
    // for one that cleared it.
    std::memset(address.bytes, 0xAB, sizeof address.bytes);
    int is_ipv6 = -1;
    EXPECT_EQ(network_resolve_name(&address, &is_ipv6, "scripted.test", c.mode), c.result);
    EXPECT_EQ(resolver.asked, c.asked);
    // After a failure only the cleared address is checked; is_ipv6 has no expected value then.
    if (c.address == nullptr) {
      EXPECT_TRUE(ip_address_is_zero(address));
      continue;
    }
    IpAddress expected{};
    if (c.is_ipv6)
      ASSERT_EQ(inet_pton(AF_INET6, c.address, expected.bytes), 1);
    else
      ip_address_from_ipv4(&expected, ipv4_from_text(c.address));
    EXPECT_TRUE(ip_address_equal(address, expected)) << c.address;
    EXPECT_EQ(is_ipv6, c.is_ipv6) << c.address;
  }
}

TEST_F(NetworkSupport, resolve_name_refuses_unknown_modes_and_clears_the_address) {
  IpAddress address;
  std::memset(address.bytes, 1, sizeof address.bytes);
  // The mode is refused although the text is a valid address, and the output is cleared all the
  // same.
  EXPECT_EQ(network_resolve_name(&address, nullptr, "::1", static_cast<network_resolve_mode>(4)), 0);
  EXPECT_TRUE(ip_address_is_zero(address));
  // The IPv4 preference falls back to the IPv6 address, and a null is_ipv6 is accepted.
  EXPECT_EQ(network_resolve_name(&address, nullptr, "::1", network_resolve_mode::prefer_ipv4), 1);
  EXPECT_TRUE(ip_address_is_loopback(address));
}

// --- The rest ---

TEST_F(NetworkSupport, every_secure_socket_call_fails_and_says_so) {
  EXPECT_EQ(network_ssl_supported(), 0);
  // No object lies behind this pointer, so the calls may print its value but must not read through
  // it; the log lines below show it as 0x1234.
  auto* fake = reinterpret_cast<ssl_socket*>(uintptr_t{0x1234});
  EXPECT_EQ(ssl_socket_listen(443, 0, 1), nullptr);
  EXPECT_EQ(ssl_socket_accept(fake, nullptr), nullptr);
  EXPECT_EQ(ssl_socket_handshake(fake, nullptr), 0);
  EXPECT_EQ(ssl_socket_get_socket(fake), platform_socket_none);
  EXPECT_EQ(ssl_socket_connect(kLoopback, 443, nullptr, nullptr, nullptr), nullptr);
  // Even a read of length 0 reports failure instead of 0, which a caller could take for a closed
  // connection.
  EXPECT_EQ(ssl_socket_read(fake, nullptr, 0), -1);
  EXPECT_EQ(ssl_socket_write(fake, "x", 1), -1);
  ssl_socket_shutdown(fake);
  ssl_socket_destroy(fake);
  // Each call has to leave its own line, so a caller's log tells which operation was attempted.
  // The loopback address and port 443 appear as text in the line of the connect.
  for (const char* line : {
           "Trying to create an SSL socket to listen for connections on port: 443. SSL=yes",
           "Could not create an SSL socket for connections on port: 443",
           "Unable to accept a remote connection on SSL socket: 0x1234",
           "Handshake for SSL socket: 0x1234 failed",
           "The underlying socket for SSL socket: 0x1234 was unavailable",
           "Could not create SSL socket to: 127.0.0.1:443",
           "Could not read from SSL socket: 0x1234",
           "Could not write to SSL socket: 0x1234",
           "SSL socket has shutdown: 0x1234",
           "SSL socket has been destroyed: 0x1234",
       })
    EXPECT_TRUE(log().contains(line)) << line;
}

int answer_seven() { return 7; }

TEST_F(NetworkSupport, hook_is_called_when_set_and_gives_zero_when_not) {
  EXPECT_EQ(network_call_hook(), 0);
  network_set_hook(answer_seven);
  EXPECT_EQ(network_call_hook(), 7);
  // Setting null removes the hook, and the call gives 0 again instead of calling through a null
  // pointer.
  network_set_hook(nullptr);
  EXPECT_EQ(network_call_hook(), 0);
  EXPECT_EQ(network_transmission_interface(kLoopback), 0u);
  EXPECT_EQ(network_release_port(platform_socket_none, 80, nullptr), 0);
  // The two thread hooks return nothing to compare; it is enough that they can be called here.
  network_thread_start_hook();
  network_thread_end_hook();
}

}  // namespace
