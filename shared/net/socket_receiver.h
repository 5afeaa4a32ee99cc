// shared/net/socket_receiver.h: one thread that reads datagrams from up to 64
// sockets. The owner adds and removes sockets through a request ring; the
// thread waits on all of them at once, reads each datagram (at most
// socket_receiver_datagram_bytes) and hands it to the data callback with the
// context given for that socket. Log lines go to the category "H.281".
//
// Threads: any thread may add, remove and stop; every callback runs on the
// receiver's thread, which alone touches the slots. A callback may add or
// remove sockets (a full ring then refuses the request with a Warning instead
// of waiting for the thread that is making the call).
// Lifetime: after socket_receiver_stop the thread reports every socket still
// registered, calls the exit callback and frees the receiver; the owner must
// not use the receiver once it has called stop.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

constexpr uint32_t socket_receiver_max_sockets = 64;
constexpr size_t socket_receiver_datagram_bytes = 2048;

// Why a socket left the receiver (or was never taken).
enum socket_receiver_reason : uint32_t {
  socket_receiver_recv_error = 0,     // a read failed; the socket was dropped
  socket_receiver_select_error = 1,   // the wait failed; the thread ended
  socket_receiver_destroyed = 2,      // the thread ended after a stop
  socket_receiver_no_space = 3,       // an added socket found no free slot
  socket_receiver_user_stop = 4,      // removed on request
};

struct SocketReceiver;  // defined in socket_receiver.cpp

// `data` is valid only during the call; `length` may be 0 (an empty datagram).
using socket_receiver_data_callback = void (*)(platform_socket socket, void* context, const void* data,
                                               uint32_t length);
using socket_receiver_status_callback = void (*)(platform_socket socket, void* context, uint32_t reason);
using socket_receiver_exit_callback = void (*)(SocketReceiver* receiver);

// Starts the thread "socket_receiver_thread_fn" with `maximum_sockets` slots
// (1 to 64; more become 64). Null when `maximum_sockets` is 0 or memory or the
// thread cannot be had.
[[nodiscard]] SocketReceiver* socket_receiver_create(uint32_t maximum_sockets, socket_receiver_data_callback data,
                                                     socket_receiver_status_callback status,
                                                     socket_receiver_exit_callback exit);
// Post a request to the thread, waiting while the ring is full. Null receivers
// are ignored. The thread reports a socket that finds no slot (reason 3); a
// remove of a socket that is not registered does nothing.
void socket_receiver_add_socket(SocketReceiver* receiver, void* context, platform_socket socket);
void socket_receiver_remove_socket(SocketReceiver* receiver, platform_socket socket);
void socket_receiver_stop(SocketReceiver* receiver);

// "recv error", "select error", "receiver was destroyed", "no space left to
// listen", "user requested stop", or "[Unknown]".
const char* socket_receiver_reason_text(uint32_t reason);
