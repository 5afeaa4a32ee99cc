// shared/tunnel/tunnel_socket_status.cpp: the tunnels' status page, a snapshot of
// the module's counters and of every tunnel's state and connections.
#include "platform/socket.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

// print_tunnel uses the raw mode and kind values as indexes into these tables, so the order of the
// entries is fixed by those values. Entry 0 has a second role: name_of returns it for a value past
// the end of the table.
constexpr const char* connection_mode_names[] = {"Unknown", "TCP", "UDP"};
constexpr const char* destination_mode_names[] = {"IDLE", "UDP", "SINK FN", "TCP"};
constexpr const char* kind_names[] = {"Unknown", "Direct", "Proxy"};

// N is deduced from the table passed in, so the bound follows a table that grows or shrinks. Value
// 3 gives "TCP" from the four destination names, but falls back to "Unknown" with the three
// connection names.
template <size_t N>
const char* name_of(const char* const (&names)[N], uint32_t value) {
  return value < N ? names[value] : names[0];
}

// The port a connection's row shows: ours for a tunnel we opened, the peer's
// for one the far end opened.
uint32_t row_port(const TunnelSocket* tunnel, platform_socket socket) {
  // The address is read only when the lookup succeeded; a failed lookup gives port 0, and the row
  // is still printed.
  sockaddr_storage address{};
  const bool known = tunnel->outgoing != 0 ? platform_socket_local_address(socket, &address)
                                           : platform_socket_peer_address(socket, &address);
  return known ? platform_socket_address_port(address) : 0;
}

// Takes no lock itself and reads many fields of the tunnel, so the caller must hold the module
// mutex throughout, as tunnel_socket_status_page does.
void print_tunnel(TextBuffer* page, const TunnelSocket* tunnel, const char* line_end, const char* indent) {
  text_buffer_print_typed(page, "Tunnel socket %u:%s", tunnel->id, line_end);
  text_buffer_print_typed(page, "%sConnection Mode: %s%s", indent, name_of(connection_mode_names, tunnel->mode),
                          line_end);
  text_buffer_print_typed(page, "%sTCP Mode: %s%s", indent, name_of(kind_names, tunnel->kind), line_end);
  // destroy_requested is tested first because a close reason may be set at the same time. With
  // reason 5, the page says teardown started if destroy was requested, and unacknowledged if not;
  // only when both are zero is the connection shown as running.
  if (tunnel->destroy_requested != 0) {
    // Each line ends: a reader (the client's log) takes the page line by line.
    text_buffer_print_typed(page, "%sLocal teardown started. reason = %u%s", indent, tunnel->close_reason,
                            line_end);
  } else if (tunnel->close_reason != 0) {
    text_buffer_print_typed(page, "%sLocal teardown needed but msg not acknowledged by app. teardown reason = %u%s",
                            indent, tunnel->close_reason, line_end);
  } else {
    text_buffer_print_typed(page, "%sConnection running%s", indent, line_end);
  }
  // Disabled slots are skipped but still counted, so the number shown is the slot's index: with
  // slots 0 and 2 enabled, the page lists 0 and 2.
  for (uint32_t index = 0; index < tunnel_destinations_per_tunnel; ++index) {
    const TunnelMediaDestination& destination = tunnel->destinations[index];
    if (destination.enabled == 0) continue;
    // The handle is cut to 32 bits for %u, so where pointers are wider it serves to tell
    // destinations apart, not as an address. The line is left open here because a TCP destination
    // adds its connection number before the line end.
    text_buffer_print_typed(page, "%sMedia destination %u: dst_handle: %u, mux_id: %u, mode: %s", indent, index,
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(destination.handle)),
                            static_cast<uint32_t>(destination.mux_id),
                            name_of(destination_mode_names, destination.mode));
    if (destination.mode == tunnel_destination_tcp) {
      text_buffer_print_typed(page, ", tcp_conn: %u", destination.tcp_connection);
    }
    text_buffer_puts(page, line_end);
  }
  text_buffer_puts(page, line_end);
  // These figures come from the tunnel's own fields and are not counted from the rows below.
  text_buffer_print_typed(page, "%sSend Connections: %u. %u open of which %u are closing %s", indent,
                          tunnel->next_send_number, tunnel->open_send, tunnel->closing_send, line_end);
  for (const TunnelSendConnection& connection : tunnel->send) {
    // The atomic is loaded once, so the empty-slot test, the port lookup and the printed fd all
    // use the same value.
    const platform_socket socket = connection.socket.load();
    if (socket == platform_socket_none) continue;
    text_buffer_print_typed(page, "%s%sSocket %u: port: %u fd: %u %s %u bytes sent %s", indent, indent,
                            connection.number, row_port(tunnel, socket), static_cast<uint32_t>(socket),
                            connection.closing != 0 ? "closing" : "open", connection.bytes_sent, line_end);
  }
  text_buffer_print_typed(page, "%sRecv Connections: %u. %u open of which %u are closing %s", indent,
                          tunnel->next_receive_number, tunnel->open_receive, tunnel->closing_receive, line_end);
  for (const TunnelReceiveConnection& connection : tunnel->receive) {
    const platform_socket socket = connection.socket.load();
    if (socket == platform_socket_none) continue;
    text_buffer_print_typed(page, "%s%sSocket %u: port: %u fd: %u %s %u bytes recv %s", indent, indent,
                            connection.number, row_port(tunnel, socket), static_cast<uint32_t>(socket),
                            connection.closing != 0 ? "closing" : "open", connection.bytes_received, line_end);
  }
  text_buffer_puts(page, line_end);
}

}  // namespace

void tunnel_socket_status_page(TextBuffer* page, int html) {
  if (page == nullptr) return;
  // The HTML form keeps the newline after the break tag, so the page can be taken line by line in
  // either form.
  const char* line_end = html != 0 ? "<br>\n" : "\n";
  const char* indent = html != 0 ? "&nbsp;&nbsp;&nbsp;&nbsp;" : "\t";
  tunnel_socket_module& module = tunnel_socket_state();
  // Held until the last tunnel is printed, so that the counters and the tunnels belong to one
  // snapshot and the list walk stays valid. A return added before the unlock would leave the mutex
  // held.
  TUNNEL_LOCK();
  const tunnel_socket_statistics& counts = module.statistics;
  text_buffer_puts(page, line_end);
  text_buffer_print_typed(page, "Num objects created/destroyed = %u/%u %s", counts.tunnels_created,
                          counts.tunnels_destroyed, line_end);
  text_buffer_print_typed(page, "Num threads started/finished = %u/%u %s", counts.threads_started,
                          counts.threads_finished, line_end);
  text_buffer_print_typed(page, "Num sockets opened/closed = %u/%u %s", counts.sockets_opened, counts.sockets_closed,
                          line_end);
  text_buffer_print_typed(page, "Num packets dropped because of lack of TCP connections = %u %s",
                          counts.packets_dropped_no_connection, line_end);
  text_buffer_puts(page, line_end);
  // With no tunnels the loop body never runs and the page ends after the counters.
  for (auto* tunnel = static_cast<TunnelSocket*>(list_first(&module.tunnels)); tunnel != nullptr;
       tunnel = static_cast<TunnelSocket*>(list_next(&module.tunnels, &tunnel->link))) {
    print_tunnel(page, tunnel, line_end, indent);
  }
  TUNNEL_UNLOCK();
}
