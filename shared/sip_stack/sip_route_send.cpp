// Transit choice and sending on an owner's own route tables, shared by the
// dialog and the registration so both resolve, connect and send alike.
#include "platform/socket.h"
#include "shared/include/sip_stack.h"
#include "shared/net/network_support.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_tcp_rx.h"

uint32_t establishOwnerTransit(SipStack* stack, uint32_t ownerHandle, const SipRouteTables& tables,
                               const SipUri& uri, bool resolveNow, bool withReceiver,
                               SipTcpReceiver* receiver) {
  constexpr uint32_t kNoTransit = 999'999;
  if (uri.host[0] == '\0' && uri.address == 0 && uri.text[0] == '\0') return kNoTransit;
  Transit* transit =
      selectTransit(tables.transits, tables.transitCount, tables.routes, tables.routeCount, uri, 0);
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_warning, "Unable to establish route for %s", uri.host);
    return kNoTransit;
  }
  Route* route = transit->route;
  if (receiver != nullptr && (route->tcpReceiver == nullptr || withReceiver))
    route->tcpReceiver = receiver;
  if (resolveNow && route->state == ROUTE_RESOLUTION_DEFERRED) route->state = ROUTE_NEEDS_RESOLVING;
  if (!resolveNow && route->state == ROUTE_NEEDS_RESOLVING)
    route->state = ROUTE_RESOLUTION_DEFERRED;
  if (route->state == ROUTE_NEEDS_RESOLVING) {
    route->state = ROUTE_RESOLVING;
    stack->resolveHost(ownerHandle, route->host, route->routeId);
  } else if (route->state == ROUTE_NEEDS_CONNECTION) {
    route->state = ROUTE_READY;
  }
  return transit->transitId;
}

bool adoptOpenConnection(SipStack* stack, Route* route) {
  if (!route->transport.isTcp() || route->address == 0) return false;
  const uint32_t tls = route->transport.secure ? 1 : 0;
  SipTcpReceiver* open =
      sip_tcp_rx_acquire_open_to(stack, route->address, static_cast<uint16_t>(route->port), tls);
  if (open == nullptr) return false;
  sipLog(log_level_trace, "Reusing %s connection %08x to %I:%u",
         transportName(route->transport, SipTextCase::upper), sip_tcp_rx_handle(open),
         route->address, route->port);
  route->tcpReceiver = open;
  route->state = ROUTE_READY;
  return true;
}

Transit* findOwnerTransit(const SipRouteTables& tables, uint32_t transitId) {
  if (transitId == 999'999) return nullptr;
  for (size_t i = 0; i < tables.transitCount; ++i)
    if (tables.transits[i].transitId == transitId) return &tables.transits[i];
  return nullptr;
}

Route* findOwnerRoute(const SipRouteTables& tables, uint32_t routeId) {
  for (size_t i = 0; i < tables.routeCount; ++i)
    if (tables.routes[i].routeId == routeId) return &tables.routes[i];
  return nullptr;
}

RouteSendResult sendOnRoute(SipStack* stack, uint32_t ownerHandle, const Route& route,
                            const char* bytes, uint32_t length, const char* name,
                            SipSentEnds* ends) {
  if (route.transport.isUdp()) {
    sipLog(log_level_trace, "Sending SIP %s", name);
    UdpPortManager* manager = stack->udpManager();
    if (manager != nullptr && udp_port_manager_send(manager, 0, bytes, length, route.address,
                                                    static_cast<uint16_t>(route.port)))
      return RouteSendResult::sent;
    return RouteSendResult::not_sent;
  }
  if (route.transport.isTcp()) {
    const uint32_t rxHandle =
        route.tcpReceiver != nullptr ? sip_tcp_rx_handle(route.tcpReceiver) : 0;
    int socket = rxHandle != 0 ? stack->tcpSocketOf(rxHandle) : -1;
    if (socket == -1) {
      sipLog(log_level_error, "Unable to send %s: %s TCP socket not open", name,
             route.transport.secure ? "SIPS" : "SIP");
      return RouteSendResult::not_sent;
    }
    // Both ends of a stream message are the socket's.
    uint16_t port = 0;
    if (network_get_sock_name(socket, &ends->localAddress, &port) != 0) ends->localPort = port;
    if (network_get_peer_name(socket, &ends->remoteAddress, &port) != 0) ends->remotePort = port;
    // The helper never waits, and says itself why a message did not go out.
    if (!sip_tcp_rx_send(rxHandle, bytes, length, name)) return RouteSendResult::connection_lost;
    return RouteSendResult::sent;
  }
  sipCallback(*stack, &SipCallbacks::transmitThroughTunnel, ownerHandle, bytes, length);
  return RouteSendResult::sent;
}

RouteSendResult transmitOnTransit(SipStack* stack, uint32_t ownerHandle, const Transit* transit,
                                  const char* bytes, uint32_t length, const char* name,
                                  SipLocalEnds localEnds, void* owner) {
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_error, "Unable to send %s: no transit route", name);
    return RouteSendResult::not_ready;
  }
  const Route& route = *transit->route;
  if (route.state != ROUTE_READY) {
    sipLog(log_level_trace, "Unable to send %s: transit not open (%u)", name,
           static_cast<uint32_t>(route.state));
    return RouteSendResult::not_ready;
  }
  SipSentEnds ends;
  ends.remoteAddress = route.address;
  ends.remotePort = route.port;
  localEnds(owner, route, &ends);
  const RouteSendResult result = sendOnRoute(stack, ownerHandle, route, bytes, length, name, &ends);
  if (result != RouteSendResult::sent) return result;
  sipLog(log_level_trace, "Sent %s to %I:%u", name, route.address, route.port);
  stack->logSentMessage(bytes, length, name, ends.localAddress,
                        static_cast<uint16_t>(ends.localPort), ends.remoteAddress,
                        static_cast<uint16_t>(ends.remotePort), ownerHandle);
  return RouteSendResult::sent;
}

RouteSendResult sendOnArrivalConnection(SipStack* stack, uint32_t ownerHandle, uint32_t connection,
                                        const char* bytes, uint32_t length, const char* name) {
  if (connection == 0) return RouteSendResult::not_ready;
  const int socket = stack->tcpSocketOf(connection);
  // A far end may close its side of the connection as soon as its request is
  // out; it reads nothing more there, so an answer written into it is lost
  // (the far end's kernel answers it with a reset). Our receive thread may not
  // have read that end of stream yet when the answer is ready, so the socket
  // is looked at now: half closed or hung up, it counts as closed, and the
  // answer goes on a connection to the Via's received address and sent-by
  // port, where RFC 3261 18.2.2 has a server answer once the request's
  // connection is gone. (The look wants nothing: only what it reports
  // unasked, a peer's close, a hang-up or an error, counts.)
  platform_socket_poll_entry look{socket, 0, 0};
  if (socket == -1 || platform_socket_poll(&look, 1, 0) != 0) {
    sipLog(log_level_trace, "The connection of the request for %s has closed", name);
    return RouteSendResult::not_ready;
  }
  SipSentEnds ends;
  uint16_t port = 0;
  if (network_get_sock_name(socket, &ends.localAddress, &port) != 0) ends.localPort = port;
  if (network_get_peer_name(socket, &ends.remoteAddress, &port) != 0) ends.remotePort = port;
  // The helper never waits, and says itself why a message did not go out.
  if (!sip_tcp_rx_send(connection, bytes, length, name)) return RouteSendResult::connection_lost;
  sipLog(log_level_trace, "Sent %s on its request's connection from %I:%u", name,
         ends.remoteAddress, ends.remotePort);
  stack->logSentMessage(bytes, length, name, ends.localAddress,
                        static_cast<uint16_t>(ends.localPort), ends.remoteAddress,
                        static_cast<uint16_t>(ends.remotePort), ownerHandle);
  return RouteSendResult::sent;
}
