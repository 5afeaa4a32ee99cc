// shared/tunnel/tunnel_socket_internal.h: the records and helpers the tunnel's
// sources share. Not for other modules; tests include it to drive one piece
// (the reassembly, the head parsers) without sockets.
// Every field of every tunnel is guarded by "&tunnel_socket_mutex", except the
// ones a receive thread reads without it, which are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "shared/misc/list.h"
#include "shared/tunnel/tunnel_socket.h"

struct Timer;
struct MessageQueue;

// Where the reassembly of a receive connection stands.
enum class tunnel_socket_reassembly : uint8_t {
  between_packets,
  header,      // fewer than 12 header bytes held
  http_head,   // an HTTP head is being collected
  payload,     // a header was read and its payload is being collected
  filler,      // the 1-11 raw filler bytes that end a rolled-over body
};

struct TunnelSendConnection {
  TunnelSocket* tunnel = nullptr;
  uint32_t number = 0;
  std::atomic<platform_socket> socket{platform_socket_none};
  uint8_t* rest = nullptr;  // unsent bytes of a partial write, sent before anything else
  uint32_t rest_length = 0;
  uint32_t rest_position = 0;
  uint32_t bytes_sent = 0;
  uint8_t near_end = 0;
  uint8_t closing = 0;
  // The body is complete; the sending side is shut once the rest is out.
  uint8_t shutdown_pending = 0;
  // What the far end wrote back and the answer handler could not take yet (an
  // answer split across reads), and the connection it came on. Touched only by
  // the send-connection reader.
  uint8_t answer[tunnel_socket_read_bytes];
  uint32_t answer_fill = 0;
  uint32_t answer_number = 0;
  platform_socket answer_socket = platform_socket_none;
};

struct TunnelReceiveConnection {
  TunnelSocket* tunnel = nullptr;
  uint32_t number = 0;
  std::atomic<platform_socket> socket{platform_socket_none};
  std::atomic<uint32_t> thread_running{0};
  uint32_t bytes_received = 0;  // payload plus 12 per mux packet, plus filler
  uint8_t near_end = 0;
  uint8_t closing = 0;
  uint8_t grace_over = 0;  // shut both ways once the teardown's grace ran out
  // Reassembly, touched only by the connection's receive thread.
  uint8_t buffer[tunnel_socket_read_bytes];
  uint32_t fill = 0;
  uint8_t mux_id = 0;
  uint32_t expected_length = 0;
  tunnel_socket_reassembly state = tunnel_socket_reassembly::between_packets;
};

// One tunnel timer: the work its expiry queues, and whether an item is queued.
struct TunnelTimer {
  Timer* timer = nullptr;
  TunnelSocket* tunnel = nullptr;
  uint32_t index = 0;
  tunnel_socket_work work = nullptr;
  // Read by the timer thread, which must not take the module mutex.
  std::atomic<uint32_t> tunnel_id{0};
  std::atomic<uint8_t> queued{0};
};

struct TunnelMediaDestination {
  TunnelSocket* tunnel = nullptr;
  uint8_t enabled = 0;
  uint8_t mux_id = 0;
  void* handle = nullptr;
  const TunnelDestinationSinkOps* sink = nullptr;
  tunnel_destination_sink_fn fallback = nullptr;
  uint32_t fallback_value = 0;
  uint32_t mode = tunnel_destination_idle;
  uint32_t tcp_connection = 0;
};

struct TunnelSocket {
  ListNode link;
  uint32_t remote_address = 0;
  uint32_t local_address = 0;
  uint16_t remote_port = 0;
  const TunnelOwnerOps* owner = nullptr;
  void* user = nullptr;
  uint32_t destroy_requested = 0;
  uint64_t destroy_requested_ms = 0;  // platform clock at the first destroy
  char service_name[32] = {};
  uint32_t peer_version = 0;
  uint32_t id = 0;
  uint32_t previous_id = 0;  // the id before the MCU's "unique_id" replaced it, 0 when none
  uint32_t outgoing = 0;
  std::atomic<uint32_t> closing{0};
  uint32_t close_reason = 0;
  uint32_t kind = tunnel_socket_kind_unknown;
  uint32_t initial_gets_sent = 0;
  TunnelSendConnection send[tunnel_socket_max_connections];
  TunnelReceiveConnection receive[tunnel_socket_max_connections];
  uint32_t wanted_send = 0;
  uint32_t wanted_receive = 0;
  uint32_t open_send = 0;
  uint32_t open_receive = 0;
  uint32_t closing_send = 0;
  uint32_t closing_receive = 0;
  uint32_t next_send_number = 0;
  uint32_t next_receive_number = 0;
  uint32_t next_send_slot = 0;
  uint32_t udp_state = tunnel_socket_udp_undecided;
  uint16_t remote_udp_port = tunnel_socket_default_udp_port;
  uint16_t local_udp_port = tunnel_socket_default_udp_port;
  uint32_t probes_sent = 0;
  uint32_t connection_state = tunnel_socket_state_idle;
  uint32_t mode = tunnel_socket_mode_none;
  TunnelTimer timers[tunnel_socket_timers_per_tunnel];
  // Bandwidth estimates (filled by the bandwidth test).
  uint32_t receive_estimate = 0;
  uint32_t transmit_estimate = 0;
  uint8_t receive_estimate_known = 0;
  uint8_t transmit_estimate_known = 0;
  uint32_t bandwidth_thread_running = 0;
  uint32_t bandwidth_bytes_sent = 0;
  uint32_t small_send_buffers = 0;
  uint8_t calculation_timer_expired = 0;
  uint32_t test_bytes_received = 0;  // of the far end's burst, until the calculation timer expired
  uint32_t announced_bytes = 0;      // from the far end's "calc_bw_"
  uint32_t announced_bit_rate = 0;
  uint32_t test_duration_ms = tunnel_socket_test_duration_ms;
  // Threads between a lookup by id and the end of the owner's data call-up,
  // which runs without the mutex: each holds the record like a connection.
  uint32_t dispatch_holds = 0;
  // A served tunnel's listen function has not returned yet: its owner, the
  // owner's ports and the mode are not set, so a POST's intake waits for it
  // (a packet the client sends at once would otherwise reach no owner).
  std::atomic<uint32_t> awaiting_listen{0};
  TunnelMediaDestination destinations[tunnel_destinations_per_tunnel];
};

// Module state, one instance.
struct tunnel_socket_module {
  List tunnels;
  platform_mutex mutex;
  UdpPortManager* port_manager = nullptr;
  uint32_t raw_datagrams = 0;
  uint32_t tcp_nodelay = 1;
  MessageQueue* timer_work_queue = nullptr;
  MessageQueue* deferred_send_queue = nullptr;
  tunnel_socket_statistics statistics = {};
  // Wakes the send-connection reader when its set of sockets changes.
  platform_socket reader_wake = platform_socket_none;
  sockaddr_storage reader_wake_address = {};
  platform_thread* reader_thread = nullptr;
  std::atomic<uint32_t> reader_stop{0};
  // The platform time the send-connection reader last checked the tunnels at
  // (after the check), for observers that need to know a pass has happened.
  std::atomic<uint64_t> reader_pass_ms{0};
  std::atomic<int32_t> log_category{-1};
  std::atomic<uint32_t> timer_work_lost{0};
  bool initialised = false;
};

tunnel_socket_module& tunnel_socket_state();

// "&tunnel_socket_mutex", taken with the caller's file and line.
void tunnel_socket_lock(const char* file, unsigned line);
void tunnel_socket_unlock(const char* file, unsigned line);
#define TUNNEL_LOCK() tunnel_socket_lock(__FILE__, __LINE__)
#define TUNNEL_UNLOCK() tunnel_socket_unlock(__FILE__, __LINE__)

// Logging under "NETWORK" through the print engine's checked formats.
#include "shared/misc/log_output.h"
template <typename... Args>
void tunnel_socket_log(int32_t level, print_format<std::type_identity_t<Args>...> format,
                       const Args&... arguments) {
  log_output_print_typed<Args...>(tunnel_socket_state().log_category.load(std::memory_order_relaxed), level,
                                  format, arguments...);
}

// --- tunnel_socket.cpp ---
constexpr uint32_t tunnel_socket_udp_service = 3;
// Service 3's packet call-up.
int tunnel_socket_udp_packet_hook(void* user, const void* data, uint32_t length, uint32_t source_address,
                                  uint16_t source_port, uint32_t local_address, uint16_t local_port);
void tunnel_socket_reset(TunnelSocket* tunnel);
// The tunnel of that id in the list (caller holds the mutex), closing ones
// included; failing that, the tunnel that had the id before the MCU renamed it.
TunnelSocket* tunnel_socket_find_locked(uint32_t tunnel_id);
// Gives the tunnel the MCU's id; armed timers are re-keyed to it, and work
// already queued under the old id still finds the tunnel. Caller holds the mutex.
void tunnel_socket_rename(TunnelSocket* tunnel, uint32_t id);
// Wakes the send-connection reader (its socket set changed).
void tunnel_socket_wake_reader();
// Starts the module's threads and queues (called by init).
[[nodiscard]] bool tunnel_socket_start_workers();

// --- tunnel_socket_connection.cpp ---
// Blocking TCP connect bounded by tunnel_socket_connect_timeout_ms; -1 on failure.
platform_socket tunnel_socket_tcp_connect(uint32_t address, uint16_t port);
int tunnel_socket_open_receive_connection(TunnelSocket* tunnel);
void tunnel_socket_open_send_connection(TunnelSocket* tunnel);
// The connection that had `socket` has closed (nothing happens when the slot
// no longer holds it). `from_thread`: its receive thread ends.
void tunnel_socket_receive_connection_closed(TunnelReceiveConnection* connection, int from_thread,
                                             platform_socket socket);
void tunnel_socket_send_connection_closed(TunnelSendConnection* connection, platform_socket socket);
// A free slot takes a new connection's socket: counted open, numbered, its
// state reset (a receive slot is marked running: its thread ends it).
// Caller holds the mutex.
void tunnel_socket_occupy_slot(TunnelSendConnection* connection, platform_socket socket);
void tunnel_socket_occupy_slot(TunnelReceiveConnection* connection, platform_socket socket);
// Starts the receive thread of a connection whose slot is marked running.
[[nodiscard]] bool tunnel_socket_start_receive_thread(TunnelReceiveConnection* connection);
bool tunnel_socket_set_nodelay(platform_socket socket);
// Roll-over after a successful TCP send on the slot / a complete packet received.
void tunnel_socket_send_rollover(TunnelSocket* tunnel, uint32_t slot);
// Fillers end a body: at most one packet's worth (the rest of a body that a
// packet of 8192 payload bytes did not fit in). Guarded by the module mutex.
extern uint8_t tunnel_socket_filler_buffer[tunnel_socket_max_payload_bytes + mux_header_bytes];
// Ends the slot's body now with filler (when the kind rolls over) and marks it closing.
void tunnel_socket_finish_send_body(TunnelSocket* tunnel, uint32_t slot);
void tunnel_socket_receive_rollover(TunnelReceiveConnection* connection);
// Bodies of this tunnel end at tunnel_socket_body_bytes.
bool tunnel_socket_rolls_over(const TunnelSocket* tunnel);

// --- tunnel_socket_http.cpp ---
// Writes the request heads; each returns the head's length.
size_t tunnel_socket_build_first_get(char* buffer, size_t size, const TunnelSocket* tunnel);
size_t tunnel_socket_build_later_get(char* buffer, size_t size, const TunnelSocket* tunnel);
size_t tunnel_socket_build_post(char* buffer, size_t size, const TunnelSocket* tunnel);
// -1 garbage, 0 unknown, 1 GET, 2 POST, else the status number.
int tunnel_socket_classify_head(std::string_view head);
// A value after `name` in a head or body ("unique_id=", "Content-Length"),
// decimal, skipping blanks and colons; false when absent or not a number in
// 0..2^32-1.
bool tunnel_socket_find_number(std::string_view text, std::string_view name, uint64_t* value);
// The fields of the MCU's first answer body (0 for what is missing).
struct tunnel_socket_first_answer {
  uint32_t unique_id = 0;
  bool has_udp_port = false;
  uint16_t udp_port = 0;
  uint32_t tunnel_version = 0;
};
tunnel_socket_first_answer tunnel_socket_parse_first_answer(std::string_view body);
// Bytes consumed (0: wait for more) of a head at a packet boundary of a receive
// connection.
size_t tunnel_socket_handle_get_response(TunnelReceiveConnection* connection, const uint8_t* data,
                                         size_t length);
// The body of an error answer: dispatches a close packet it carries and logs
// its text. Bytes consumed (head and body), 0 while the body is incomplete.
size_t tunnel_socket_report_http_error(TunnelSocket* tunnel, std::string_view data, size_t head_length, int status);
// Bytes consumed of what the far end writes back on a send connection.
size_t tunnel_socket_handle_http_status(TunnelSendConnection* connection, const uint8_t* data, size_t length);
// One read of what the far end wrote back on send connection `number` (its
// socket `socket`): appended to what earlier reads left, and every whole answer
// handled. Up to tunnel_socket_read_bytes wait for the rest of an answer; more
// that still cannot be taken is dropped, logged and counted. Send-connection
// reader only.
void tunnel_socket_take_send_answer(TunnelSendConnection* connection, platform_socket socket, uint32_t number,
                                    const uint8_t* data, size_t length);

// --- tunnel_socket_mux.cpp ---
// The reassembly of one read; false when the stream is broken and the
// connection must be replaced.
[[nodiscard]] bool tunnel_socket_receive_data(TunnelReceiveConnection* connection, const uint8_t* data,
                                              size_t length, uint16_t remote_port, uint16_t local_port);
void tunnel_socket_reset_reassembly(TunnelReceiveConnection* connection);
void tunnel_socket_dispatch_packet(TunnelSocket* tunnel, const uint8_t* payload, uint32_t length,
                                   uint8_t mux_id, int by_udp, uint16_t remote_port, uint16_t local_port);
// The dispatch for a datagram, which names its tunnel by id and is taken only
// from that tunnel's remote address: null when it was taken (or went to a
// closing tunnel), else why it was not.
const char* tunnel_socket_dispatch_packet_by_id(uint32_t tunnel_id, uint32_t source_ipv4, const uint8_t* payload,
                                                uint32_t length, uint8_t mux_id, int by_udp, uint16_t remote_port,
                                                uint16_t local_port);

// --- tunnel_socket_send.cpp ---
// Writes one packet on a send slot (caller holds the mutex): size, or 0 when
// nothing of this packet went out here.
uint32_t tunnel_socket_send_on_connection(TunnelSendConnection* connection, const uint8_t* data,
                                          uint32_t size);
// Queues bytes behind the slot's rest, or sends them when it has none; false
// when they could not all be sent or kept.
bool tunnel_socket_queue_rest(TunnelSendConnection* connection, const uint8_t* data, uint32_t size);
// Sends what it can of the rest; true once none is left.
bool tunnel_socket_flush_rest(TunnelSendConnection* connection);
void tunnel_socket_free_rest(TunnelSendConnection* connection);
// The whole head once, for GET heads; false when it did not all go out.
[[nodiscard]] bool tunnel_socket_sendto_remote(TunnelReceiveConnection* connection, const char* data,
                                               size_t size);
// Sends a control text as a type-254 packet over TCP: on any connection, or
// looking from `first_slot` on.
bool tunnel_socket_send_control_text_tcp(TunnelSocket* tunnel, const char* text,
                                         int32_t first_slot = -1);
void tunnel_socket_deferred_send_callup(void* user, void* message, uint32_t length);
// The filler buffer's first bytes for an n-byte end of body (n 1..8204).
size_t tunnel_socket_build_filler(uint8_t* buffer, uint32_t tunnel_id, uint32_t bytes);

// --- tunnel_socket_control.cpp ---
// The control texts of type-254 packets.
constexpr std::string_view TUNNEL_CONTROL_MESSAGE_UDP_PROBE = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view TUNNEL_CONTROL_MESSAGE_UDP_SEEN = "udp_seen";
constexpr std::string_view TUNNEL_CONTROL_MESSAGE_USE_TCP = "use_tcp";
constexpr std::string_view TUNNEL_CONTROL_MESSAGE_UDP_PORT = "udp_port_";
constexpr std::string_view TUNNEL_CONTROL_MESSAGE_BANDWIDTH_ESTIMATE = "est_bw_";
constexpr std::string_view TUNNEL_CONTROL_MESSAGE_MEASURE_BANDWIDTH = "calc_bw_";
constexpr std::string_view TUNNEL_CONTROL_MESSAGE_CLOSE = "close_";
// Control senders; each returns true when the text went out.
bool tunnel_socket_send_control_text(TunnelSocket* tunnel, const char* text, uint32_t length);
bool tunnel_socket_send_udp_probe(TunnelSocket* tunnel);
bool tunnel_socket_send_udp_port(TunnelSocket* tunnel);
bool tunnel_socket_send_estimate(TunnelSocket* tunnel);
bool tunnel_socket_send_measure(TunnelSocket* tunnel, uint32_t bits_per_second);
// (seams filled by the probing and bandwidth code) ---
void tunnel_socket_start_udp_probing(TunnelSocket* tunnel);
void tunnel_socket_probe_received(TunnelSocket* tunnel);
void tunnel_socket_udp_seen_received(TunnelSocket* tunnel);
void tunnel_socket_bandwidth_estimate_received(TunnelSocket* tunnel, uint32_t bits_per_second);
void tunnel_socket_measure_received(TunnelSocket* tunnel, uint32_t bytes, uint32_t bits_per_second);

// --- tunnel_socket_bandwidth.cpp ---
// Send buffers of TCP send connections: the usual size, and the size while a
// bandwidth test runs (a saturated path then refuses a test packet at once).
constexpr int tunnel_socket_send_buffer_bytes = 8192;
constexpr int tunnel_socket_test_send_buffer_bytes = 1500;
// The ramp's numbers: bytes allowed by t ms of a T ms test are
// t^2 x peak / (T x divisor), which ends at 75 bytes per ms of T.
constexpr uint64_t tunnel_socket_ramp_peak_bps = 1'200'000;
constexpr uint64_t tunnel_socket_ramp_divisor = 16'000;
constexpr uint32_t tunnel_socket_test_payload_bytes = 300;
constexpr uint64_t tunnel_socket_fallback_estimate_ms = 4000;
// The far end chooses the length of our burst when its own started first; it
// is held to this range (a burst of minutes, or of 0 ms, helps nobody).
constexpr uint32_t tunnel_socket_min_test_duration_ms = 500;
constexpr uint32_t tunnel_socket_max_test_duration_ms = 10'000;
uint32_t tunnel_socket_clamp_test_duration(uint32_t announced_ms);
// The most a burst of `duration_ms` sends, and what it may have sent `elapsed_ms` in.
uint64_t tunnel_socket_burst_maximum_bytes(uint32_t duration_ms);
uint64_t tunnel_socket_burst_allowed_bytes(uint64_t elapsed_ms, uint32_t duration_ms);
// The ramp's rate (bit/s) when a burst stopped after `bytes_sent`.
uint32_t tunnel_socket_burst_bit_rate(uint32_t bytes_sent, uint32_t duration_ms);
// The receive estimate (bit/s) from what the far end announced and what came.
uint32_t tunnel_socket_estimate_bandwidth(uint32_t announced_bytes, uint32_t bytes_received,
                                          uint32_t announced_bit_rate);
void tunnel_socket_bandwidth_test_thread_fn(void* tunnel);
void tunnel_socket_start_bandwidth_exchange(TunnelSocket* tunnel);
// The burst; false when the tunnel closed under it (nothing is announced then).
[[nodiscard]] bool tunnel_socket_run_bandwidth_test(TunnelSocket* tunnel);
void tunnel_socket_set_test_send_buffers(TunnelSocket* tunnel, int small);
// One send connection's buffer, usual or for the test.
void tunnel_socket_set_send_buffer(platform_socket socket, int small);
// The dispatch's entry for type-255 payloads.
void tunnel_socket_count_test_data(TunnelSocket* tunnel, const uint8_t* payload, uint32_t length);
void tunnel_socket_bandwidth_timer_expired(uint32_t tunnel_id);
void tunnel_socket_fallback_estimate_timer(uint32_t tunnel_id);
// Caller holds the mutex.
void tunnel_socket_compute_estimate(TunnelSocket* tunnel);

// --- tunnel_socket_udp.cpp ---
constexpr uint32_t tunnel_socket_probe_period_ms = 250;
constexpr uint32_t tunnel_socket_probe_limit = 8;
constexpr uint32_t tunnel_socket_udp_receive_buffer_bytes = 196608;
// Registers the tunnel with service 3 (packet or port call-up); called by init.
void tunnel_socket_udp_register(UdpPortManager* port_manager);
void tunnel_socket_udp_probe_timer(uint32_t tunnel_id);
void tunnel_socket_set_udp_receive_buffer(TunnelSocket* tunnel);

// --- tunnel_socket_close.cpp ---
void tunnel_socket_destroy_locked(TunnelSocket* tunnel, const char* file, unsigned line);
void tunnel_socket_connect_check_timer(uint32_t tunnel_id);

// --- tunnel_socket_server.cpp ---
// The served tunnel's "200 OK" head (Content-Length 15000000), and with the
// first GET's body after it ("unique_id=", "udp_port=", "tunnel_version=").
// Each returns the length written (cut to `size`).
size_t tunnel_socket_build_ok_response(char* buffer, size_t size);
size_t tunnel_socket_build_ok_body(char* buffer, size_t size, uint32_t tunnel_id, uint16_t udp_port);
// What the client writes on one of a served tunnel's send connections (a
// later GET on the same connection): bytes consumed, 0 until a head is whole.
size_t tunnel_socket_answer_get(TunnelSendConnection* connection, const uint8_t* data, size_t length);

// --- tunnel_socket_destination.cpp ---
// Clears every route a closing send connection `number` carried (takes the
// sinks' locks; caller must not hold the module mutex).
void tunnel_socket_clear_tcp_routes(TunnelSocket* tunnel, uint32_t number);
// Whether an enabled destination has a TCP route on send connection `number`.
bool tunnel_socket_destination_uses(const TunnelSocket* tunnel, uint32_t number);
bool tunnel_socket_destination_enabled(const TunnelSocket* tunnel);
void tunnel_socket_reset_destinations(TunnelSocket* tunnel);
