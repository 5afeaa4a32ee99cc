// shared/tunnel/tunnel_socket_udp.cpp: whether plain UDP passes between the two
// ends of a tunnel (probes, "udp_seen"), UDP media mode, and the tunnel's UDP
// send path and receive entry, through service 3 of the UDP port manager or,
// in the own-socket mode, through a socket of the tunnel's own.
//
// Media that arrive by UDP are not protected by the TCP connections' setup, so
// the receive entry trusts a mux datagram only when it comes from the tunnel's
// remote address (any port: a NAT in front of the far end may change it) and
// carries something that may come by UDP at all. Signalling, close messages
// and the other control texts are accepted over TCP only.
#include <cstring>

#include "platform/mutex.h"
#include "shared/net/network_support.h"
#include "shared/misc/log_summary.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/net/udp_port_manager.h"
#include "shared/timer/timer.h"

namespace {

// The own-socket mode's state. "&tunnel_socket_context.udp_mutex" guards it;
// a send holds it through the send, so that a port change never closes the
// socket under a send (senders already take turns on the module mutex, so
// this costs them no parallelism).
struct tunnel_socket_context {
  platform_mutex udp_mutex;
  platform_socket socket = platform_socket_none;
  bool valid = false;
  void* port_handle = nullptr;
  const TunnelPortHandleOps* port_handles = nullptr;
  bool initialised = false;
};

tunnel_socket_context& udp_context() {
  // Never freed: service 3's threads may call in until the process ends.
  static tunnel_socket_context* context = new tunnel_socket_context;
  return *context;
}

void lock_context(const char* file, unsigned line) {
  debug_pthread_mutex_lock(&udp_context().udp_mutex, file, line);
}
void unlock_context(const char* file, unsigned line) {
  debug_pthread_mutex_unlock(&udp_context().udp_mutex, file, line);
}

// What may arrive by UDP: media channels, bandwidth-test packets, and of the
// control texts only the two that probing needs.
constexpr uint8_t udp_media_channels[] = {1, 2, 3, MUX_ID_BANDWIDTH_TEST};
constexpr std::string_view udp_control_texts[] = {TUNNEL_CONTROL_MESSAGE_UDP_PROBE, TUNNEL_CONTROL_MESSAGE_UDP_SEEN};

bool allowed_by_udp(uint8_t mux_id, const uint8_t* payload, uint32_t length) {
  for (const uint8_t channel : udp_media_channels) {
    if (mux_id == channel) return true;
  }
  if (mux_id != MUX_ID_CONTROL) return false;
  const std::string_view text(reinterpret_cast<const char*>(payload), length);
  for (const std::string_view allowed : udp_control_texts) {
    if (text == allowed) return true;
  }
  return false;
}

int32_t network_category() {
  return tunnel_socket_state().log_category.load(std::memory_order_relaxed);
}

// Why a datagram by UDP is ignored. Anyone who can reach the port can send these once a
// datagram, so each reason's lines go through a summary of their own: its first few, then
// the count of the rest, so that a flood leaves the call's own lines in the log.
struct ignored_reason {
  const char* why;
  log_summary* lines;
};
log_summary tunnel_id_0_lines{"Tunnel socket: ignored UDP datagrams (tunnel id 0)", network_category,
                              log_level_debug};
log_summary bad_length_lines{"Tunnel socket: ignored UDP datagrams (bad length)", network_category,
                             log_level_debug};
log_summary not_by_udp_lines{"Tunnel socket: ignored UDP datagrams (not accepted by UDP)", network_category,
                             log_level_debug};
log_summary no_tunnel_lines{"Tunnel socket: ignored UDP datagrams (no such tunnel)", network_category,
                            log_level_debug};
log_summary not_far_end_lines{"Tunnel socket: ignored UDP datagrams (not from the far end)", network_category,
                              log_level_debug};
const ignored_reason ignored_reasons[] = {
    {"tunnel id 0", &tunnel_id_0_lines},
    {"bad length", &bad_length_lines},
    {"not accepted by UDP", &not_by_udp_lines},
    // The dispatch by id's reasons.
    {"no such tunnel", &no_tunnel_lines},
    {"not from the far end", &not_far_end_lines},
};

void count_ignored(uint32_t source_ipv4, uint16_t source_port, uint8_t mux_id, const char* why) {
  TUNNEL_LOCK();
  tunnel_socket_state().statistics.udp_datagrams_ignored++;
  TUNNEL_UNLOCK();
  for (const ignored_reason& reason : ignored_reasons) {
    if (std::strcmp(reason.why, why) != 0) continue;
    log_summary_printf(*reason.lines, "Tunnel socket: ignored UDP datagram from %I:%u, mux id %u: %s", source_ipv4,
                       static_cast<uint32_t>(source_port), static_cast<uint32_t>(mux_id), why);
    return;
  }
  tunnel_socket_log(log_level_debug, "Tunnel socket: ignored UDP datagram from %I:%u, mux id %u: %s", source_ipv4,
                    source_port, mux_id, why);
}

// Caller holds the module mutex.
void send_udp_seen(TunnelSocket* tunnel) {
  (void)tunnel_socket_send_control_text_tcp(tunnel, TUNNEL_CONTROL_MESSAGE_UDP_SEEN.data());
  (void)tunnel_socket_send_control_text(tunnel, TUNNEL_CONTROL_MESSAGE_UDP_SEEN.data(),
                                        static_cast<uint32_t>(TUNNEL_CONTROL_MESSAGE_UDP_SEEN.size()));
}

// Both directions work: media go by UDP from now on. Caller holds the mutex.
void enter_udp_mode(TunnelSocket* tunnel) {
  tunnel->mode = tunnel_socket_mode_udp;
  tunnel->udp_state = tunnel_socket_udp_media;
  // The tunnel keeps the one receive and one send connection it has: in UDP
  // mode they carry only signalling and control texts. Media destinations,
  // once they exist, are refreshed by their owner after this call-up.
  const TunnelOwnerOps* owner = tunnel->owner;
  if (owner == nullptr || owner->connected == nullptr) {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u Disconnect: No call back for connection", tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_internal_error);
  } else if (owner->connected(tunnel->user, 0) == 0) {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u Disconnect: UDP connection was refused locally", tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_refused);
  } else {
    tunnel_socket_log(log_level_info, "Tunnel Socket %u: Connected in UDP mode.", tunnel->id);
    tunnel->connection_state = tunnel_socket_state_connected;
  }
}

// One probe, counted, and the next one armed. False when it could not be
// sent. Caller holds the mutex.
bool probe_and_rearm(TunnelSocket* tunnel) {
  if (!tunnel_socket_send_udp_probe(tunnel)) return false;
  tunnel->probes_sent++;
  tunnel_socket_set_timer(tunnel, tunnel_socket_timer_probe, timer_now() + tunnel_socket_probe_period_ms,
                          tunnel_socket_udp_probe_timer);
  return true;
}

}  // namespace

int tunnel_socket_udp_packet_hook(void* user, const void* data, uint32_t length, uint32_t source_ipv4,
                                  uint16_t source_port, uint32_t /*local_ipv4*/, uint16_t /*local_port*/) {
  tunnel_socket_udp_packet_received(user, data, length, source_ipv4, source_port);
  return 0;
}

bool tunnel_socket_init_with_port_handles(UdpPortManager* port_manager, uint32_t raw_datagrams,
                                          const TunnelPortHandleOps* port_handles) {
  udp_context().port_handles = port_handles;
  return tunnel_socket_init(port_manager, raw_datagrams);
}

void tunnel_socket_udp_register(UdpPortManager* port_manager) {
  tunnel_socket_context& context = udp_context();
  if (!context.initialised) {
    debug_pthread_mutex_init(&context.udp_mutex, "&tunnel_socket_context.udp_mutex", __FILE__, __LINE__);
    context.initialised = true;
  }
  if (port_manager == nullptr) return;
  // Registering a packet call-up is what makes the manager open service 3's
  // socket; a port call-up instead leaves the socket to the tunnel.
  if (context.port_handles != nullptr) {
    (void)udp_port_manager_register_port_callback(port_manager, tunnel_socket_udp_service,
                                                  tunnel_socket_udp_port_changed, nullptr);
  } else {
    (void)udp_port_manager_register_client(port_manager, tunnel_socket_udp_service, tunnel_socket_udp_packet_hook,
                                           nullptr);
  }
}

// --- Probing ---

void tunnel_socket_set_udp_receive_buffer(TunnelSocket* /*tunnel*/) {
  UdpPortManager* port_manager = tunnel_socket_state().port_manager;
  if (port_manager == nullptr) {
    tunnel_socket_log(log_level_warning, "Unable to set UDP socket receive buffer size - no UDP port manager");
    return;
  }
  if (!udp_port_manager_set_receive_buffer(port_manager, tunnel_socket_udp_service,
                                           tunnel_socket_udp_receive_buffer_bytes)) {
    tunnel_socket_log(log_level_warning, "Unable to set UDP socket receive buffer size");
  }
}

void tunnel_socket_start_udp_probing(TunnelSocket* tunnel) {
  TUNNEL_LOCK();
  tunnel->connection_state = tunnel_socket_state_probing;
  tunnel->udp_state = tunnel_socket_udp_probing;
  tunnel_socket_set_udp_receive_buffer(tunnel);
  // Without a timer, or when even the first probe cannot go, UDP is hopeless.
  if (tunnel->timers[tunnel_socket_timer_probe].timer == nullptr || !probe_and_rearm(tunnel)) {
    tunnel_socket_fall_back_to_tcp(tunnel);
  }
  TUNNEL_UNLOCK();
}

void tunnel_socket_udp_probe_timer(uint32_t tunnel_id) {
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel != nullptr && tunnel->udp_state != tunnel_socket_udp_media && tunnel->udp_state != tunnel_socket_udp_tcp) {
    // Probing gives up about two seconds after the first probe.
    const bool more = tunnel->probes_sent < tunnel_socket_probe_limit &&
                      tunnel->timers[tunnel_socket_timer_probe].timer != nullptr;
    if (!more || !probe_and_rearm(tunnel)) tunnel_socket_fall_back_to_tcp(tunnel);
  }
  TUNNEL_UNLOCK();
}

void tunnel_socket_probe_received(TunnelSocket* tunnel) {
  TUNNEL_LOCK();
  if (tunnel->udp_state == tunnel_socket_udp_probing) {
    tunnel_socket_log(log_level_trace, "Remote UDP packets visible");
    send_udp_seen(tunnel);
    tunnel->udp_state = tunnel_socket_udp_we_see_far;
  } else if (tunnel->udp_state == tunnel_socket_udp_far_sees_us) {
    tunnel_socket_log(log_level_trace, "Remote UDP packets visible, using UDP streaming");
    send_udp_seen(tunnel);
    enter_udp_mode(tunnel);
  }
  TUNNEL_UNLOCK();
}

void tunnel_socket_udp_seen_received(TunnelSocket* tunnel) {
  // The copy over TCP and the one by UDP both arrive; the second finds the
  // state moved on and is ignored.
  TUNNEL_LOCK();
  if (tunnel->udp_state == tunnel_socket_udp_probing) {
    tunnel_socket_log(log_level_trace, "Local UDP packets visible to far end");
    tunnel->udp_state = tunnel_socket_udp_far_sees_us;
  } else if (tunnel->udp_state == tunnel_socket_udp_we_see_far) {
    tunnel_socket_log(log_level_trace, "Local UDP packets visible to far end, using UDP streaming");
    enter_udp_mode(tunnel);
  }
  TUNNEL_UNLOCK();
}

// --- Send ---

bool tunnel_socket_send_control_text(TunnelSocket* tunnel, const char* text, uint32_t length) {
  if (length == 0 || length > tunnel_socket_max_payload_bytes) return false;
  uint8_t packet[mux_header_bytes + 64];
  if (length > sizeof(packet) - mux_header_bytes) return false;
  TUNNEL_LOCK();
  std::memcpy(mux_header_write(packet, MUX_ID_CONTROL, tunnel->id, static_cast<uint16_t>(length)), text, length);
  const uint32_t sent = tunnel_socket_send_udp(tunnel, packet, length + static_cast<uint32_t>(mux_header_bytes));
  TUNNEL_UNLOCK();
  return sent != 0;
}

uint32_t tunnel_socket_send_udp(TunnelSocket* tunnel, const uint8_t* packet, uint32_t size) {
  UdpPortManager* port_manager = tunnel_socket_state().port_manager;
  if (port_manager == nullptr || size == 0 || tunnel == nullptr) return 0;
  TUNNEL_LOCK();
  const uint32_t remote_address = tunnel->remote_address;
  const uint16_t remote_port = tunnel->remote_udp_port;
  TUNNEL_UNLOCK();
  tunnel_socket_context& context = udp_context();
  if (context.port_handles == nullptr) {
    return udp_port_manager_send(port_manager, tunnel_socket_udp_service, packet, size, remote_address, remote_port)
               ? size
               : 0;
  }
  lock_context(__FILE__, __LINE__);
  const long sent = context.valid ? network_send_to(context.socket, packet, size, remote_address, remote_port) : 0;
  unlock_context(__FILE__, __LINE__);
  return sent > 0 ? static_cast<uint32_t>(sent) : 0;
}

// --- Receive ---

void tunnel_socket_udp_packet_received(void* /*user*/, const void* data, uint32_t length, uint32_t source_ipv4,
                                       uint16_t source_port) {
  tunnel_socket_module& module = tunnel_socket_state();
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint8_t* payload = nullptr;
  uint32_t payload_length = 0;
  uint8_t mux_id = 0;
  if (bytes != nullptr && mux_datagram_payload(bytes, length, &payload, &payload_length, &mux_id)) {
    const uint32_t tunnel_id = mux_header_tunnel_id(bytes, length);
    if (tunnel_id == 0) {
      count_ignored(source_ipv4, source_port, mux_id, "tunnel id 0");
      return;
    }
    if (payload_length == 0 || payload_length > tunnel_socket_max_payload_bytes) {
      count_ignored(source_ipv4, source_port, mux_id, "bad length");
      return;
    }
    if (!allowed_by_udp(mux_id, payload, payload_length)) {
      count_ignored(source_ipv4, source_port, mux_id, "not accepted by UDP");
      return;
    }
    // Local port 0: the dispatch puts the tunnel's local UDP port in.
    const char* dropped =
        tunnel_socket_dispatch_packet_by_id(tunnel_id, source_ipv4, payload, payload_length, mux_id, 1, source_port, 0);
    if (dropped != nullptr) count_ignored(source_ipv4, source_port, mux_id, dropped);
    return;
  }
  if (bytes == nullptr || length == 0) return;
  // Anything else (plain RTP) goes to the first tunnel's owner, wherever it
  // comes from: which peer may send raw media is not known here.
  TUNNEL_LOCK();
  const auto* first = static_cast<const TunnelSocket*>(list_first(&module.tunnels));
  decltype(TunnelOwnerOps::raw_datagram) raw = nullptr;
  void* user = nullptr;
  uint32_t local_address = 0;
  uint16_t local_port = 0;
  if (module.raw_datagrams != 0 && first != nullptr && first->owner != nullptr) {
    raw = first->owner->raw_datagram;
    user = first->user;
    local_address = first->local_address;
    local_port = first->local_udp_port;
  }
  TUNNEL_UNLOCK();
  if (raw != nullptr) raw(user, bytes, length, source_ipv4, source_port, local_address, local_port);
}

// --- Own-socket mode ---

int tunnel_socket_udp_port_changed(void* /*user*/, uint16_t port, int enabled) {
  tunnel_socket_context& context = udp_context();
  lock_context(__FILE__, __LINE__);
  context.valid = false;
  if (context.socket != platform_socket_none) {
    if (context.port_handle != nullptr) context.port_handles->release(context.port_handle);
    context.port_handle = nullptr;
    (void)platform_socket_shutdown(context.socket, platform_socket_shutdown_how::both);
    platform_socket_close(context.socket);
    context.socket = platform_socket_none;
  }
  if (enabled != 0) {
    context.socket = network_udp_socket(port);
    if (context.socket == platform_socket_none) {
      tunnel_socket_log(log_level_error, "Failed to create UDP socket gle=%u",
                        static_cast<uint32_t>(platform_socket_last_os_error()));
    } else {
      context.valid = true;
      if (context.port_handles->create(&context.port_handle, context.socket, 0) == 0) {
        context.port_handle = nullptr;
        tunnel_socket_log(log_level_error, "Failed to create tunnel socket port handle");
      } else {
        context.port_handles->set_receive(context.port_handle, tunnel_socket_udp_packet_hook, nullptr);
        tunnel_socket_log(log_level_info, "Configured port manager for packet reiever fn");
      }
    }
  }
  unlock_context(__FILE__, __LINE__);
  return 0;
}
