// platform/socket.h: the sockets every network module uses.
//
// A socket is a handle (an int, platform_socket_none for none) into the layer's
// own table, not a kernel descriptor, so that a handle used after its close is
// refused instead of reaching whatever socket reused the descriptor.
//
// What the layer guarantees beyond plain POSIX sockets:
//   - No SIGPIPE, ever: every send goes out with MSG_NOSIGNAL.
//   - Blocking calls (accept, connect, recv, recv_from, send, send_to and
//     platform_socket_poll) wait in poll() beside a wake descriptor, so that
//     platform_socket_close from another thread ends them at once with
//     platform_socket_error::closed. (Closing a descriptor on Linux does not wake
//     a thread blocked on it.) The kernel descriptor is closed when the last
//     such call has left.
//   - Receive and send timeouts, and poll timeouts, follow the platform clock, so
//     that tests move them with the manual clock.
//   - A datagram longer than the receive buffer is not cut silently: the call
//     fails with message_too_long (the buffer holds its start) and it is counted.
//   - Errors are one enum (platform_socket_last_error, per thread, as the OS
//     keeps errno), with the OS number kept beside it for logs.
//   - Ports pass through the test port map (platform/port_override.h).
//   - Tests may inject faults (platform/socket_fault.h).
// Addresses are sockaddr_storage holding an IPv4 or IPv6 socket address; the
// helpers below make and read IPv4 ones from host-order numbers and ports.
// Threads: any thread may call anything, also on the same socket.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

using platform_socket = int;
constexpr platform_socket platform_socket_none = -1;

enum class platform_socket_family : uint8_t { ipv4, ipv6 };
enum class platform_socket_kind : uint8_t { udp, tcp };

enum class platform_socket_error : uint8_t {
  none,
  would_block,            // non-blocking call with nothing to do now
  in_progress,            // non-blocking connect started; wait until writable
  closed,                 // the socket was closed while the call waited
  not_a_socket,           // no such handle (never opened, or closed before)
  timed_out,              // a receive or send timeout ran out; or the connect timed out
  connection_refused,
  connection_reset,       // the peer reset or closed the connection under a send
  connection_aborted,
  not_connected,
  already_connected,
  shut_down,              // sending after this side shut its sending down
  address_in_use,
  address_not_available,
  network_unreachable,
  network_down,
  host_unreachable,
  message_too_long,
  invalid_argument,
  family_not_supported,
  access_denied,
  too_many_sockets,
  no_buffer_space,
  not_supported,
  other,
};

// The error of the calling thread's last failed socket call (not cleared by
// successful calls), its OS number (errno; 0 when the layer found the error
// itself), and a fixed name for logs ("would_block", ...).
platform_socket_error platform_socket_last_error();
int platform_socket_last_os_error();
const char* platform_socket_error_name(platform_socket_error error);
// The mapping the layer uses; exposed so that tests can check it.
platform_socket_error platform_socket_error_from_errno(int os_error);

// --- Addresses ---
sockaddr_storage platform_socket_address_v4(uint32_t host_order_address, uint16_t port);
// The any (or loopback) address of a family, with a port.
sockaddr_storage platform_socket_address_any(platform_socket_family family, uint16_t port);
sockaddr_storage platform_socket_address_loopback(platform_socket_family family, uint16_t port);
// The port (host order) of an IPv4 or IPv6 address; 0 for others.
uint16_t platform_socket_address_port(const sockaddr_storage& address);
// The IPv4 address in host order; false (output untouched) when not IPv4.
[[nodiscard]] bool platform_socket_address_ipv4(const sockaddr_storage& address, uint32_t* host_order);
socklen_t platform_socket_address_length(const sockaddr_storage& address);

// --- Lifetime ---
// A new blocking socket, or platform_socket_none.
[[nodiscard]] platform_socket platform_socket_open(platform_socket_family family, platform_socket_kind kind);
// Closes the socket and wakes every call waiting on it. False for an unknown handle.
bool platform_socket_close(platform_socket socket);

// --- Set-up ---
// Stream sockets get SO_REUSEADDR first, so that a listening port in TIME_WAIT
// can be bound again at once (it does not let two sockets listen on one port).
[[nodiscard]] bool platform_socket_bind(platform_socket socket, const sockaddr_storage& address);
[[nodiscard]] bool platform_socket_listen(platform_socket socket, int backlog);
// Blocking mode (the default) waits; non-blocking mode fails with would_block
// (connect: in_progress) where it would wait.
[[nodiscard]] bool platform_socket_set_non_blocking(platform_socket socket, bool non_blocking);
// 0 means wait for ever (the default). A call that runs out fails with timed_out.
[[nodiscard]] bool platform_socket_set_receive_timeout_ms(platform_socket socket, uint32_t timeout_ms);
[[nodiscard]] bool platform_socket_set_send_timeout_ms(platform_socket socket, uint32_t timeout_ms);
[[nodiscard]] bool platform_socket_set_keepalive(platform_socket socket, bool on);
// On with 0 seconds resets the connection at close; on with N waits up to N s.
[[nodiscard]] bool platform_socket_set_linger(platform_socket socket, bool on, uint16_t seconds);
// Any other option, passed through (multicast membership, buffer sizes, ...).
// SO_RCVTIMEO and SO_SNDTIMEO are refused: the setters above own them.
[[nodiscard]] bool platform_socket_set_option(platform_socket socket, int level, int name, const void* value,
                                              socklen_t length);
[[nodiscard]] bool platform_socket_get_option(platform_socket socket, int level, int name, void* value,
                                              socklen_t* length);

// --- Names ---
[[nodiscard]] bool platform_socket_local_address(platform_socket socket, sockaddr_storage* address);
[[nodiscard]] bool platform_socket_peer_address(platform_socket socket, sockaddr_storage* address);

// --- Streams ---
[[nodiscard]] bool platform_socket_connect(platform_socket socket, const sockaddr_storage& address);
// The new socket (blocking), or platform_socket_none. `peer` may be null.
[[nodiscard]] platform_socket platform_socket_accept(platform_socket socket, sockaddr_storage* peer);
// Blocking mode sends everything unless an error or timeout comes first (then
// what went out so far, when anything did). Non-blocking mode sends what fits.
// -1 on failure.
[[nodiscard]] long platform_socket_send(platform_socket socket, const void* data, size_t length);
// Sends what fits in the kernel's buffer now and never waits, whatever the
// socket's mode (a thread that must not stall sends on a socket another thread
// reads in blocking mode): the bytes sent, or -1 (would_block when none fit).
[[nodiscard]] long platform_socket_send_now(platform_socket socket, const void* data, size_t length);
// Bytes received, 0 when the peer has closed its sending side, -1 on failure.
[[nodiscard]] long platform_socket_recv(platform_socket socket, void* buffer, size_t size);
enum class platform_socket_shutdown_how : uint8_t { receive, send, both };
[[nodiscard]] bool platform_socket_shutdown(platform_socket socket, platform_socket_shutdown_how how);

// --- Datagrams ---
[[nodiscard]] long platform_socket_send_to(platform_socket socket, const void* data, size_t length,
                                           const sockaddr_storage& destination);
// One datagram; `source` may be null. See the header comment on long datagrams.
[[nodiscard]] long platform_socket_recv_from(platform_socket socket, void* buffer, size_t size,
                                             sockaddr_storage* source);

// --- Readiness ---
enum platform_socket_event : uint32_t {
  platform_socket_readable = 1u << 0,  // data, a datagram, a connection to accept, or end of stream
  platform_socket_writable = 1u << 1,  // room to send; a non-blocking connect has finished
  platform_socket_failed = 1u << 2,    // an error is pending (read it by the next call)
  platform_socket_hung_up = 1u << 3,   // the connection is closed both ways
  platform_socket_gone = 1u << 4,      // the handle was closed (before or during the wait)
  platform_socket_peer_closed = 1u << 5,  // the peer has closed its sending side (end of stream)
};
struct platform_socket_poll_entry {
  platform_socket socket;
  uint32_t wanted;  // platform_socket_readable and/or platform_socket_writable
  uint32_t ready;   // filled in; failed, hung_up, peer_closed and gone are reported unasked
};
// Waits until any entry is ready or the timeout (platform clock; -1 waits for
// ever, 0 only looks) runs out. Any number of entries. Returns the number of
// ready entries, 0 on timeout, -1 on failure (a bad argument).
[[nodiscard]] int platform_socket_poll(platform_socket_poll_entry* entries, size_t count, int64_t timeout_ms);

// --- Interfaces ---
// The local address the system would use to reach `destination` (nothing is
// sent). False when there is no route.
[[nodiscard]] bool platform_socket_route_source(const sockaddr_storage& destination, sockaddr_storage* local);
// The addresses of the interfaces that are up, of one family, in the system's
// order; at most `capacity` are written. Returns how many there are in all.
size_t platform_socket_interface_addresses(platform_socket_family family, sockaddr_storage* addresses,
                                           size_t capacity);
// One interface: its index, name, flags (IFF_*) and first IPv4 address (host order, 0
// for none).
constexpr size_t platform_socket_interface_name_bytes = 16;
struct platform_socket_interface {
  uint32_t index;
  char name[platform_socket_interface_name_bytes];
  uint32_t flags;
  uint32_t ipv4;
};
// Every interface once, in the order the system first names it; at most `capacity` are
// written and `*count` says how many there are in all. 0, or the errno of the system's
// listing (nothing is written then).
[[nodiscard]] int platform_socket_interfaces(platform_socket_interface* list, size_t capacity,
                                             size_t* count);

// --- Counters (status pages and tests) ---
struct platform_socket_stats {
  uint64_t open_sockets;           // handles open now
  uint64_t waiting_calls;          // calls blocked in the layer now
  uint64_t datagrams_too_long;     // datagrams longer than the receive buffer
  uint64_t fault_datagrams_dropped;
  uint64_t fault_datagrams_delayed;
  uint64_t fault_held_overflow;    // delayed datagrams lost because too many were held
};
platform_socket_stats platform_socket_get_stats();
