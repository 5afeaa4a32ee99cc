/*
 * Checks the socket layer against the real kernel, mostly from one thread, with Python processes
 * as peers where a foreign endpoint matters. Most tests build on a few helpers: an owning handle,
 * a loopback bind that returns the port the system chose, and a connected stream pair. Each test
 * then makes calls and compares the result, the last error and often the layer's counters or poll
 * bits. Counters, the fault hook and the clock are shared by the whole process, so counters are
 * compared with an earlier reading, and hook and clock are put back before the test ends.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_fault.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A socket that closes itself at the end of a test.
class Socket {
 public:
  // If the open fails, the object holds platform_socket_none and the destructor has nothing to
  // close.
  Socket(platform_socket_kind kind, platform_socket_family family = platform_socket_family::ipv4)
      : handle_(platform_socket_open(family, kind)) {}
  // Takes over ownership of an existing handle, such as one from accept. It is explicit so that a
  // bare handle is not adopted, and later closed, by an unnoticed conversion.
  explicit Socket(platform_socket handle) : handle_(handle) {}
  ~Socket() {
    if (handle_ != platform_socket_none) (void)platform_socket_close(handle_);
  }
  // A copy would close the same handle a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  platform_socket get() const { return handle_; }
  // Lets a Socket be passed straight to the platform calls; ownership stays with the object.
  operator platform_socket() const { return handle_; }
  // Hands the handle to the caller, who must close it. Tests use this to close one end early, and
  // the destructor then skips it.
  platform_socket release() {
    platform_socket handle = handle_;
    handle_ = platform_socket_none;
    return handle;
  }

 private:
  platform_socket handle_;
};

// Uses EXPECT because ASSERT cannot return from a function that has a value to return. On failure
// the port is read from the zeroed address.
uint16_t local_port(platform_socket socket) {
  sockaddr_storage address{};
  EXPECT_TRUE(platform_socket_local_address(socket, &address));
  return platform_socket_address_port(address);
}

// Bound to 127.0.0.1 on a port the system chose; returns that port.
uint16_t bind_loopback(platform_socket socket) {
  EXPECT_TRUE(platform_socket_bind(socket, platform_socket_address_v4(kLoopback, 0)));
  uint16_t port = local_port(socket);
  EXPECT_NE(port, 0);
  return port;
}

// Listens on the listener and connects the client to it.
bool connect_client(platform_socket listener, platform_socket client) {
  // The connect can succeed before anyone calls accept: the kernel keeps the finished connection
  // in the listener's queue, which is what lets one thread make both ends.
  uint16_t port = bind_loopback(listener);
  return platform_socket_listen(listener, 4) &&
         platform_socket_connect(client, platform_socket_address_v4(kLoopback, port));
}

// A connected pair: client, and the server side accepted from a listener.
struct TcpPair {
  // The order of the members matters, since they are initialised from top to bottom: both sockets
  // are opened, then connected, and only then is the server side accepted. With `server` above
  // `connected`, the accept would wait for a client that has not been started.
  Socket listener{platform_socket_kind::tcp};
  Socket client{platform_socket_kind::tcp};
  bool connected = connect_client(listener, client);
  Socket server{platform_socket_accept(listener, nullptr)};
};

// Makes one receive and returns what it got, which may be less than the sender wrote, so callers
// that want a whole stream loop. An empty string means the end of the stream; a failure comes back
// as text such as "<error timed_out>", so it can't be mistaken for the end and shows up in a
// failed comparison.
std::string receive_text(platform_socket socket, size_t size = 256) {
  std::string buffer(size, '\0');
  long length = platform_socket_recv(socket, buffer.data(), buffer.size());
  return length < 0 ? "<error " + std::string(platform_socket_error_name(platform_socket_last_error())) + ">"
                    : buffer.substr(0, static_cast<size_t>(length));
}

// --- Errors ---

struct ErrnoCase {
  int os_error;
  platform_socket_error error;
};
// Several errno values share one meaning, as EPIPE and ECONNRESET do. EDOM stands for the values
// without a meaning of their own, which must become `other`.
constexpr ErrnoCase kErrnoCases[] = {
    {EAGAIN, platform_socket_error::would_block},
    {EWOULDBLOCK, platform_socket_error::would_block},
    {EINPROGRESS, platform_socket_error::in_progress},
    {ECONNREFUSED, platform_socket_error::connection_refused},
    {ECONNRESET, platform_socket_error::connection_reset},
    {EPIPE, platform_socket_error::connection_reset},
    {ECONNABORTED, platform_socket_error::connection_aborted},
    {ETIMEDOUT, platform_socket_error::timed_out},
    {EADDRINUSE, platform_socket_error::address_in_use},
    {EADDRNOTAVAIL, platform_socket_error::address_not_available},
    {ENETUNREACH, platform_socket_error::network_unreachable},
    {EHOSTUNREACH, platform_socket_error::host_unreachable},
    {EMSGSIZE, platform_socket_error::message_too_long},
    {ENOTCONN, platform_socket_error::not_connected},
    {EISCONN, platform_socket_error::already_connected},
    {EBADF, platform_socket_error::not_a_socket},
    {ENOTSOCK, platform_socket_error::not_a_socket},
    {EMFILE, platform_socket_error::too_many_sockets},
    {ENOBUFS, platform_socket_error::no_buffer_space},
    {EACCES, platform_socket_error::access_denied},
    {EAFNOSUPPORT, platform_socket_error::family_not_supported},
    {0, platform_socket_error::none},
    {EDOM, platform_socket_error::other},
};

TEST(SocketErrors, errno_values_map_to_their_meaning) {
  // The strerror text added to the check tells which row failed.
  for (const auto& c : kErrnoCases)
    EXPECT_EQ(platform_socket_error_from_errno(c.os_error), c.error) << std::strerror(c.os_error);
}

// Walks the enum as the numbers from 0 to `other`, so it relies on the values having no gaps and
// on `other` being the last. A value added after `other` would not be looked at.
TEST(SocketErrors, every_error_has_its_own_name) {
  std::set<std::string> names;
  for (int i = 0; i <= static_cast<int>(platform_socket_error::other); ++i)
    names.insert(platform_socket_error_name(static_cast<platform_socket_error>(i)));
  // Two errors with the same name would collapse into one entry of the set. The + 1 is there
  // because the count starts at 0.
  EXPECT_EQ(names.size(), static_cast<size_t>(platform_socket_error::other) + 1);
  EXPECT_STREQ(platform_socket_error_name(platform_socket_error::would_block), "would_block");
}

TEST(SocketErrors, real_failures_are_reported_through_the_enum) {
  // A bound but not listening port refuses connections.
  Socket closed_port(platform_socket_kind::tcp);
  // Holding the port bound keeps another program from listening on it while the test runs.
  uint16_t port = bind_loopback(closed_port);
  Socket client(platform_socket_kind::tcp);
  EXPECT_FALSE(platform_socket_connect(client, platform_socket_address_v4(kLoopback, port)));
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::connection_refused);
  // The raw errno stays available next to the enum value.
  EXPECT_EQ(platform_socket_last_os_error(), ECONNREFUSED);

  // The same check for an error that comes from bind: the second socket asks for the exact port
  // the first one holds.
  Socket udp(platform_socket_kind::udp), second_udp(platform_socket_kind::udp);
  uint16_t udp_port = bind_loopback(udp);
  EXPECT_FALSE(platform_socket_bind(second_udp, platform_socket_address_v4(kLoopback, udp_port)));
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::address_in_use);
}

TEST(SocketErrors, two_stream_sockets_cannot_listen_on_one_port) {
  Socket first(platform_socket_kind::tcp), second(platform_socket_kind::tcp);
  uint16_t port = bind_loopback(first);
  ASSERT_TRUE(platform_socket_listen(first, 4));
  // The refusal may come from bind or from listen; both are accepted. The && stops at the first
  // failure, so the last error belongs to the step that refused.
  bool second_listens = platform_socket_bind(second, platform_socket_address_v4(kLoopback, port)) &&
                        platform_socket_listen(second, 4);
  EXPECT_FALSE(second_listens);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::address_in_use);
}

// --- Handles ---

TEST(SocketHandles, closed_handle_is_refused_even_when_its_slot_is_reused) {
  platform_socket first = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  ASSERT_NE(first, platform_socket_none);
  ASSERT_TRUE(platform_socket_close(first));
  // Opened directly after the close, when the freed slot is available again. The new handle must
  // still differ in value, or the stale one would now reach this socket.
  Socket second(platform_socket_kind::udp);
  EXPECT_NE(second.get(), first);
  sockaddr_storage address{};
  EXPECT_FALSE(platform_socket_local_address(first, &address));
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::not_a_socket);
  EXPECT_FALSE(platform_socket_close(first));
  // The empty handle is refused like a stale one, not ignored as a success.
  EXPECT_FALSE(platform_socket_close(platform_socket_none));
  // The refused calls on the old handle must not have touched the new socket.
  EXPECT_TRUE(platform_socket_local_address(second, &address));
}

TEST(SocketHandles, open_count_follows_open_and_close) {
  // Compared with this reading instead of zero, because sockets may be open already.
  uint64_t before = platform_socket_get_stats().open_sockets;
  {
    // The inner block ends the lifetime of both sockets before the count is read again.
    Socket a(platform_socket_kind::udp), b(platform_socket_kind::tcp);
    EXPECT_EQ(platform_socket_get_stats().open_sockets, before + 2);
  }
  EXPECT_EQ(platform_socket_get_stats().open_sockets, before);
}

// --- Datagrams with a real peer ---

TEST(SocketUdp, round_trip_with_python_echo_peer) {
  ChildProcess peer({"python3", test_peer_script("socket_peer.py"), "udp-echo", "1"});
  ASSERT_TRUE(peer.started());
  // The peer prints its port first. Waiting for that line also makes sure the peer is up before
  // anything is sent to it.
  uint16_t peer_port = static_cast<uint16_t>(std::stoi(peer.read_line()));
  Socket socket(platform_socket_kind::udp);
  uint16_t own_port = bind_loopback(socket);
  EXPECT_EQ(platform_socket_send_to(socket, "ping", 4, platform_socket_address_v4(kLoopback, peer_port)), 4);
  char buffer[64];
  sockaddr_storage source{};
  long length = platform_socket_recv_from(socket, buffer, sizeof buffer, &source);
  // "echo:" is 5 bytes and "ping" 4, so the answer has 9. This is an ASSERT because the next check
  // reads 9 bytes from the buffer.
  ASSERT_EQ(length, 9);
  EXPECT_EQ(std::string(buffer, 9), "echo:ping");
  uint32_t address = 0;
  // The source must be the peer's address and port, not the ones this socket is bound to.
  ASSERT_TRUE(platform_socket_address_ipv4(source, &address));
  EXPECT_EQ(address, kLoopback);
  EXPECT_EQ(platform_socket_address_port(source), peer_port);
  EXPECT_NE(own_port, peer_port);
  EXPECT_EQ(peer.wait(), 0);
}

TEST(SocketUdp, datagram_longer_than_the_buffer_is_reported_and_counted) {
  Socket socket(platform_socket_kind::udp);
  uint16_t port = bind_loopback(socket);
  // The socket sends to itself, so both datagrams wait in its own queue, in order, before the
  // first receive.
  const auto self = platform_socket_address_v4(kLoopback, port);
  std::string big(100, 'b');
  ASSERT_EQ(platform_socket_send_to(socket, big.data(), big.size(), self), 100);
  ASSERT_EQ(platform_socket_send_to(socket, "next", 4, self), 4);
  // Read after the sends: it is the receive that finds the datagram too long and counts it.
  uint64_t before = platform_socket_get_stats().datagrams_too_long;
  char buffer[10] = {};
  // 100 bytes meet a buffer of 10. The call fails, yet the first 10 bytes have been copied, as the
  // check of the buffer shows; the other 90 are lost.
  EXPECT_EQ(platform_socket_recv_from(socket, buffer, sizeof buffer, nullptr), -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::message_too_long);
  EXPECT_EQ(std::string(buffer, 10), std::string(10, 'b'));
  EXPECT_EQ(platform_socket_get_stats().datagrams_too_long, before + 1);
  // The socket goes on working: the next datagram is whole.
  EXPECT_EQ(platform_socket_recv_from(socket, buffer, sizeof buffer, nullptr), 4);
}

TEST(SocketUdp, non_blocking_receive_reports_would_block) {
  Socket socket(platform_socket_kind::udp);
  bind_loopback(socket);
  // Without this the receive would wait, as nothing is ever sent to this socket.
  ASSERT_TRUE(platform_socket_set_non_blocking(socket, true));
  char buffer[8];
  EXPECT_EQ(platform_socket_recv_from(socket, buffer, sizeof buffer, nullptr), -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::would_block);
}

// --- Streams with real peers ---

TEST(SocketTcp, accepts_a_python_client_and_exchanges_data) {
  Socket listener(platform_socket_kind::tcp);
  uint16_t port = bind_loopback(listener);
  ASSERT_TRUE(platform_socket_listen(listener, 4));
  // Started only after the listen, so that the peer's connection attempt finds an open port.
  ChildProcess peer({"python3", test_peer_script("socket_peer.py"), "tcp-connect", std::to_string(port), "hello"});
  // The peer reports its own port, which gives an independent value to hold against the address
  // that accept fills in.
  uint16_t peer_port = static_cast<uint16_t>(std::stoi(peer.read_line()));
  sockaddr_storage peer_address{};
  Socket connection(platform_socket_accept(listener, &peer_address));
  ASSERT_NE(connection.get(), platform_socket_none);
  EXPECT_EQ(platform_socket_address_port(peer_address), peer_port);
  std::string received;
  // A stream keeps no message borders, so "hello" may come in pieces. The loop ends on the empty
  // string, when the peer has closed its sending side.
  for (std::string piece; (piece = receive_text(connection)) != "";) received += piece;
  EXPECT_EQ(received, "hello");
  EXPECT_EQ(platform_socket_send(connection, "world", 5), 5);
  // Ends only this side's sending, so the peer can see the end of the data while the connection
  // object is still open.
  ASSERT_TRUE(platform_socket_shutdown(connection, platform_socket_shutdown_how::send));
  EXPECT_EQ(peer.read_line(), "world");
  EXPECT_EQ(peer.wait(), 0);
}

TEST(SocketTcp, connects_to_a_python_server) {
  ChildProcess peer({"python3", test_peer_script("socket_peer.py"), "tcp-serve"});
  uint16_t port = static_cast<uint16_t>(std::stoi(peer.read_line()));
  Socket socket(platform_socket_kind::tcp);
  ASSERT_TRUE(platform_socket_connect(socket, platform_socket_address_v4(kLoopback, port)));
  sockaddr_storage address{};
  // Asks the layer for the remote end, which must be the port the server printed.
  ASSERT_TRUE(platform_socket_peer_address(socket, &address));
  EXPECT_EQ(platform_socket_address_port(address), port);
  EXPECT_EQ(platform_socket_send(socket, "shout\n", 6), 6);
  std::string received;
  // Reads until the server closes its side, so the comparison covers everything it sent and not
  // just the first piece.
  for (std::string piece; (piece = receive_text(socket)) != "";) received += piece;
  EXPECT_EQ(received, "SHOUT\n");
  EXPECT_EQ(peer.wait(), 0);
}

TEST(SocketTcp, non_blocking_connect_and_accept) {
  Socket listener(platform_socket_kind::tcp);
  uint16_t port = bind_loopback(listener);
  ASSERT_TRUE(platform_socket_listen(listener, 4));
  ASSERT_TRUE(platform_socket_set_non_blocking(listener, true));
  // No client has connected yet, so a non-blocking accept has to return at once with nothing.
  EXPECT_EQ(platform_socket_accept(listener, nullptr), platform_socket_none);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::would_block);

  Socket client(platform_socket_kind::tcp);
  ASSERT_TRUE(platform_socket_set_non_blocking(client, true));
  // Both outcomes are right: on loopback the connection may be complete at once, otherwise it goes
  // on in the background and is reported as in_progress.
  if (!platform_socket_connect(client, platform_socket_address_v4(kLoopback, port))) {
    EXPECT_EQ(platform_socket_last_error(), platform_socket_error::in_progress);
  }
  // A connecting socket becomes writable when the attempt has ended.
  platform_socket_poll_entry entry{client, platform_socket_writable, 0};
  ASSERT_EQ(platform_socket_poll(&entry, 1, 20'000), 1);
  EXPECT_EQ(entry.ready, platform_socket_writable);
  // Starts at -1 so that a call that leaves the value unwritten fails the check for 0.
  int error = -1;
  socklen_t length = sizeof error;
  // SO_ERROR holds the result of the background connect; 0 means that it succeeded.
  ASSERT_TRUE(platform_socket_get_option(client, SOL_SOCKET, SO_ERROR, &error, &length));
  EXPECT_EQ(error, 0);
  // The listener is non-blocking as well, so the test waits until a connection is ready to be
  // accepted.
  platform_socket_poll_entry pending{listener, platform_socket_readable, 0};
  ASSERT_EQ(platform_socket_poll(&pending, 1, 20'000), 1);
  Socket accepted(platform_socket_accept(listener, nullptr));
  EXPECT_NE(accepted.get(), platform_socket_none);
}

// Without MSG_NOSIGNAL the second send would kill the process with SIGPIPE; the
// child of the death test exits normally only if every send failed cleanly.
TEST(SocketTcpDeathTest, send_to_a_closed_peer_raises_no_sigpipe) {
  // The child closes the server end, then keeps sending: the first sends may still succeed, until
  // the peer's reset has arrived. It exits with 0 once a send reports connection_reset and with 3
  // if 100 sends bring none. Death by a signal is not an exit with code 0, so SIGPIPE fails the
  // test too. The server handle is released before it is closed, so that the pair no longer owns
  // it.
  EXPECT_EXIT(
      {
        TcpPair pair;
        (void)platform_socket_close(pair.server.release());
        std::string chunk(65536, 'x');
        bool reset = false;
        for (int i = 0; i < 100 && !reset; ++i)
          reset = platform_socket_send(pair.client, chunk.data(), chunk.size()) < 0 &&
                  platform_socket_last_error() == platform_socket_error::connection_reset;
        std::exit(reset ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SocketTcp, send_after_own_shutdown_reports_shut_down) {
  TcpPair pair;
  ASSERT_TRUE(platform_socket_shutdown(pair.client, platform_socket_shutdown_how::send));
  // The kernel answers this with EPIPE, which the errno table maps to connection_reset. The layer
  // has to tell its own shutdown apart from a peer that went away.
  EXPECT_EQ(platform_socket_send(pair.client, "x", 1), -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::shut_down);
  EXPECT_EQ(receive_text(pair.server), "");  // the peer sees the end of the stream
}

// A blocking socket whose peer does not read: the waiting send would stall,
// send_now takes what fits and then refuses at once, and the socket's other
// calls keep blocking mode.
TEST(SocketTcp, send_now_never_waits_on_a_blocking_socket) {
  TcpPair pair;
  // A small send buffer fills after little data, which keeps the loop short.
  int small = 4096;
  ASSERT_TRUE(platform_socket_set_option(pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  std::string chunk(65536, 'x');
  size_t total = 0;
  long sent = 0;
  // Goes on while some bytes are taken, and a call may take only part of the chunk. The limit of
  // 10'000 rounds only stops a layer that never refuses.
  for (int i = 0; i < 10'000 && (sent = platform_socket_send_now(pair.client, chunk.data(), chunk.size())) > 0; ++i)
    total += static_cast<size_t>(sent);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::would_block);
  // Shows that the refusal came from a full buffer and not from the very first call.
  EXPECT_GT(total, 0u);
  // Still blocking for receives: a read with a timeout waits for it.
  ASSERT_TRUE(platform_socket_set_receive_timeout_ms(pair.client, 1));
  char byte;
  // The error tells the modes apart: a socket left non-blocking would report would_block here,
  // while a blocking one waits out its millisecond and reports timed_out.
  EXPECT_EQ(platform_socket_recv(pair.client, &byte, 1), -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::timed_out);
}

TEST(SocketTcp, send_now_after_own_shutdown_reports_shut_down) {
  TcpPair pair;
  ASSERT_TRUE(platform_socket_shutdown(pair.client, platform_socket_shutdown_how::send));
  // Must not be reported as would_block, which would invite the caller to try again on a stream
  // that takes no more data.
  EXPECT_EQ(platform_socket_send_now(pair.client, "x", 1), -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::shut_down);
}

TEST(SocketTcp, setters_reach_the_kernel) {
  TcpPair pair;
  // The values are set through the layer's own setters and read back as kernel options below, so a
  // setter that merely stored them would be caught.
  ASSERT_TRUE(platform_socket_set_keepalive(pair.client, true));
  ASSERT_TRUE(platform_socket_set_linger(pair.client, true, 1));
  int keepalive = 0;
  linger value{};
  socklen_t length = sizeof keepalive;
  ASSERT_TRUE(platform_socket_get_option(pair.client, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length));
  EXPECT_EQ(keepalive, 1);
  // The length goes in as the buffer's size and comes back as the size written, so it must be set
  // again for the larger linger struct.
  length = sizeof value;
  ASSERT_TRUE(platform_socket_get_option(pair.client, SOL_SOCKET, SO_LINGER, &value, &length));
  EXPECT_EQ(value.l_onoff, 1);
  EXPECT_EQ(value.l_linger, 1);
  timeval timeout{1, 0};
  // The kernel would accept this option, so the refusal comes from the layer. Receive timeouts are
  // set with platform_socket_set_receive_timeout_ms, which follows the platform clock.
  EXPECT_FALSE(platform_socket_set_option(pair.client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::invalid_argument);
}

// --- Readiness ---

TEST(SocketPoll, finds_the_one_ready_socket_among_more_than_fd_setsize) {
  // More sockets than select() can take (each also has a wake descriptor).
  constexpr size_t kSockets = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Two descriptors per socket make 2200 for 1100 sockets; asking for 4400 leaves room for
  // whatever else the process has open.
  if (limit.rlim_cur < 4 * kSockets) {
    // A process may raise its soft limit without privileges, but only up to the hard limit.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kSockets);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Reached when the hard limit is below 4400: the machine cannot run this test, which says
  // nothing about the layer.
  if (limit.rlim_cur < 4 * kSockets) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " is too low";
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<platform_socket_poll_entry> entries;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < kSockets; ++i) {
    // Held by pointer because a Socket cannot be copied or moved, which a growing vector would
    // need.
    sockets.push_back(std::make_unique<Socket>(platform_socket_kind::udp));
    ports.push_back(bind_loopback(*sockets.back()));
    entries.push_back({*sockets.back(), platform_socket_readable, 0});
  }
  // Lies above 1024, the number of descriptors a select() set can hold on Linux, so the ready
  // socket is one that select() could not watch.
  constexpr size_t kChosen = 1057;
  Socket sender(platform_socket_kind::udp);
  ASSERT_EQ(platform_socket_send_to(sender, "!", 1, platform_socket_address_v4(kLoopback, ports[kChosen])), 1);
  // The result is the number of ready entries, not a position; the loop below finds out which
  // entry it was.
  ASSERT_EQ(platform_socket_poll(entries.data(), entries.size(), 20'000), 1);
  for (size_t i = 0; i < kSockets; ++i)
    EXPECT_EQ(entries[i].ready, i == kChosen ? platform_socket_readable : 0u) << i;
}

TEST(SocketPoll, closed_handle_is_reported_gone_at_once) {
  platform_socket stale = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  ASSERT_TRUE(platform_socket_close(stale));
  Socket live(platform_socket_kind::udp);
  bind_loopback(live);
  platform_socket_poll_entry entries[] = {{live, platform_socket_readable, 0}, {stale, platform_socket_readable, 0}};
  // The timeout of -1 waits without limit and the live socket gets no data, so the call returns
  // only if the stale handle itself counts as ready.
  EXPECT_EQ(platform_socket_poll(entries, 2, -1), 1);
  EXPECT_EQ(entries[0].ready, 0u);
  // Compared for equality: a socket that is gone carries no other bit.
  EXPECT_EQ(entries[1].ready, platform_socket_gone);
}

TEST(SocketPoll, zero_timeout_only_looks_and_peer_close_is_readable) {
  TcpPair pair;
  platform_socket_poll_entry entry{pair.server, platform_socket_readable, 0};
  // The connection is open but quiet, so there is nothing to read and a timeout of 0 returns
  // straight away.
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 0);
  (void)platform_socket_close(pair.client.release());
  EXPECT_EQ(platform_socket_poll(&entry, 1, 20'000), 1);
  // Tests the one bit, because a closed peer may set others beside it.
  EXPECT_TRUE(entry.ready & platform_socket_readable);
  // Readable here means that a receive will not wait: it returns the end of the stream.
  EXPECT_EQ(receive_text(pair.server), "");
}

// A peer that shuts down its sending side shows at once, unasked, to a look
// that wants nothing: a sender can tell that an answer written now would meet
// a closed connection. The client reaches FIN_WAIT2 only when the server has
// acknowledged its FIN, that is after the server's kernel took it in, so the
// look after that wait is not a race.
TEST(SocketPoll, peer_that_shut_down_its_sending_side_is_reported_unasked) {
  TcpPair pair;
  ASSERT_TRUE(pair.connected);
  // Asks for no events at all, so whatever is reported later comes unasked.
  platform_socket_poll_entry entry{pair.server, 0, 0};
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 0);
  EXPECT_EQ(entry.ready, 0u);
  ASSERT_TRUE(platform_socket_shutdown(pair.client, platform_socket_shutdown_how::send));
  // Uses the real steady clock, since this waits for the kernel and not for the layer's clock.
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_TRUE(platform_socket_get_option(pair.client, IPPROTO_TCP, TCP_INFO, &info, &length));
    // The client's own TCP state is polled each millisecond until the acknowledgement has arrived.
    if (info.tcpi_state == TCP_FIN_WAIT2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), hang_guard) << "the FIN was never acknowledged";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A timeout of 0 is enough, as the server's kernel already knows about the FIN.
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 1);
  EXPECT_EQ(entry.ready, platform_socket_peer_closed);  // half closed: not hung up
  // The server can still send: only the peer's sending side is closed.
  EXPECT_EQ(platform_socket_send(pair.server, "x", 1), 1);
  EXPECT_EQ(receive_text(pair.client), "x");
}

// --- Interfaces ---

TEST(SocketInterfaces, route_to_loopback_leaves_from_loopback) {
  sockaddr_storage local{};
  ASSERT_TRUE(platform_socket_route_source(platform_socket_address_v4(kLoopback, 53), &local));
  uint32_t address = 0;
  ASSERT_TRUE(platform_socket_address_ipv4(local, &address));
  EXPECT_EQ(address, kLoopback);
}

TEST(SocketInterfaces, interface_list_holds_loopback) {
  sockaddr_storage addresses[64];
  size_t count = platform_socket_interface_addresses(platform_socket_family::ipv4, addresses, 64);
  ASSERT_GE(count, 1u);
  bool found = false;
  // The returned count may be larger than the array, so the loop stops at the 64 entries there is
  // room for.
  for (size_t i = 0; i < std::min<size_t>(count, 64); ++i) {
    uint32_t address = 0;
    // The address is compared only if the entry really is IPv4, and |= keeps an earlier match when
    // later entries differ.
    found |= platform_socket_address_ipv4(addresses[i], &address) && address == kLoopback;
  }
  EXPECT_TRUE(found);
}

TEST(SocketAddresses, ipv6_loopback_datagrams_work) {
  Socket socket(platform_socket_kind::udp, platform_socket_family::ipv6);
  // A machine without IPv6 refuses this bind, so the test is skipped there instead of failed.
  if (!platform_socket_bind(socket, platform_socket_address_loopback(platform_socket_family::ipv6, 0)))
    GTEST_SKIP() << "no IPv6 loopback here: " << platform_socket_error_name(platform_socket_last_error());
  uint16_t port = local_port(socket);
  ASSERT_EQ(platform_socket_send_to(socket, "six", 3, platform_socket_address_loopback(platform_socket_family::ipv6, port)), 3);
  char buffer[8];
  sockaddr_storage source{};
  EXPECT_EQ(platform_socket_recv_from(socket, buffer, sizeof buffer, &source), 3);
  EXPECT_EQ(source.ss_family, AF_INET6);
  // A genuine IPv6 address has no IPv4 form, so the conversion has to refuse it.
  uint32_t unused;
  EXPECT_FALSE(platform_socket_address_ipv4(source, &unused));
}

// --- Fault injection (single thread; the threaded cases are in the concurrency test) ---

struct FaultScope {
  // Installs the hook for as long as the object lives, so it is removed even when an ASSERT leaves
  // the test early. The layer gets only a pointer to the context, so the context must be declared
  // before the scope and outlive it.
  FaultScope(platform_socket_fault_hook hook, void* context) { platform_socket_set_fault_hook(hook, context); }
  ~FaultScope() { platform_socket_set_fault_hook(nullptr, nullptr); }
};

TEST(SocketFaults, dropped_sends_are_lost_and_counted) {
  Socket receiver(platform_socket_kind::udp), sender(platform_socket_kind::udp);
  const auto to = platform_socket_address_v4(kLoopback, bind_loopback(receiver));
  // The hook is a plain function pointer and its lambda can't capture, so the port reaches it
  // through the context pointer.
  struct Context { uint16_t port; } context{platform_socket_address_port(to)};
  FaultScope scope(
      [](void* raw, const platform_socket_fault_query& query) {
        platform_socket_fault fault;
        // Drops only 4-byte sends to the receiver's port: "lost" matches, "kept!" with its 5 bytes
        // does not.
        fault.drop = query.operation == platform_socket_operation::udp_send &&
                     platform_socket_address_port(*query.peer) == static_cast<Context*>(raw)->port &&
                     query.length == 4;
        return fault;
      },
      &context);
  uint64_t before = platform_socket_get_stats().fault_datagrams_dropped;
  EXPECT_EQ(platform_socket_send_to(sender, "lost", 4, to), 4);  // reported sent, as a network loss would be
  EXPECT_EQ(platform_socket_send_to(sender, "kept!", 5, to), 5);
  char buffer[16];
  // The first datagram to arrive is already the second one sent.
  EXPECT_EQ(platform_socket_recv_from(receiver, buffer, sizeof buffer, nullptr), 5);
  platform_socket_poll_entry entry{receiver, platform_socket_readable, 0};
  // Nothing else is queued, so "lost" is gone and not merely late.
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 0);
  EXPECT_EQ(platform_socket_get_stats().fault_datagrams_dropped, before + 1);
}

TEST(SocketFaults, dropped_receives_never_reach_the_reader) {
  Socket receiver(platform_socket_kind::udp), sender(platform_socket_kind::udp);
  const auto to = platform_socket_address_v4(kLoopback, bind_loopback(receiver));
  FaultScope scope(
      [](void*, const platform_socket_fault_query& query) {
        platform_socket_fault fault;
        // The length is that of the datagram and not of the 16-byte buffer, so this drops "lost"
        // on its way in.
        fault.drop = query.operation == platform_socket_operation::udp_receive && query.length == 4;
        return fault;
      },
      nullptr);
  EXPECT_EQ(platform_socket_send_to(sender, "lost", 4, to), 4);
  EXPECT_EQ(platform_socket_send_to(sender, "kept!", 5, to), 5);
  char buffer[16];
  // Both datagrams reached the kernel's queue here. The receive has to discard the first and carry
  // on with the next, without reporting an error for the one it dropped.
  EXPECT_EQ(platform_socket_recv_from(receiver, buffer, sizeof buffer, nullptr), 5);
  EXPECT_EQ(std::string(buffer, 5), "kept!");
}

TEST(SocketFaults, delayed_receive_becomes_readable_when_the_manual_clock_reaches_it) {
  // Set before any traffic, so the delay below is counted from 1000.
  platform_clock_use_manual(1000);
  Socket receiver(platform_socket_kind::udp), sender(platform_socket_kind::udp);
  const auto to = platform_socket_address_v4(kLoopback, bind_loopback(receiver));
  ASSERT_TRUE(platform_socket_set_non_blocking(receiver, true));
  FaultScope scope(
      [](void*, const platform_socket_fault_query& query) {
        platform_socket_fault fault;
        // Only the 4-byte "late" is held back, until 1000 + 100 = 1100.
        if (query.operation == platform_socket_operation::udp_receive && query.length == 4) fault.delay_ms = 100;
        return fault;
      },
      nullptr);
  EXPECT_EQ(platform_socket_send_to(sender, "late", 4, to), 4);
  EXPECT_EQ(platform_socket_send_to(sender, "early", 5, to), 5);
  char buffer[16];
  // "late" was sent first, but "early" is delivered first: a held datagram must not block those
  // behind it.
  EXPECT_EQ(platform_socket_recv_from(receiver, buffer, sizeof buffer, nullptr), 5);
  // The held datagram is not handed out yet, so to a non-blocking reader the socket looks empty.
  EXPECT_EQ(platform_socket_recv_from(receiver, buffer, sizeof buffer, nullptr), -1);
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::would_block);
  platform_socket_poll_entry entry{receiver, platform_socket_readable, 0};
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 0);
  platform_clock_advance_ms(99);
  // At 1099 the datagram is still one millisecond away.
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 0);
  platform_clock_advance_ms(1);
  // At 1100 poll must count a datagram that the layer itself is holding, since the receive above
  // already had to take it out of the kernel's queue to get at "early".
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 1);
  EXPECT_EQ(platform_socket_recv_from(receiver, buffer, sizeof buffer, nullptr), 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  platform_clock_use_real();
}

TEST(SocketFaults, short_writes_and_would_block_on_streams) {
  TcpPair pair;
  // Passes the client's handle to the hook, so that the faults hit one end of the pair and the
  // server keeps working normally.
  struct Context { platform_socket client; } context{pair.client};
  FaultScope scope(
      [](void* raw, const platform_socket_fault_query& query) {
        platform_socket_fault fault;
        if (query.socket != static_cast<Context*>(raw)->client) return fault;
        if (query.operation == platform_socket_operation::tcp_send) fault.max_bytes = 100;
        if (query.operation == platform_socket_operation::tcp_receive) fault.would_block = true;
        return fault;
      },
      &context);
  std::string data(1000, 'd');
  // The call reports 100 of 1000 bytes, as a send into a nearly full buffer might; the caller has
  // to send the rest itself.
  EXPECT_EQ(platform_socket_send(pair.client, data.data(), data.size()), 100);
  std::string received;
  while (received.size() < 100) received += receive_text(pair.server, 1000);
  // Exactly the first 100 bytes arrive; the other 900 must not have been passed on behind the
  // caller's back.
  EXPECT_EQ(received, std::string(100, 'd'));
  // Sends a real byte to the client, so the would_block below is the hook's doing and not a sign
  // of missing data.
  EXPECT_EQ(platform_socket_send(pair.server, "r", 1), 1);
  char byte;
  EXPECT_EQ(platform_socket_recv(pair.client, &byte, 1), -1);  // blocking socket, still would_block
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::would_block);
}

TEST(SocketFaults, bind_fails_as_told_and_leaves_the_socket_usable) {
  Socket refused(platform_socket_kind::udp), untouched(platform_socket_kind::udp);
  struct Context { platform_socket refused; } context{refused};
  FaultScope scope(
      [](void* raw, const platform_socket_fault_query& query) {
        platform_socket_fault fault;
        // Refuses only this one socket and only a fixed port. A bind to port 0 passes, and the
        // second half of the test depends on that.
        if (query.operation == platform_socket_operation::bind && query.socket == static_cast<Context*>(raw)->refused &&
            platform_socket_address_port(*query.peer) != 0)
          fault.bind_error = platform_socket_error::address_in_use;
        return fault;
      },
      &context);
  EXPECT_FALSE(platform_socket_bind(refused, platform_socket_address_v4(kLoopback, 9)));
  EXPECT_EQ(platform_socket_last_error(), platform_socket_error::address_in_use);
  // The same socket binds after its refusal, so the injected error must not have closed it or left
  // it marked as bound.
  EXPECT_NE(bind_loopback(refused), 0);  // port 0 is let through by this hook
  EXPECT_NE(bind_loopback(untouched), 0);
}

}  // namespace

// The interface list against iproute2's: every link once with its index and name; the
// loopback link up with 127.0.0.1 as its first IPv4 address.
TEST(SocketInterfaces, the_list_names_every_link_once_as_iproute2_does) {
  std::string output;
  // Without the tool there is nothing to compare with, so the test is skipped.
  if (oracle_tool_run({"ip", "-o", "link", "show"}, &output) != 0)
    GTEST_SKIP() << "ip (iproute2) did not run";
  std::set<std::pair<uint32_t, std::string>> expected;
  for (const std::string& line : oracle_output_lines(output)) {
    // A line such as "1: lo: <LOOPBACK,UP>" has its first separator at 1 and its second at 5. The
    // name starts at 1 + 2 = 3 and is 5 - 1 - 2 = 2 characters long: "lo".
    const size_t colon = line.find(": ");
    const size_t end = line.find(": ", colon + 2);
    if (colon == std::string::npos || end == std::string::npos) continue;
    std::string name = line.substr(colon + 2, end - colon - 2);
    // Without an '@' the search returns npos and substr keeps the whole name.
    name = name.substr(0, name.find('@'));  // "veth0@if3": the peer is not part of the name
    expected.emplace(uint32_t(std::stoul(line.substr(0, colon))), name);
  }
  platform_socket_interface list[256];
  size_t count = 0;
  ASSERT_EQ(platform_socket_interfaces(list, 256, &count), 0);
  // The loop below reads `count` entries, so a count beyond the array has to stop the test here.
  ASSERT_LE(count, 256u);
  std::set<std::pair<uint32_t, std::string>> listed;
  bool loopback = false;
  for (size_t i = 0; i < count; ++i) {
    // The insertion reports false if the same index and name were listed before, which catches a
    // link that appears twice, for example once per address.
    EXPECT_TRUE(listed.emplace(list[i].index, list[i].name).second) << list[i].name;
    if (std::string(list[i].name) == "lo") {
      loopback = true;
      EXPECT_EQ(list[i].ipv4, 0x7F000001u);
      EXPECT_NE(list[i].flags & IFF_UP, 0u);
      EXPECT_NE(list[i].flags & IFF_LOOPBACK, 0u);
    }
  }
  EXPECT_TRUE(loopback);
  // Equal sets rule out both a link that is missing and one that iproute2 does not know.
  EXPECT_EQ(listed, expected);
  // A short list is still told the whole count.
  size_t total = 0;
  // With room for one entry the call still succeeds, and a caller can use the total to size a
  // larger array.
  ASSERT_EQ(platform_socket_interfaces(list, 1, &total), 0);
  EXPECT_EQ(total, count);
}
