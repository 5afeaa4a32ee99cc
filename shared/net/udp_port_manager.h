// shared/net/udp_port_manager.h: up to five UDP service sockets (services 0 to
// 4), each read by a thread of its own that hands every datagram to the
// service's client. Several users (0 to 3) may want a service's port: the
// manager opens the socket on the configured port, moves it when the port
// changes, keeps it while any user still wants it, and retries every
// udp_port_manager_retry_ms (platform clock) while the port cannot be bound.
// The SIP stack uses service 0, the tunnel service 3.
//
// A slot with a port callback instead of a packet callback gets no socket of
// the manager's: its owner opens its own and is told the port.
//
// Threads: any thread may call anything. Packet callbacks run on the slot's
// thread, port callbacks on the configuring or registering thread; neither runs
// with the manager's mutex held, so either may call back into the manager.
// Lock order: "&(upm->mutex)" -> log mutex.
// Lifetime: the application creates one manager and keeps it for the life of
// the process; udp_port_manager_destroy exists for tests and tools.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t udp_port_manager_service_count = 5;
constexpr uint32_t udp_port_manager_user_limit = 4;
constexpr uint32_t udp_port_manager_retry_ms = 2000;
// The largest datagram a slot thread reads; a longer one is dropped and counted.
constexpr size_t udp_port_manager_datagram_bytes = 8192;

struct UdpPortManager;  // defined in udp_port_manager.cpp

// Addresses and ports in host order; the result is ignored.
using udp_port_manager_packet_callback = int (*)(void* user, const void* data, uint32_t length,
                                                 uint32_t source_ipv4, uint16_t source_port, uint32_t local_ipv4,
                                                 uint16_t local_port);
// `enabled` is 0 when the port was released (port 0).
using udp_port_manager_port_callback = int (*)(void* user, uint16_t port, int enabled);

// Per service, since creation.
struct udp_port_manager_stats {
  uint64_t datagrams_delivered;
  uint64_t datagrams_too_long;  // longer than udp_port_manager_datagram_bytes: dropped
  uint64_t empty_datagrams;     // nothing to deliver: ignored
};

// Starts the five slot threads (dormant). `user_count` (at most
// udp_port_manager_user_limit) users share each slot; log lines go to the
// category `log_category`. Null when memory or a thread cannot be had.
[[nodiscard]] UdpPortManager* udp_port_manager_create(uint32_t user_count, int32_t log_category);
// Closes the sockets, ends and joins the threads and frees the manager.
void udp_port_manager_destroy(UdpPortManager* manager);

// User `user` wants the service on `port` (0: no longer wants it). False for
// a null manager, a service above 4 or a user above 3.
bool udp_port_manager_configure_port(UdpPortManager* manager, uint32_t service, uint16_t port, uint32_t user);
// False when the slot already has a client (a Warning says so).
bool udp_port_manager_register_client(UdpPortManager* manager, uint32_t service,
                                      udp_port_manager_packet_callback callback, void* user);
bool udp_port_manager_register_port_callback(UdpPortManager* manager, uint32_t service,
                                             udp_port_manager_port_callback callback, void* user);

// True when the datagram was handed to the system; false when the slot has no
// socket or the send failed.
[[nodiscard]] bool udp_port_manager_send(UdpPortManager* manager, uint32_t service, const void* data,
                                         size_t length, uint32_t ipv4, uint16_t port);
// True when the receive buffer holds at least `size` bytes afterwards (or
// cannot be read back). Linux reports twice the size asked for.
[[nodiscard]] bool udp_port_manager_set_receive_buffer(UdpPortManager* manager, uint32_t service, uint32_t size);
// True while the slot's thread is opening a port (also while it retries).
bool udp_port_manager_is_busy(UdpPortManager* manager, uint32_t service);
// The interface toward `destination` (always 0), its local address and the
// slot's port; true when the user whose number is that interface wants the slot.
bool udp_port_manager_get_port(UdpPortManager* manager, uint32_t service, uint32_t destination,
                               uint32_t* interface, uint32_t* local_ipv4, uint16_t* port);
// Moves the slot toward its pending port: wakes a dormant thread, or closes
// the socket under a running one (its read ends and it goes on).
void udp_port_manager_close_socket(UdpPortManager* manager, uint32_t service);

// False for a null manager or a service above 4.
bool udp_port_manager_get_stats(UdpPortManager* manager, uint32_t service, udp_port_manager_stats* stats);
