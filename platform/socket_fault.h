// platform/socket_fault.h: fault injection into the socket layer, for tests.
// A test installs one hook; the layer asks it about every datagram sent or
// received, every stream send and receive, and every connect, and acts out the
// answer: lose or delay a datagram (per direction, since the hook is told the
// operation), make a stream send short or fail with would_block, make a receive
// fail with would_block, start a connect later, or make a bind fail (as if the
// port were taken). Delays run on the platform
// clock, so a test with the manual clock releases them by advancing it.
//
// Delayed sends leave from a delivery thread of the layer; delayed receives are
// held by the receiving socket and become readable when due. A held datagram
// goes away with its socket. At most platform_socket_fault_held_limit datagrams
// are held at once per direction; more are dropped and counted.
//
// The hook runs on the calling thread with no lock of the layer held; it may
// call the socket layer's name functions. With no hook installed the layer does
// no extra work.
// Threads: install and remove from any thread; the hook may run on many at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "platform/socket.h"

constexpr size_t platform_socket_fault_held_limit = 4096;

enum class platform_socket_operation : uint8_t {
  udp_send,     // peer = destination
  udp_receive,  // peer = source (as the kernel gave it, before port unmapping)
  tcp_send,     // peer = null
  tcp_receive,  // peer = null
  tcp_connect,  // peer = destination (after port mapping)
  bind,         // peer = the address to bind (after port mapping); udp and tcp
};

struct platform_socket_fault_query {
  platform_socket socket;
  platform_socket_operation operation;
  const sockaddr_storage* peer;
  size_t length;  // datagram or send length; receive buffer size; 0 for connect and bind
};

struct platform_socket_fault {
  bool drop = false;         // udp: the datagram is lost (a send still reports it sent)
  uint32_t delay_ms = 0;     // udp: it arrives this much later; tcp_connect: starts later
  bool would_block = false;  // tcp send/receive: fails with would_block, whatever the mode
  size_t max_bytes = 0;      // tcp_send: sends at most this many (0: no limit)
  // bind: fails with this error (none: binds as usual).
  platform_socket_error bind_error = platform_socket_error::none;
};

using platform_socket_fault_hook = platform_socket_fault (*)(void* context,
                                                             const platform_socket_fault_query& query);

// Installs the hook (null removes it). Held datagrams stay held until due.
void platform_socket_set_fault_hook(platform_socket_fault_hook hook, void* context);
