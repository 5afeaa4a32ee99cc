// shared/net/tcp_service_manager.h: the TCP listening sockets of a server
// process. Services (slots 0 to 14: 0 HTTP, 5 SIP over TCP, 11 HTTP over the
// secure-socket layer, 13 BFCP, 14 SIP over TLS) each have a port per network
// interface (0 to 3); the manager keeps one listener thread per distinct port,
// accepts connections and gives each to the handler of the service that owns
// the port on the interface the connection arrived through. Services never
// open listening sockets: they register handlers and read their ports back.
//
// A null interface operations table means one interface 0 that owns every
// local address, without port notifications.
//
// A socket queue hands accepted sockets to a worker thread of its own, at
// most a given number outstanding, for a handler that must not block its
// listener thread.
//
// Threads: any thread may configure and register. Handlers run on listener
// threads with the manager's mutex held: a handler must not call back into
// the manager. Interface operations run with the same mutex held (port
// notifications on the configuring thread). A queue's worker runs the
// consumer with the queue's mutex held, so a push waits while it works.
// Lock order: "&(tsm->mutex)" -> (handler's locks) -> log mutex;
// "&(sq->mutex)" -> (consumer's locks) -> log mutex.
// Lifetime: a process creates its manager and queues and keeps them; the
// destroy functions exist for tests and tools.
#pragma once
#include <cstdint>

#include "platform/socket.h"

struct ssl_socket;

constexpr uint32_t tcp_service_manager_service_count = 15;
constexpr uint32_t tcp_service_manager_interface_limit = 4;
constexpr int tcp_service_manager_default_backlog = 5;
// A port that cannot be bound is tried again after this long, for as long as
// it is wanted.
constexpr uint64_t tcp_service_manager_retry_ms = 2000;
// A transient accept failure (descriptors or memory out for a while) pauses
// the listener this long; it keeps its socket. A connection accepted with the
// last descriptor, none left for the wait of its reads, is held (never closed
// with its request) and tried again after each such pause; the listener
// accepts nothing meanwhile.
constexpr uint64_t tcp_service_manager_accept_pause_ms = 100;

struct TcpServiceManager;  // defined in tcp_service_manager.cpp
struct SocketQueue;        // defined in tcp_service_manager_queue.cpp

// Supplied by the creator; `user` is the value given to create.
struct TcpServiceInterfaceOps {
  // A listener starts (ended 0) or stops (ended 1) serving `port` on an
  // interface where no service configured it.
  void (*interface_port_notify)(void* user, uint32_t interface, uint32_t port, uint32_t ended);
  // Nonzero with *interface set when the local address (host order) belongs
  // to one of the manager's interfaces.
  int (*interface_of_address)(void* user, uint32_t* interface, uint32_t local_ipv4);
};

// Nonzero when the handler takes the socket; 0 makes the manager close it.
using tcp_service_socket_handler = int (*)(void* user, platform_socket socket);
// Nonzero when the handler takes the connection; 0 makes the manager destroy
// it. `secure` is the listener's secure parameter (1: TLS).
using tcp_service_connection_handler = int (*)(void* user, ssl_socket* connection, uint32_t secure);

// Since creation.
struct tcp_service_manager_stats {
  uint32_t listening;              // listeners with a socket now
  uint64_t connections_accepted;
  uint64_t connections_handed_over;
  uint64_t connections_refused;    // no interface, no service, no handler or the handler said no
  uint64_t accept_failures;        // accepts that failed on a sound listening socket
};

// Starts interface_count x 15 listener threads, dormant. Null when the count
// exceeds 4 or memory or a thread cannot be had. `ops` may be null (see above).
[[nodiscard]] TcpServiceManager* tcp_service_manager_create(uint32_t interface_count,
                                                            const TcpServiceInterfaceOps* ops, void* user,
                                                            int32_t log_category);
// Closes every listening socket, ends and joins the threads, frees the manager.
void tcp_service_manager_destroy(TcpServiceManager* manager);

// Ignored for an interface above 3, a service above 14 or a port above
// 65535. Recomputes the listeners when any of the three values changed.
void tcp_service_manager_set_port(TcpServiceManager* manager, uint32_t service, uint32_t port,
                                  uint32_t interface, uint32_t secure, uint32_t secure_parameter);
void tcp_service_manager_set_ssl_port(TcpServiceManager* manager, uint32_t service, uint32_t port,
                                      uint32_t interface, uint32_t secure_parameter);
void tcp_service_manager_set_plain_port(TcpServiceManager* manager, uint32_t service, uint32_t port,
                                        uint32_t interface);
// Interface j gets ports[j] for j below min(count, 4), 0 beyond; the secure
// settings stay. Ignored when a port is above 65535.
void tcp_service_manager_set_ports(TcpServiceManager* manager, uint32_t service, const uint32_t* ports,
                                   uint32_t count);
// For listeners created afterwards.
void tcp_service_manager_set_backlog(TcpServiceManager* manager, int backlog);
// The configured port (0: none, or an interface above 3); `configured` (may be
// null) is port != 0.
uint32_t tcp_service_manager_get_port(TcpServiceManager* manager, uint32_t service, uint32_t interface,
                                      uint32_t* configured);

// 1, or 0 when the service already has one (the first stays) or is above 14.
[[nodiscard]] int tcp_service_manager_register_socket_handler(TcpServiceManager* manager, uint32_t service,
                                                              tcp_service_socket_handler handler, void* user);
[[nodiscard]] int tcp_service_manager_register_ssl_handler(TcpServiceManager* manager, uint32_t service,
                                                           tcp_service_connection_handler handler, void* user);

tcp_service_manager_stats tcp_service_manager_get_stats(TcpServiceManager* manager);

// --- Socket queue ---

// Called on the queue's worker thread with the queue's mutex held; the
// consumer calls socket_queue_complete when it has finished with the entry
// (from any thread, but not from inside the worker call on a bounded queue:
// the mutex is held there).
using socket_queue_worker = void (*)(void* user, intptr_t value, void* data);

// `capacity` entries; at most `maximum_outstanding` handed out and not yet
// completed (0: unbounded). Null when capacity is 0 or memory or the thread
// cannot be had.
[[nodiscard]] SocketQueue* socket_queue_create(uint32_t capacity, socket_queue_worker worker, void* user,
                                               uint32_t maximum_outstanding);
[[nodiscard]] SocketQueue* socket_queue_create_unbounded(uint32_t capacity, socket_queue_worker worker,
                                                         void* user);
// Ends and joins the worker thread; entries still queued are dropped.
void socket_queue_destroy(SocketQueue* queue);
// 1, or 0 when the queue holds capacity entries (the caller keeps the socket).
[[nodiscard]] int socket_queue_push(SocketQueue* queue, intptr_t value, void* data);
// The consumer has finished one entry.
void socket_queue_complete(SocketQueue* queue);
// Asked, on the pushing thread and without the queue's mutex, about an entry
// the outstanding bound would hold back: nonzero when it has taken the entry
// (answered and closed it), and the push then succeeds without queueing;
// 0 leaves the entry to wait as before. Set once, before the first push.
using socket_queue_refusal = int (*)(void* user, intptr_t value, void* data);
void socket_queue_set_refusal(SocketQueue* queue, socket_queue_refusal refusal, void* user);
// Entries pushed but held back by the outstanding bound (tests).
uint32_t socket_queue_deferred(SocketQueue* queue);
