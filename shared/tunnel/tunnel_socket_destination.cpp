// shared/tunnel/tunnel_socket_destination.cpp: media destinations, through
// which the MCU's media sink writes a channel straight to the tunnel's UDP
// port or TCP connection. The sink's lock is taken for every route change,
// never while this path holds the module mutex.
#include "platform/socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

// What a refresh needs of the tunnel, read under the module mutex.
struct route_view {
  uint32_t tunnel_id = 0;
  uint32_t state = 0;
  uint32_t mode = 0;
  uint32_t kind = 0;
  uint32_t remote_address = 0;
  uint16_t remote_port = 0;
  uint16_t remote_udp_port = 0;
  uint16_t local_udp_port = 0;
  // A copy of the socket in send slot 0; platform_socket_none means there is no TCP connection to
  // route to.
  platform_socket send_socket = platform_socket_none;
  uint32_t send_number = 0;
  uint8_t mux_id = 0;
  void* handle = nullptr;
  // May be null when no sink has been attached by ts_destination_open; set_route then returns
  // without doing anything.
  const TunnelDestinationSinkOps* sink = nullptr;
  tunnel_destination_sink_fn fallback = nullptr;
  uint32_t fallback_value = 0;
};

// Works only from the copied view and its arguments, so callers can run it after they release the
// module mutex. The sink's lock and unlock hooks are each optional, but set_route is required:
// without it the call does nothing. The handle given to ts_destination_open goes back to the sink
// as the first argument.
void set_route(const route_view& view, uint32_t remote_address, uint16_t remote_port, uint16_t local_port,
               tunnel_destination_sink_fn fallback, uint32_t fallback_value, uint32_t value, uint32_t kind,
               const uint8_t* prefix, int socket) {
  if (view.sink == nullptr || view.sink->set_route == nullptr) return;
  if (view.sink->lock != nullptr) view.sink->lock(__FILE__, __LINE__);
  view.sink->set_route(view.handle, remote_address, remote_port, local_port, fallback, fallback_value, value, kind,
                       prefix, socket);
  if (view.sink->unlock != nullptr) view.sink->unlock(__FILE__, __LINE__);
}

// Writes mode and tcp_connection under one hold of the mutex, because
// tunnel_socket_clear_tcp_routes compares the two together and must not see a new mode with an old
// connection number. Modes other than TCP pass 0 as the number.
void set_mode(TunnelMediaDestination* destination, uint32_t mode, uint32_t tcp_connection) {
  TUNNEL_LOCK();
  destination->mode = mode;
  destination->tcp_connection = tcp_connection;
  TUNNEL_UNLOCK();
}

}  // namespace

// Initialised by position, so the functions must stay in the order in which TunnelDestinationOps
// declares its members.
const TunnelDestinationOps ts_destination_ops = {ts_destination_open, ts_destination_refresh, ts_destination_destroy,
                                                 ts_context_release};

// Puts each slot back to its defaults without telling any sink, so a route that is still set has
// to be cleared beforehand. Takes no lock itself.
void tunnel_socket_reset_destinations(TunnelSocket* tunnel) {
  for (TunnelMediaDestination& destination : tunnel->destinations) {
    destination = TunnelMediaDestination{};
    // The assignment above wiped the back pointer, and the functions below follow
    // destination->tunnel without a null check.
    destination.tunnel = tunnel;
  }
}

// Marks the slot as in use and stores what a later refresh needs; no route is set here. The result
// points into the tunnel's own destinations, so it must not be used after the tunnel is gone. A
// null tunnel or an index outside the slots gives null.
TunnelMediaDestination* ts_enable_media_configuration(TunnelSocket* tunnel, uint32_t index, uint8_t mux_id,
                                                      tunnel_destination_sink_fn fallback, uint32_t fallback_value) {
  if (tunnel == nullptr || index >= tunnel_destinations_per_tunnel) return nullptr;
  TUNNEL_LOCK();
  tunnel_socket_log(log_level_debug, "ts_enable_media_configuration ts: %u, num: %u, dst->mux_id: %u", tunnel->id,
                    index, static_cast<uint32_t>(mux_id));
  TunnelMediaDestination* destination = &tunnel->destinations[index];
  destination->mux_id = mux_id;
  destination->enabled = 1;
  destination->fallback = fallback;
  destination->fallback_value = fallback_value;
  TUNNEL_UNLOCK();
  return destination;
}

// Only stores the sink and its handle. Media starts to flow along a route when
// ts_destination_refresh runs, so open has to come before refresh.
int ts_destination_open(TunnelMediaDestination* destination, void* destination_handle,
                        const TunnelDestinationSinkOps* sink) {
  TUNNEL_LOCK();
  tunnel_socket_log(log_level_debug, "ts_destination_open ts: %u, dst->mux_id: %u, dst_handle: %p, callbacks %p",
                    destination->tunnel->id, static_cast<uint32_t>(destination->mux_id),
                    static_cast<const void*>(destination_handle), static_cast<const void*>(sink));
  destination->handle = destination_handle;
  destination->sink = sink;
  TUNNEL_UNLOCK();
  return 1;
}

// Copies the tunnel's state, then picks one of four outcomes in order: clear, UDP route, fallback
// functions, direct TCP route. Each outcome tells the sink first and records the mode afterwards.
// The result is 1 in every case, also when the destination was cleared.
int ts_destination_refresh(TunnelMediaDestination* destination, uint32_t /*unused*/, uint32_t clear, uint32_t value,
                           uint32_t prefer_fallback) {
  route_view view;
  // One hold covers all the reads, so addresses, ports, mode and sink belong to the same moment.
  // It ends before the sink is called, which takes the sink's own lock.
  TUNNEL_LOCK();
  TunnelSocket* tunnel = destination->tunnel;
  view.tunnel_id = tunnel->id;
  view.state = tunnel->connection_state;
  view.mode = tunnel->mode;
  view.kind = tunnel->kind;
  view.remote_address = tunnel->remote_address;
  view.remote_port = tunnel->remote_port;
  view.remote_udp_port = tunnel->remote_udp_port;
  view.local_udp_port = tunnel->local_udp_port;
  // Socket and number are read together so that the number recorded for a TCP route names the
  // connection whose socket the sink receives.
  view.send_socket = tunnel->send[0].socket.load();
  view.send_number = tunnel->send[0].number;
  view.mux_id = destination->mux_id;
  view.handle = destination->handle;
  view.sink = destination->sink;
  view.fallback = destination->fallback;
  view.fallback_value = destination->fallback_value;
  TUNNEL_UNLOCK();
  // Lives on this stack frame, so the pointer handed to the sink is valid only during the
  // set_route call.
  uint8_t prefix[tunnel_destination_prefix_bytes];
  (void)mux_header_write_prefix(prefix, view.mux_id, view.tunnel_id);
  const uint32_t mux = view.mux_id;
  // An explicit clear wins over everything else, and a tunnel that is not connected or has no mode
  // yet is treated the same way, even when clear is 0.
  if (clear != 0 || view.state != tunnel_socket_state_connected || view.mode == tunnel_socket_mode_none) {
    tunnel_socket_log(log_level_debug, "ts_destination_refresh ts: %u, dst->mux_id: %u. clearing destination.",
                      view.tunnel_id, mux);
    tunnel_socket_clear_destination(destination);
    return 1;
  }
  if (view.mode == tunnel_socket_mode_udp && prefer_fallback == 0) {
    tunnel_socket_log(log_level_debug,
                      "ts_destination_refresh ts: %u, dst->mux_id: %u. UDP: remote_ip: %I, remote_port: %u, "
                      "local_port: %u",
                      view.tunnel_id, mux, view.remote_address, static_cast<uint32_t>(view.remote_udp_port),
                      static_cast<uint32_t>(view.local_udp_port));
    // UDP uses the UDP port pair and passes -1 as the socket, since the sink is given the local
    // port to send from instead.
    set_route(view, view.remote_address, view.remote_udp_port, view.local_udp_port, nullptr, 0, value,
              tunnel_destination_route_udp, prefix, -1);
    set_mode(destination, tunnel_destination_udp, 0);
  } else if (view.kind != tunnel_socket_kind_direct || prefer_fallback != 0) {
    tunnel_socket_log(log_level_debug,
                      "ts_destination_refresh ts: %u, dst->mux_id: %u. Using fallback sink functions for proxy.",
                      view.tunnel_id, mux);
    // A UDP tunnel gets here only when prefer_fallback is set; a TCP tunnel also gets here when
    // its kind is not direct. The sink receives no address, prefix or socket, just the function
    // and value stored by ts_enable_media_configuration.
    set_route(view, 0, 0, 0, view.fallback, view.fallback_value, 0, tunnel_destination_route_none, nullptr, -1);
    set_mode(destination, tunnel_destination_sink_fn_mode, 0);
  } else if (view.send_socket == platform_socket_none) {
    // No send connection in slot 0 right now: nothing to route to until the
    // next refresh.
    tunnel_socket_log(log_level_debug, "ts_destination_refresh ts: %u, dst->mux_id: %u. clearing destination.",
                      view.tunnel_id, mux);
    tunnel_socket_clear_destination(destination);
  } else {
    // If the local address cannot be read, the port is passed as 0 and the route is still set.
    sockaddr_storage local{};
    const uint16_t local_port =
        platform_socket_local_address(view.send_socket, &local) ? platform_socket_address_port(local) : 0;
    tunnel_socket_log(log_level_debug,
                      "ts_destination_refresh ts: %u, dst->mux_id: %u. TCP: remote_ip: %I, remote_port: %u, "
                      "local_port: %u, fd: %u",
                      view.tunnel_id, mux, view.remote_address, static_cast<uint32_t>(view.remote_port),
                      static_cast<uint32_t>(local_port), static_cast<uint32_t>(view.send_socket));
    // Unlike the UDP case this uses the tunnel's TCP port and hands over the socket itself.
    set_route(view, view.remote_address, view.remote_port, local_port, nullptr, 0, value, tunnel_destination_route_tcp,
              prefix, view.send_socket);
    // The connection number ties the route to this one connection, so that
    // tunnel_socket_destination_uses and tunnel_socket_clear_tcp_routes can find it later.
    set_mode(destination, tunnel_destination_tcp, view.send_number);
  }
  return 1;
}

// Takes the module mutex and then, after releasing it, the sink's lock. An idle destination
// returns early, so repeated clears do not reach the sink again.
void tunnel_socket_clear_destination(TunnelMediaDestination* destination) {
  route_view view;
  TUNNEL_LOCK();
  const bool idle = destination->mode == tunnel_destination_idle;
  view.handle = destination->handle;
  view.sink = destination->sink;
  TUNNEL_UNLOCK();
  if (idle) return;
  set_route(view, 0, 0, 0, nullptr, 0, 0, tunnel_destination_route_none, nullptr, -1);
  // Goes idle only after the sink has been told to drop the route. Until then
  // tunnel_socket_destination_uses still reports an enabled TCP destination as using its
  // connection.
  set_mode(destination, tunnel_destination_idle, 0);
}

// Detaches the sink but leaves the slot enabled; ts_context_release is what gives the slot back.
int ts_destination_destroy(TunnelMediaDestination* destination) {
  TUNNEL_LOCK();
  tunnel_socket_log(log_level_debug, "ts_destination_destroy ts: %u, dst->mux_id: %u", destination->tunnel->id,
                    static_cast<uint32_t>(destination->mux_id));
  TUNNEL_UNLOCK();
  tunnel_socket_clear_destination(destination);
  TUNNEL_LOCK();
  // Handle and sink are dropped last because the clear above needs both to reach the sink.
  destination->handle = nullptr;
  destination->sink = nullptr;
  TUNNEL_UNLOCK();
  return 1;
}

// Ends the use of the slot that ts_enable_media_configuration began, and carries out a tunnel
// destruction that was requested earlier.
int ts_context_release(TunnelMediaDestination* destination) {
  TUNNEL_LOCK();
  tunnel_socket_log(log_level_debug, "ts_context_release ts: %u, dst->mux_id: %u", destination->tunnel->id,
                    static_cast<uint32_t>(destination->mux_id));
  TUNNEL_UNLOCK();
  tunnel_socket_clear_destination(destination);
  TUNNEL_LOCK();
  TunnelSocket* tunnel = destination->tunnel;
  // Cleared before the destroy check, so tunnel_socket_destination_enabled no longer counts this
  // slot when the tunnel is torn down. The destination lies inside the tunnel, so neither may be
  // touched after the destroy call.
  destination->enabled = 0;
  destination->mux_id = 0;
  if (tunnel->destroy_requested != 0) tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);  // may free it
  TUNNEL_UNLOCK();
  return 1;
}

bool tunnel_socket_destination_enabled(const TunnelSocket* tunnel) {
  for (const TunnelMediaDestination& destination : tunnel->destinations) {
    if (destination.enabled != 0) return true;
  }
  return false;
}

// Matches TCP routes only. A destination in UDP or fallback mode sends nothing straight to a
// connection's socket, so its number is not considered. Takes no lock itself.
bool tunnel_socket_destination_uses(const TunnelSocket* tunnel, uint32_t number) {
  for (const TunnelMediaDestination& destination : tunnel->destinations) {
    if (destination.enabled != 0 && destination.mode == tunnel_destination_tcp && destination.tcp_connection == number) {
      return true;
    }
  }
  return false;
}

// Clears the destinations routed to one TCP connection and leaves the others alone. Unlike
// tunnel_socket_destination_uses it does not look at enabled.
void tunnel_socket_clear_tcp_routes(TunnelSocket* tunnel, uint32_t number) {
  for (TunnelMediaDestination& destination : tunnel->destinations) {
    TUNNEL_LOCK();
    const bool bound = destination.mode == tunnel_destination_tcp && destination.tcp_connection == number;
    // Released before the clear, which takes the mutex again and then the sink's lock.
    TUNNEL_UNLOCK();
    if (bound) tunnel_socket_clear_destination(&destination);
  }
}
