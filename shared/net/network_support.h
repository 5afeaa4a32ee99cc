// shared/net/network_support.h: the sockets every network module of the
// signalling side uses, over the platform socket layer: start-up (the default
// local address), local addresses, UDP sockets on a fixed port, any port, a port
// of a given parity or an RTP/RTCP pair of adjacent ports, TCP connect and
// listen, datagrams addressed by a host-order IPv4 number or an IpAddress, name
// resolution, and a secure-socket interface that always fails (there is no TLS
// here: callers see network_ssl_supported() == 0 and fall back to plain TCP).
//
// Conventions: sockets are platform socket handles, platform_socket_none (-1)
// for none; IPv4 numbers and ports are in host order; families are
// ip_address_family selectors (ipv4 0, ipv6 1). A function that creates a socket
// closes it on every failure path. Log lines go to the category "NETWORK".
//
// Threads: any thread may call anything, many at once. The default addresses,
// the held ports and the hook are guarded by "&gethostbyname_mutex" (made by network_init);
// name lookups take no lock: each runs on its caller's thread and may block it
// for seconds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"
#include "shared/misc/ip_address.h"

// The address whose route names the default local IPv4 address. Only the
// routing table is asked: nothing is ever sent to it.
constexpr uint32_t network_route_probe_address = 0x08080808;  // 8.8.8.8
constexpr uint16_t network_route_probe_port = 53;
// Candidates tried before a parity search or a pair search gives up.
constexpr int network_parity_tries = 16;
constexpr int network_pair_tries = 128;
// A lookup slower than this is logged.
constexpr uint64_t network_slow_lookup_ms = 2000;
constexpr size_t network_host_name_bytes = 64;

using network_hook = int (*)();

// Resolve modes of network_resolve_name.
enum class network_resolve_mode : int {
  ipv4_only = 0,
  prefer_ipv4 = 1,
  ipv6_only = 2,
  prefer_ipv6 = 3,
};

// --- Start-up and local addresses ---

// Registers "NETWORK", clears both default addresses, takes the default IPv4
// address from the route toward network_route_probe_address, starts the DNS
// client and makes "&gethostbyname_mutex". Returns 1. Call once at start-up,
// after the log and the debug layer, before other threads use the module.
int network_init();
// The default IPv4 address when set; else the first IPv4 address of this host's
// name; 0 (and an Error line) when that cannot be resolved.
uint32_t network_local_address();
// `interface_number` is not used: there is one interface.
uint32_t network_interface_address(uint32_t interface_number);
// 1 with the default address of the family when set, else with the first
// address of the interfaces that are up that is not zero, loopback or
// link-local; 0 (output untouched) when there is none or for another family.
int network_interface_addresses(IpAddress* address, ip_address_family family);
int network_interface_address_ex(IpAddress* address, uint32_t unused, ip_address_family family);
// The four words of an IpAddress as they lie in memory.
void network_set_default_address(uint32_t word0, uint32_t word1, uint32_t word2, uint32_t word3,
                                 ip_address_family family);
// The same for an IPv4 address in host order (0 clears the default).
void network_set_default_ipv4(uint32_t ipv4);
// The interface toward a destination: always 0.
uint32_t network_transmission_interface(uint32_t destination);
// Called when a TCP listen socket or TCP receive connection ends; returns 0.
int network_release_port(platform_socket socket, uint16_t port, void* context);
int network_ssl_supported();
// Called when a SIP TCP receive thread starts and ends; they do nothing.
void network_thread_start_hook();
void network_thread_end_hook();
void network_set_hook(network_hook hook);
// The hook's result, or 0 when none is set.
int network_call_hook();

// --- Ports held ahead ---

// A program that must name its ports before the modules serving them open
// them (a port 0 asked for is one the system picks) binds them here and keeps
// them: the next IPv4 socket of that kind this module opens on the port
// (network_udp_socket*, network_tcp_listen_socket*) is the held one, handed
// over instead of bound again, so no other process can take the port between
// its pick and its use. A held TCP port already listens (connections wait
// for the listener that takes it); datagrams to a held UDP port wait as well.
constexpr size_t network_held_port_limit = 8;
constexpr int network_held_listen_backlog = 16;
// The port now held (for 0, the one the system picked), or 0 when it cannot be
// bound (Warning "bind to Port: %u failed") or network_held_port_limit ports
// are held already.
[[nodiscard]] uint16_t network_hold_port(platform_socket_kind kind, uint16_t port);
// Held sockets not yet handed over.
size_t network_held_ports();
// Closes the held sockets not yet handed over.
void network_release_held_ports();

// --- UDP sockets (bound to the family's any address; -1 on failure) ---

[[nodiscard]] platform_socket network_udp_socket(uint16_t port);
[[nodiscard]] platform_socket network_udp_socket_bound(uint16_t port, uint32_t unused);
[[nodiscard]] platform_socket network_udp_socket_any();
// A failed bind logs Warning "bind to Port: %u failed".
[[nodiscard]] platform_socket network_udp_socket_family(uint16_t port, ip_address_family family);
// The same, logging only when `log` is non-zero.
[[nodiscard]] platform_socket network_udp_socket_family_log(uint16_t port, ip_address_family family, int log);
[[nodiscard]] platform_socket network_udp_socket_any_family(ip_address_family family);
// An ephemeral port that is even (even != 0) or odd, within network_parity_tries.
[[nodiscard]] platform_socket network_udp_socket_parity(int even);
[[nodiscard]] platform_socket network_udp_socket_parity_family(int even, ip_address_family family);
// 1 with sockets on p and p + 1, p even (even != 0) or odd, found within
// network_pair_tries candidates; else 0 with no socket left open.
[[nodiscard]] int network_udp_port_pair(platform_socket* first, platform_socket* second, int even);
[[nodiscard]] int network_udp_port_pair_family(platform_socket* first, platform_socket* second, int even,
                                               ip_address_family family);
// 1 with sockets on port and port + 1, else 0 (neither left open).
[[nodiscard]] int network_udp_socket_pair_at(platform_socket* first, platform_socket* second, uint16_t port);
[[nodiscard]] int network_udp_socket_pair_at_family(platform_socket* first, platform_socket* second, uint16_t port,
                                                    ip_address_family family);
// 1 with the lowest free pair p, p + 1 of the range, p of the wanted parity and
// p + 1 <= highest; else 0.
[[nodiscard]] int network_udp_port_pair_in_range(platform_socket* first, platform_socket* second, int even,
                                                 uint16_t lowest, uint16_t highest);
[[nodiscard]] int network_udp_port_pair_in_range_family(platform_socket* first, platform_socket* second, int even,
                                                        uint16_t lowest, uint16_t highest,
                                                        ip_address_family family);

// --- Datagrams ---

// The bytes sent, or -1 (the socket layer's error tells why).
long network_send_to(platform_socket socket, const void* data, size_t length, uint32_t ipv4, uint16_t port);
// -1 also when the address cannot be made into a socket address.
long network_send_to_address(platform_socket socket, const void* data, size_t length, IpAddress address,
                             uint16_t port);
// Sends `count` times: the total bytes, or -1 at the first error.
long network_send_to_repeat(platform_socket socket, const void* data, size_t length, uint32_t ipv4, uint16_t port,
                            uint32_t count);
long network_send_to_address_repeat(platform_socket socket, const void* data, size_t length, IpAddress address,
                                    uint16_t port, uint32_t count);
// Bytes received, or -1. Each output may be null. An IPv6 source gives IPv4 0.
long network_recv_from(platform_socket socket, void* buffer, size_t size, uint32_t* ipv4, uint16_t* port);
// The outputs are filled when the source address can be read.
long network_recv_from_address(platform_socket socket, void* buffer, size_t size, IpAddress* address,
                               uint16_t* port, int* is_ipv6);
// An IPv4 socket bound to the group and the port and member of the group on
// the local interface (network_local_address), or -1. Bound to the group, not
// to the unicast local address: Linux delivers group datagrams only to sockets
// bound to the group or to the any address.
[[nodiscard]] platform_socket network_multicast_join(uint32_t group, uint16_t port);
// Drops the membership on the interface it was joined on and closes the socket.
void network_multicast_leave(platform_socket socket, uint32_t group);

// --- Socket names and options ---

// 1 with the local address and port (IPv4 0 for an IPv6 name), or 0.
int network_get_sock_name(platform_socket socket, uint32_t* ipv4, uint16_t* port);
// 1 for an IPv4 name (in bytes 12-15) or an IPv6 one, else 0.
int network_get_sock_name_ex(platform_socket socket, IpAddress* address, uint16_t* port, int* is_ipv6);
int network_get_peer_name(platform_socket socket, uint32_t* ipv4, uint16_t* port);
int network_get_peer_name_ex(platform_socket socket, IpAddress* address, uint16_t* port, int* is_ipv6);
// 1 on success.
int network_set_non_blocking(platform_socket socket, int non_blocking);
// Turns SO_KEEPALIVE on: 0, or -1 on failure.
int network_set_socket_option(platform_socket socket);
// Reads until `length` bytes are in: `length`, or the read's result when it
// ends first (0 the peer closed, -1 an error).
long network_recv(platform_socket socket, void* buffer, size_t length);

// --- TCP ---

// A connected IPv4 stream socket, bound first to the any address, or -1.
[[nodiscard]] platform_socket network_tcp_connect(uint32_t ipv4, uint16_t port);
// The same without blocking the caller longer than `timeout_ms`: the connect
// runs non-blocking and is waited for with that limit; the socket comes back
// blocking. -1 when it fails or the time runs out (an unanswered SYN).
[[nodiscard]] platform_socket network_tcp_connect_within(uint32_t ipv4, uint16_t port,
                                                         uint64_t timeout_ms);
// A connected socket of the address's family, or -1 (with an Error line).
[[nodiscard]] platform_socket network_tcp_connect_bound(IpAddress address, uint16_t port);
// Resolves with network_gethostbyname; `resolved` (may be null) gets the address.
[[nodiscard]] platform_socket network_tcp_connect_host(const char* host, uint16_t port, uint32_t* resolved);
// Resolves with network_resolve_name; the outputs (may be null) get the address.
[[nodiscard]] platform_socket network_tcp_connect_name(const char* host, uint16_t port, network_resolve_mode mode,
                                                       IpAddress* resolved, int* is_ipv6);
[[nodiscard]] platform_socket network_tcp_listen_socket(uint16_t port, int backlog);
[[nodiscard]] platform_socket network_tcp_listen_socket_family(uint16_t port, ip_address_family family, int backlog);
// True for an accept failure (OS error number) that passes: descriptors or
// memory run out for a while, or Linux reports a pending connection's network
// error through accept. The listening socket itself is sound: a listener
// pauses and goes on rather than giving its port up.
bool network_accept_error_is_transient(int os_error);
// A blocking read on a stream socket takes a descriptor beside the socket's
// own: the one its first wait makes, kept for the socket's life. This makes it
// now, for an accepted socket about to be handed over; false when the process
// has no descriptor left for it. A listener then keeps the socket rather than
// close it: the request the peer may already have sent would be lost unread,
// and the close of a socket with unread bytes is a reset.
bool network_socket_make_waitable(platform_socket socket);
// Holds an accepted socket until network_socket_make_waitable succeeds,
// calling `pause` (user, pauses so far: 0 on the first call, where the
// listener says that it holds a connection) between tries: it waits the
// listener's own pause and returns false to give up (the listener is ending;
// the caller closes the socket). True once the socket can wait; `pauses` (may
// be null) gets the number of pauses it took. The listener accepts nothing
// meanwhile, so every connection beyond the limit waits in its backlog.
bool network_hold_until_waitable(platform_socket socket, bool (*pause)(void* user, uint32_t pauses),
                                 void* user, uint32_t* pauses);

// --- Name resolution ---

// The first IPv4 address of the name (host order), or 0. "localhost" in any
// case is 127.0.0.1 without a lookup.
uint32_t network_gethostbyname(const char* host);
uint32_t network_resolve_host(const char* host);
// 1 with an address of the mode's family (see network_resolve_mode; the IPv4
// form has its address in bytes 12-15) and `is_ipv6` (may be null) telling which;
// else 0 with the address cleared.
int network_resolve_name(IpAddress* address, int* is_ipv6, const char* host, network_resolve_mode mode);

// --- Secure sockets: every call logs at Debug level and fails ---

struct ssl_socket;  // never created

ssl_socket* ssl_socket_listen(uint16_t port, uint32_t unused, int ssl);
ssl_socket* ssl_socket_accept(ssl_socket* listener, void* unused);
int ssl_socket_handshake(ssl_socket* socket, void* unused);
platform_socket ssl_socket_get_socket(ssl_socket* socket);
ssl_socket* ssl_socket_connect(uint32_t ipv4, uint16_t port, void* unused, void* context, void* unused2);
long ssl_socket_read(ssl_socket* socket, void* buffer, size_t size);
long ssl_socket_write(ssl_socket* socket, const void* data, size_t length);
void ssl_socket_shutdown(ssl_socket* socket);
void ssl_socket_destroy(ssl_socket* socket);
