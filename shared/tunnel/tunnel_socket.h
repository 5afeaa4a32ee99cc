// shared/tunnel/tunnel_socket.h: the HTTP tunnel that carries every datagram
// between this endpoint and the MCU. One TunnelSocket is one tunnel: long GET
// requests whose answer bodies bring mux packets from the MCU (receive
// connections) and long POST requests whose bodies take mux packets to it (send
// connections). Every packet carries the 12-byte mux header.
//
// Sources, one job each: tunnel_socket.cpp (module state, create, find, timer
// work), tunnel_socket_connection.cpp (connect, connections and their threads,
// roll-over, TCP mode), tunnel_socket_http.cpp (request heads and answers),
// tunnel_socket_mux.cpp (mux header, reassembly, dispatch),
// tunnel_socket_control.cpp (control texts), tunnel_socket_send.cpp (send path),
// tunnel_socket_close.cpp (close reasons, teardown, destroy),
// tunnel_socket_status.cpp (status page), tunnel_socket_udp.cpp (UDP probing,
// media mode, UDP send and receive), tunnel_socket_bandwidth.cpp (bandwidth
// test).
//
// Threads: the owner's threads create, connect, send and tear down; one receive
// thread per receive connection; one reader for all send connections; the
// timer-work queue's thread; the deferred-send queue's thread; service 3's
// thread (or the port-handle service's) for datagrams.
// Lock order: "&tunnel_socket_mutex" (recursive) -> "&tunnel_socket_context.udp_mutex"
// or the UDP port manager's mutex -> socket layer -> log mutex.
// The owner's connected, bandwidth and closed call-ups run with the module mutex
// held (they may call back into the tunnel on the same thread); the data and
// raw-datagram call-ups run without it.
// Owner lifetime: the data and raw-datagram call-ups run after the module mutex
// is released (owner and `user` copied under it), and tunnel_socket_teardown
// returns at once (the record goes later, when its last connection or thread
// lets go), so an owner must keep its `user` alive until the closed call-up,
// and beyond it while a call-up may still come: after a teardown until the
// tunnel is freed (tunnel_socket_find no longer finds its id), and a
// raw-datagram call-up holds no tunnel at all. The client's `user` is static.
// Ownership: the module owns every TunnelSocket; only the destroy frees one, once
// no connection, thread or timer holds it.
#pragma once
#include <cstddef>
#include <cstdint>

struct TunnelSocket;     // defined in tunnel_socket_internal.h
struct UdpPortManager;   // shared/net/udp_port_manager.h
struct TextBuffer;

// --- Wire constants ---

constexpr size_t mux_header_bytes = 12;
constexpr uint32_t tunnel_socket_max_payload_bytes = 8192;
constexpr uint8_t MUX_ID_PADDING = 253;
constexpr uint8_t MUX_ID_CONTROL = 254;
constexpr uint8_t MUX_ID_BANDWIDTH_TEST = 255;
constexpr uint32_t tunnel_socket_protocol_version = 5;
// Both kinds of body are declared this long.
constexpr uint32_t tunnel_socket_body_bytes = 15'000'000;
constexpr uint32_t tunnel_socket_near_end_sent_bytes = 14'995'500;
constexpr uint32_t tunnel_socket_near_end_received_bytes = 14'995'499;
// A send slot closer than this to the body's end ends its body with filler.
constexpr uint32_t tunnel_socket_rollover_margin_bytes = 1600;
constexpr uint32_t tunnel_socket_max_connections = 10;
constexpr uint16_t tunnel_socket_default_udp_port = 5082;
constexpr size_t tunnel_socket_head_bytes = 1024;
constexpr size_t tunnel_socket_read_bytes = 8192;
// A TCP connect that has not finished by then counts as failed.
constexpr uint64_t tunnel_socket_connect_timeout_ms = 5000;
// Control packets wait this long for a writable connection, this many times.
constexpr uint64_t tunnel_socket_control_wait_ms = 500;
constexpr uint32_t tunnel_socket_control_attempts = 6;
// Tunnels alive at once; each may have one work item per timer queued.
constexpr uint32_t tunnel_socket_max_tunnels = 16;
constexpr uint32_t tunnel_socket_timers_per_tunnel = 4;
constexpr uint32_t tunnel_socket_deferred_queue_bytes = 16384;
constexpr uint32_t tunnel_socket_connect_check_ms = 7000;
// After teardown a far end that never closes its GET would pin the tunnel and
// its receive thread: its receive connections are shut down after this long.
constexpr uint64_t tunnel_socket_receive_grace_ms = 5000;

constexpr const char* tunnel_socket_path_prefix = "norvex_tunnel_";
constexpr const char* tunnel_socket_content_type = "application/x-norvex-tunneled";
constexpr const char* tunnel_socket_probe_text = "abcdefghijklmnopqrstuvwxyz0123456789";

// Close reasons the owner's closed call-up receives (any other number comes
// from the far end's close message).
enum tunnel_socket_reason : uint32_t {
  tunnel_socket_reason_remote_blank = 3,  // also internal inconsistencies
  tunnel_socket_reason_connection = 4,
  tunnel_socket_reason_out_of_date = 5,
  tunnel_socket_reason_refused = 7,
  tunnel_socket_reason_proxy = 8,
  tunnel_socket_reason_internal_error = 9,
};

// Connection state, mode and kind of a tunnel.
enum tunnel_socket_connection_state : uint32_t {
  tunnel_socket_state_idle = 0,
  tunnel_socket_state_initial_get_sent = 1,
  tunnel_socket_state_initial_answer = 2,
  tunnel_socket_state_probing = 3,
  tunnel_socket_state_connected = 4,
};
enum tunnel_socket_mode : uint32_t {
  tunnel_socket_mode_none = 0,
  tunnel_socket_mode_tcp = 1,
  tunnel_socket_mode_udp = 2,
};
enum tunnel_socket_kind : uint32_t {
  tunnel_socket_kind_unknown = 0,
  tunnel_socket_kind_direct = 1,
  tunnel_socket_kind_proxy = 2,
};
// UDP state (5: media stay on TCP).
enum tunnel_socket_udp_state : uint32_t {
  tunnel_socket_udp_undecided = 0,
  tunnel_socket_udp_probing = 1,
  tunnel_socket_udp_far_sees_us = 2,
  tunnel_socket_udp_we_see_far = 3,
  tunnel_socket_udp_media = 4,
  tunnel_socket_udp_tcp = 5,
};

// The owner's five call-ups; any may be null. Addresses and ports host order.
struct TunnelOwnerOps {
  // Non-zero accepts the tunnel (tcp_mode 1: media stay on TCP).
  int (*connected)(void* user, uint32_t tcp_mode);
  void (*data)(void* user, const uint8_t* payload, uint32_t length, uint8_t mux_id,
               uint32_t remote_address, uint16_t remote_port, uint32_t local_address,
               uint16_t local_port);
  void (*raw_datagram)(void* user, const uint8_t* datagram, uint32_t length,
                       uint32_t source_address, uint16_t source_port, uint32_t local_address,
                       uint16_t local_port);
  void (*bandwidth)(void* user, uint32_t receive_bps, uint32_t transmit_bps);
  void (*closed)(void* user, uint32_t reason);
};

// Work run on the timer-work thread with the tunnel's id.
using tunnel_socket_work = void (*)(uint32_t tunnel_id);

// Counters since init (status page and tests).
struct tunnel_socket_statistics {
  uint32_t tunnels_created;
  uint32_t tunnels_destroyed;
  uint32_t threads_started;
  uint32_t threads_finished;
  uint32_t sockets_opened;
  uint32_t sockets_closed;
  uint32_t packets_dropped_no_connection;
  uint32_t udp_sends_failed;
  uint32_t bad_headers;             // receive stream broken: connection replaced
  uint32_t oversized_heads;         // HTTP heads longer than the reassembly buffer
  uint32_t deferred_packets_lost;   // deferred-send queue full
  uint32_t timer_work_lost;         // timer-work queue full (never expected)
  uint32_t sends_refused;           // payload of 0 or over 8192 bytes
  uint32_t control_packets_dropped; // after every attempt failed
  uint32_t bandwidth_test_packets;  // type-255 packets received
  uint32_t udp_datagrams_ignored;   // service-3 datagrams dropped: no such tunnel, wrong source or channel
  uint32_t answers_held;            // send-connection reads that left part of an answer for the next read
  uint32_t answer_bytes_dropped;    // send-connection bytes that no answer could take
  uint32_t packets_without_owner;   // data packets of a tunnel that had no owner to take them
};

// --- Lifetime ---

// Once, before any other call. `port_manager` may be null (no UDP). The
// client passes raw_datagrams 1. Returns false when a thread or queue cannot be
// started.
[[nodiscard]] bool tunnel_socket_init(UdpPortManager* port_manager, uint32_t raw_datagrams);
// A new tunnel, or null when memory is short or tunnel_socket_max_tunnels live.
[[nodiscard]] TunnelSocket* tunnel_socket_create(const TunnelOwnerOps* owner, void* user,
                                                 const char* service_name);
// 1 when the first GET went out, else 0 (the tunnel is left untouched).
[[nodiscard]] int tunnel_socket_connect(TunnelSocket* tunnel, uint32_t remote_address,
                                        uint16_t remote_port, int attempt_udp,
                                        uint32_t send_connections, uint32_t receive_connections);
[[nodiscard]] int tunnel_socket_connect_simple(TunnelSocket* tunnel, uint32_t remote_address,
                                               uint16_t remote_port, int attempt_udp);
// The owner's teardown: records and sends its reason (2 goes out as 1), then
// destroys. The closed call-up is not called.
void tunnel_socket_teardown(TunnelSocket* tunnel, uint32_t reason, const char* file, unsigned line);
// As tunnel_socket_teardown for owners that keep the id: nothing once the
// tunnel of that id is being destroyed or gone.
void tunnel_socket_teardown_by_id(uint32_t tunnel_id, uint32_t reason, const char* file, unsigned line);
// Starts or continues the destruction of the tunnel of that id.
void tunnel_socket_destroy(uint32_t tunnel_id, const char* file, unsigned line);
// The module's counters and every tunnel's state and connections; html 0:
// lines end in "\n" and indent with a tab, else "<br>\n" and four &nbsp;.
void tunnel_socket_status_page(TextBuffer* page, int html);

// --- Lookup and accessors ---

// Under the module mutex: the tunnel of that id; with a service name the names
// must match; without include_closing a closing tunnel is skipped.
TunnelSocket* tunnel_socket_find(uint32_t tunnel_id, const char* service_name, int include_closing);
// 31-bit random id, never 0.
uint32_t tunnel_socket_random_id();
// Send slot 0's socket, or -1.
int tunnel_socket_local_port(TunnelSocket* tunnel);
int tunnel_socket_is_udp_mode(TunnelSocket* tunnel);
void tunnel_socket_set_owner(TunnelSocket* tunnel, const TunnelOwnerOps* owner, void* user);
uint32_t tunnel_socket_id(TunnelSocket* tunnel);
// Tunnels in the list (closing ones included).
uint32_t tunnel_socket_count();
tunnel_socket_statistics tunnel_socket_get_statistics();

// --- Timers ---

// Arms `timer_index` (0-3) of the tunnel: at expiry `work(tunnel_id)` runs on the
// timer-work thread. One item per timer is queued at most.
void tunnel_socket_set_timer(TunnelSocket* tunnel, uint32_t timer_index, uint64_t expiry_ms,
                             tunnel_socket_work work);
enum tunnel_socket_timer_index : uint32_t {
  tunnel_socket_timer_probe = 0,
  tunnel_socket_timer_connect_check = 1,
  tunnel_socket_timer_bandwidth_fallback = 2,
  tunnel_socket_timer_bandwidth_calculation = 3,
};

// --- Mux header (wire format) ---

// Bytes 0-7 ("mux", id, tunnel id big-endian); returns the position after them.
uint8_t* mux_header_write_prefix(uint8_t* buffer, uint8_t mux_id, uint32_t tunnel_id);
// All 12 bytes; returns the payload position.
uint8_t* mux_header_write(uint8_t* buffer, uint8_t mux_id, uint32_t tunnel_id, uint16_t payload_length);
bool mux_header_is_present(const uint8_t* data, size_t length);
uint8_t mux_header_type(const uint8_t* data, size_t length);
uint32_t mux_header_tunnel_id(const uint8_t* data, size_t length);
uint16_t mux_header_length(const uint8_t* data, size_t length);
// The payload of a mux datagram (length field = size - 12 or = size), or false.
[[nodiscard]] bool mux_datagram_payload(const uint8_t* data, size_t length, const uint8_t** payload,
                                        uint32_t* payload_length, uint8_t* mux_id);

// --- Send path ---

// Header and payload in a new buffer (delete[] by the caller); null for a
// payload of 0 or over 8192 bytes.
[[nodiscard]] uint8_t* tunnel_socket_make_packet(TunnelSocket* tunnel, uint8_t mux_id, const void* payload,
                                                 uint32_t length);
// Payload bytes sent; 0 when deferred, refused or not sent.
uint32_t tunnel_socket_send_packet(TunnelSocket* tunnel, const void* data, uint32_t length, uint8_t mux_id,
                                   int media, int fixed_connection, uint32_t connection_index,
                                   int deferred);
uint32_t tunnel_socket_send(TunnelSocket* tunnel, const void* data, uint32_t length, uint8_t mux_id,
                            int media, uint32_t connection_index);
// As tunnel_socket_send, for owners that keep the tunnel's id rather than its
// record (which the destroy frees asynchronously): 0, touching nothing, once
// the tunnel of that id is being destroyed or gone.
uint32_t tunnel_socket_send_by_id(uint32_t tunnel_id, const void* data, uint32_t length, uint8_t mux_id,
                                  int media, uint32_t connection_index);
uint32_t tunnel_socket_send_control(TunnelSocket* tunnel, const void* data, uint32_t length,
                                    uint8_t mux_id, int media);
// As tunnel_socket_send_control by id (see tunnel_socket_send_by_id).
uint32_t tunnel_socket_send_control_by_id(uint32_t tunnel_id, const void* data, uint32_t length, uint8_t mux_id,
                                          int media);
uint32_t tunnel_socket_send_ex(TunnelSocket* tunnel, const void* data, uint32_t length, uint8_t mux_id,
                               int media, int fixed_connection, uint32_t connection_index);
uint32_t tunnel_socket_transmit_packet(TunnelSocket* tunnel, const uint8_t* packet, uint32_t size, int media);
// Bytes written (the whole packet), 0 when it did not go out.
uint32_t tunnel_socket_transmit(TunnelSocket* tunnel, const uint8_t* packet, uint32_t size, int media,
                                int fixed_connection, uint32_t connection_index);

// The close packet: 12-byte header (id 254) and "close_<reason>" with its NUL.
// `buffer` holds at least 32 bytes. Returns the size.
size_t tunnel_socket_build_close(uint8_t* buffer, uint32_t tunnel_id, uint32_t reason);
void tunnel_socket_send_close(TunnelSocket* tunnel, uint32_t reason);
// Records a close decided inside the tunnel and reports it (first reason wins).
void tunnel_socket_report_close(TunnelSocket* tunnel, uint32_t reason);

// --- TCP mode ---

// Media stay on the TCP connections; opens the wanted connections and calls
// the owner's connected call-up with 1. `tell_far_end`: send "use_tcp" first.
void tunnel_socket_use_tcp(TunnelSocket* tunnel, int tell_far_end);
void tunnel_socket_fall_back_to_tcp(TunnelSocket* tunnel);
// Non-blocking with TCP_NODELAY (or blocking) on every open send connection.
void tunnel_socket_set_blocking(TunnelSocket* tunnel, int non_blocking);

// --- UDP media path ---

// The own-socket mode's port-handle service (slots counted from 0); the
// tunnel uses slots 1, 2 and 4. Whoever supplies it reads the socket and hands
// each datagram to the receive function registered through slot 4.
struct TunnelPortHandleOps {
  void* reserved;  // slot 0: not used by the tunnel
  // Non-zero on success; `handle` receives the new handle.
  int (*create)(void** handle, int socket, uint32_t flags);
  void (*release)(void* handle);
  // Slot 3: hands a datagram to a handle (the supplier's own use).
  void (*deliver)(void* handle, const void* data, uint32_t length, uint32_t source_ipv4, uint16_t source_port);
  void (*set_receive)(void* handle,
                      int (*receive)(void* user, const void* data, uint32_t length, uint32_t source_ipv4,
                                     uint16_t source_port, uint32_t local_ipv4, uint16_t local_port),
                      void* user);
};
// tunnel_socket_init for the own-socket mode: with `port_handles` the tunnel
// opens service 3's port itself whenever the port manager announces it, and
// receives through the handle service. Null port_handles: tunnel_socket_init.
[[nodiscard]] bool tunnel_socket_init_with_port_handles(UdpPortManager* port_manager, uint32_t raw_datagrams,
                                                        const TunnelPortHandleOps* port_handles);
// A whole mux packet to the far end's UDP port: the bytes sent, 0 on failure.
uint32_t tunnel_socket_send_udp(TunnelSocket* tunnel, const uint8_t* packet, uint32_t size);
// The UDP entry: a mux datagram goes to its tunnel when it comes from that
// tunnel's remote address and carries what may come by UDP (media channels
// 1-3, bandwidth-test packets, the probe and "udp_seen"); any other datagram
// goes to the first tunnel's raw-datagram call-up when the raw flag is set.
void tunnel_socket_udp_packet_received(void* user, const void* data, uint32_t length, uint32_t source_ipv4,
                                       uint16_t source_port);
// Service 3's port-change call-up in the own-socket mode.
int tunnel_socket_udp_port_changed(void* user, uint16_t port, int enabled);

// --- Media destinations (the MCU's media sink; the client never uses them) ---
//
// Through a destination a sink outside the tunnel writes one channel's media
// straight to the tunnel's UDP port or TCP connection. The sink is told the
// route at each refresh. An enabled destination holds the tunnel until its
// context is released, and a TCP route keeps its send connection from the
// teardown's shut-down.

struct TunnelMediaDestination;  // defined in tunnel_socket_internal.h
// The fall-back sink function (route kind 0 with the function): sends one
// packet for `value`; non-zero when it went.
using tunnel_destination_sink_fn = int (*)(uint32_t value, const uint8_t* packet, uint32_t length);
enum tunnel_destination_route : uint32_t {
  tunnel_destination_route_none = 0,  // no route, or the fall-back function
  tunnel_destination_route_udp = 2,
  tunnel_destination_route_tcp = 3,
};
enum tunnel_destination_mode : uint32_t {
  tunnel_destination_idle = 0,
  tunnel_destination_udp = 1,
  tunnel_destination_sink_fn_mode = 2,
  tunnel_destination_tcp = 3,
};
constexpr size_t tunnel_destination_prefix_bytes = 8;
constexpr uint32_t tunnel_destinations_per_tunnel = 3;
// The sink's side. set_route: where its packets go now; `prefix` is the first
// 8 bytes of the mux header ("mux", the channel, the tunnel id), the sink
// completes the length, 0x20 and 0x0A; `socket` -1 means none.
struct TunnelDestinationSinkOps {
  void (*lock)(const char* file, unsigned line);
  void (*unlock)(const char* file, unsigned line);
  void (*set_route)(void* destination_handle, uint32_t remote_address, uint16_t remote_port, uint16_t local_port,
                    tunnel_destination_sink_fn fallback, uint32_t fallback_value, uint32_t value, uint32_t route_kind,
                    const uint8_t* prefix, int socket);
};
// Destination `index` (0-2) of the tunnel enabled for `mux_id` with its
// fall-back; null for an index above 2.
TunnelMediaDestination* ts_enable_media_configuration(TunnelSocket* tunnel, uint32_t index, uint8_t mux_id,
                                                      tunnel_destination_sink_fn fallback, uint32_t fallback_value);
int ts_destination_open(TunnelMediaDestination* destination, void* destination_handle,
                        const TunnelDestinationSinkOps* sink);
// Tells the sink the route for the tunnel's mode now (connected tunnels only;
// else, or with `clear`, the route is cleared). Without the module mutex.
int ts_destination_refresh(TunnelMediaDestination* destination, uint32_t unused, uint32_t clear, uint32_t value,
                           uint32_t prefer_fallback);
int ts_destination_destroy(TunnelMediaDestination* destination);
// Lets go of the tunnel (a torn-down tunnel may be freed by this call).
int ts_context_release(TunnelMediaDestination* destination);
void tunnel_socket_clear_destination(TunnelMediaDestination* destination);
struct TunnelDestinationOps {
  int (*open)(TunnelMediaDestination*, void*, const TunnelDestinationSinkOps*);
  int (*refresh)(TunnelMediaDestination*, uint32_t, uint32_t, uint32_t, uint32_t);
  int (*destroy)(TunnelMediaDestination*);
  int (*context_release)(TunnelMediaDestination*);
};
extern const TunnelDestinationOps ts_destination_ops;

// --- Server side (the MCU's end; the client never starts it) ---

struct HTTP_SERVER_OPERATION;
// Whether to accept a tunnel the client opened: non-zero accepts; a refusal
// may set `reason` (0 becomes 3). The owner installs itself here
// (tunnel_socket_set_owner).
using tunnel_socket_listen_fn = int (*)(TunnelSocket* tunnel, uint32_t client_address, uint16_t client_port,
                                        uint32_t* reason);
constexpr size_t tunnel_socket_service_name_bytes = 32;
constexpr uint32_t tunnel_socket_max_services = 4;
// Serves "norvex_tunnel_<service>_" through the embedded HTTP server (which
// must be running). False for a name longer than 32 characters or when no
// registration is left.
bool tunnel_socket_register_http_prefix(tunnel_socket_listen_fn listen, const char* service_name);
// The resource handler behind the prefix (`registration` is the record the
// registration stored).
int tunnel_socket_http_handler(void* registration, HTTP_SERVER_OPERATION* operation);
// An error answer whose body is the close packet for `tunnel_id` and
// `reason` (none when the reason is 0), then the text (may be null; logged as
// an Error with a reason, else a Warning); at most 512 bytes.
int tunnel_socket_send_error_response(HTTP_SERVER_OPERATION* operation, uint32_t status, const char* phrase,
                                      uint32_t tunnel_id, uint32_t reason, const char* text);

// --- Bandwidth test ---

// This end's burst lasts this long unless the far end's burst came first.
constexpr uint32_t tunnel_socket_test_duration_ms = 2000;
// Starts this end's burst on a thread of its own, unless one runs already. The
// owner's bandwidth call-up later gets the receive and transmit estimates (0
// for one that did not come). Called from the connected call-up.
void tunnel_socket_start_bandwidth_test(TunnelSocket* tunnel);

// --- Control texts ---

void tunnel_socket_handle_control_message(TunnelSocket* tunnel, const uint8_t* text, uint32_t length);
