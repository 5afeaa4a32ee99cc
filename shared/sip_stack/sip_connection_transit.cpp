// The dialog's transits and routes: which transit a request goes on, how a URI
// becomes one (resolved now, deferred, or opened on demand), the worker's
// answers, the call's local address, port, address of record and Contact, and
// the transmission of a finished message over UDP, TCP or the tunnel.
#include <cstring>
#include <variant>

#include "platform/socket.h"
#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"

// --- Transits ---

uint32_t Connection::establishTransit(const SipUri& uri, bool resolveNow, bool withReceiver,
                                      SipTcpReceiver* receiver) {
  return establishOwnerTransit(stack, handle(), routeTables(), uri, resolveNow, withReceiver,
                               receiver);
}

Transit* Connection::findTransit(uint32_t id) { return findOwnerTransit(routeTables(), id); }

// The cast lets the const overload reuse the one lookup instead of keeping a second copy of it.
// The result is const again, so a const caller cannot change the transit through it.
const Transit* Connection::findTransit(uint32_t id) const {
  return const_cast<Connection*>(this)->findTransit(id);
}

// Route ids and transit ids are different numbers. The worker's answers carry a route id, while
// requests and transactions carry a transit id, and several transits may share one route.
Route* Connection::findRoute(uint32_t routeId) { return findOwnerRoute(routeTables(), routeId); }

// The order in the list is the preference, and the first id that is set wins. Only the id is
// checked, not whether its transit exists or its route is ready, so callers must still test what
// findTransit returns.
uint32_t Connection::sendTransitId() const {
  for (uint32_t id : {recordRouteTransit, remoteContactTransit, targetTransit})
    if (id != sip_no_transit) return id;
  sipLog(log_level_error, "No transit to send message");
  return sip_no_transit;
}

Transit* Connection::sendTransit() { return findTransit(sendTransitId()); }

// The same choice as sendTransitId with the proxy put first. With only proxyTransit and
// targetTransit set, this returns the proxy's id and sendTransitId the target's.
uint32_t Connection::outboundTransitId() const {
  for (uint32_t id : {proxyTransit, recordRouteTransit, remoteContactTransit, targetTransit})
    if (id != sip_no_transit) return id;
  sipLog(log_level_error, "No transit to send message");
  return sip_no_transit;
}

// Opening on demand, on the SIP main thread: the connect is bounded, so a far
// end that never answers the SYN costs the call at most five seconds.
bool Connection::openTransit(Transit* transit) {
  // A null transit counts as a failure, so the result of findTransit can be passed in unchecked.
  if (transit == nullptr || transit->route == nullptr) return false;
  Route* route = transit->route;
  // True means there is nothing to open here, not that a connection exists. UDP and tunnel routes
  // and those in any state but ROUTE_READY pass through, and the send that follows finds out
  // whether the route can carry the message.
  if (!route->transport.isTcp() || route->state != ROUTE_READY) return true;
  // ROUTE_READY alone does not prove an open TCP connection: a resolved host name also sets it,
  // with just an address. The receiver's socket has to be asked as well.
  if (route->tcpReceiver != nullptr &&
      stack->tcpSocketOf(sip_tcp_rx_handle(route->tcpReceiver)) != -1)
    return true;
  const char* name = transportName(route->transport, SipTextCase::upper);
  route->state = ROUTE_CONNECTING;
  if (route->tcpReceiver != nullptr) {
    // The old connection is gone: this call no longer counts on it.
    decTCPThreadUsage(sip_tcp_rx_handle(route->tcpReceiver));
    // The call may hold the same receiver as the route. Its pointer is cleared too, since the use
    // behind it has just been given up, and this must happen before the route's own pointer is
    // lost for the comparison.
    if (route->tcpReceiver == tcpReceiver) tcpReceiver = nullptr;
    route->tcpReceiver = nullptr;
  }
  if (adoptOpenConnection(stack, route)) {
    // The call's own connection is counted once, by the call.
    if (route->tcpReceiver == tcpReceiver) decTCPThreadUsage(sip_tcp_rx_handle(tcpReceiver));
    return true;
  }
  // There is no secure-socket layer: TLS falls back to plain TCP.
  platform_socket socket = network_tcp_connect_within(route->address,
                                                      static_cast<uint16_t>(route->port),
                                                      sip_tcp_connect_timeout_ms);
  if (socket == platform_socket_none) {
    sipLog(log_level_error, "Unable to send to %I:%u: unable to fully establish a %s connection",
           route->address, route->port, name);
    route->state = ROUTE_FAILED;
    return false;
  }
  // Two steps can fail here: starting the thread (handle 0) and acquiring its receiver. Both leave
  // a null receiver and share the failure path below.
  uint32_t rxHandle = startTcpRxThread(socket, route->transport.secure ? 1 : 0, stack);
  SipTcpReceiver* receiver = rxHandle != 0 ? sip_tcp_rx_acquire(rxHandle) : nullptr;
  if (receiver == nullptr) {
    sipLog(log_level_error, "Failed to create new TCP thread to %I:%u", route->address,
           route->port);
    // The socket still belongs to this method only if no thread started. With a nonzero handle the
    // receiving side has it, and closing it here would close it a second time.
    if (rxHandle == 0) (void)platform_socket_close(socket);
    route->state = ROUTE_FAILED;
    routeStateChanged(route, false);
    return false;
  }
  route->tcpReceiver = receiver;
  sipLog(log_level_trace, "%s connection open to %I%u", name, route->address, route->port);
  route->state = ROUTE_READY;
  return true;
}

// Handles the two answers of the worker: a socket opened for a route, or a host name resolved. The
// route is looked up again by its id because it may have gone in the meantime. The new state is
// stored before routeStateChanged is called, because the transactions are told whatever state the
// route then holds.
void Connection::handleWorkerResponse(SipQueueMessage& message) {
  if (message.code == MSG_OPEN_CONN_TCP_SOCKET_RESP) {
    auto* fields = std::get_if<SocketAnswerFields>(&message.fields);
    if (fields == nullptr) return;
    sipLog(log_level_debug, "Main thread got TCP/TLS connection open response");
    Route* route = findRoute(fields->routeValue);
    if (route == nullptr) {
      sipLog(log_level_error, "Opening TCP/TLS connection - transit %u not found",
             fields->routeValue);
      return;
    }
    const char* name = transportName(route->transport, SipTextCase::upper);
    // The route may have got a connection while the worker was still opening this one. The
    // existing receiver stays, as a route has room for one.
    if (route->tcpReceiver != nullptr) {
      sipLog(log_level_warning, "Unexpected new %s connection to address %I:%u", name,
             route->address, route->port);
      return;  // the record closes the socket
    }
    if (fields->socket.get() == -1) {
      sipLog(log_level_error, "Failed to open %s connection to address %I:%u", name,
             route->address, route->port);
      route->state = ROUTE_FAILED;
      routeStateChanged(route, false);
      close(14);
      return;
    }
    // The route was given up while the connect was under way. The socket is not taken out of the
    // message, and the release resets the transits and the route.
    if (route->state == ROUTE_CLOSING) {
      sipLog(log_level_trace, "Normal close of socket");
      routeStateChanged(route, true);
      return;
    }
    sipLog(log_level_trace, "Opened %s connection to %I:%u", name, route->address, route->port);
    // get() only borrows the socket. It stays with the message until a thread has started, so the
    // early return on a zero handle does not leak it; take() then ends the message's ownership, or
    // the running thread would lose its socket.
    int socket = fields->socket.get();
    uint32_t rxHandle = startTcpRxThread(socket, route->transport.secure ? 1 : 0, stack);
    if (rxHandle == 0) {
      sipLog(log_level_error, "Failed to create TCP thread");
      route->state = ROUTE_FAILED;
      routeStateChanged(route, false);
      return;
    }
    (void)fields->socket.take();
    route->tcpReceiver = sip_tcp_rx_acquire(rxHandle);
    sipLog(log_level_trace, "%s connection open", name);
    route->state = ROUTE_READY;
    routeStateChanged(route, false);
    return;
  }
  if (message.code == MSG_RESOLVE_CONN_HOSTNAME_RESP) {
    auto* fields = std::get_if<ResolveAnswerFields>(&message.fields);
    if (fields == nullptr) return;
    Route* route = findRoute(fields->value);
    // A record can be found by its id and still be unused, so the state is tested along with the
    // pointer.
    if (route == nullptr || route->state == ROUTE_FREE) {
      sipLog(log_level_error, "Resolving address - transit %u not found", fields->value);
      return;
    }
    // Address 0 means that the name could not be resolved. That is fatal only without a
    // connection: if the route already has a receiver, messages can travel on it and the route
    // becomes ready without an address.
    if (fields->address == 0) {
      if (route->tcpReceiver == nullptr) {
        sipLog(log_level_error, "Failed to resolve address %s", route->host);
        route->state = ROUTE_FAILED;
        // The call ends first: the transactions waiting on the route then
        // have nobody left to tell.
        close(14);
        if (isActive()) routeStateChanged(route, false);
      } else {
        sipLog(log_level_trace, "%s connection open but failed to resolve %s",
               transportName(route->transport, SipTextCase::upper), route->host);
        route->state = ROUTE_READY;
      }
      return;
    }
    if (route->state == ROUTE_CLOSING) {
      routeStateChanged(route, true);
      return;
    }
    sipLog(log_level_trace, "Resolved %s to %I", route->host, fields->address);
    route->address = fields->address;
    if (route->tcpReceiver == nullptr && route->transport.isTunnel()) {
      sipLog(log_level_warning, "Attempted to resolve address for tunneled connection");
      route->state = ROUTE_READY;
      return;
    }
    // With the address known the route counts as ready even for TCP, where no connection need
    // exist yet; openTransit makes one when it is asked to.
    route->state = ROUTE_READY;
    routeStateChanged(route, false);
    return;
  }
  sipLog(log_level_error, "Unrecognised Worker Resp message %x", message.code);
}

// Tells the transactions of each transit that uses this route about its state. With release set, a
// transit is reset before its transactions hear of it, and the route record is initialised last
// under the same id, once no transit needs it.
void Connection::routeStateChanged(Route* route, bool release) {
  const uint32_t routeId = route->routeId;
  for (Transit& transit : transits) {
    if (transit.route == nullptr || transit.route->routeId != routeId) continue;
    if (release) resetTransit(&transit);
    routeChanged(&transit);
    // Telling the transactions can end the call. The transits and the route must not be touched
    // after that, so the release of the route is skipped too.
    if (!isActive()) return;
  }
  if (release) initRoute(route, routeId);
}

void Connection::routeChanged(Transit* transit) {
  const uint32_t id = transit->transitId;
  // Read once, so that all transactions of this transit are told the same state even if handling
  // one of them changes the route.
  const uint32_t state = routeStateOf(*transit);
  // The handling may free transactions: work on copies of the lists.
  ServerTransaction* servers[4 * 8] = {};
  size_t serverCount = 0;
  for (ServerTransaction* t = serverTransactions.head; t != nullptr && serverCount < 32;
       t = t->nextInList())
    if (t->matchesTransit(id)) servers[serverCount++] = t;
  ClientTransaction* clients[4 * 8] = {};
  size_t clientCount = 0;
  for (ClientTransaction* t = clientTransactions.head; t != nullptr && clientCount < 32;
       t = t->nextInList())
    if (t->matchesTransit(id)) clients[clientCount++] = t;
  for (size_t i = 0; i < serverCount; ++i) {
    TransactionEvent outcome{};
    if (!servers[i]->routeChanged(state, &outcome)) {
      // FIXME: the incoming side decides what a lost route means for an answer.
      ServerTransaction* lost = servers[i];
      freeServerTransaction(&lost);
    }
  }
  // Handling one result can end the call, and the remaining copied pointers would then be stale;
  // hence the test of isActive() before each step.
  for (size_t i = 0; i < clientCount && isActive(); ++i) {
    ClientTransaction* transaction = clients[i];
    TransactionEvent outcome{};
    // A transaction that cannot go on with the new state is reported as both failed and finished.
    // Otherwise the outcome stays all zero, and it is still passed on. No response belongs to
    // either case, hence the null pointer.
    if (!transaction->routeChanged(state)) outcome.error = outcome.terminated = 1;
    handleTransactionResult(transaction, outcome, nullptr, false, 0);
  }
}

// --- Local addresses ---

int32_t Connection::transmissionInterface() {
  // A negative number means not chosen yet. The choice is made once and kept for the call,
  // including the fallback to 0, so an address resolved later does not move the call to another
  // interface.
  if (interfaceNumber >= 0) return interfaceNumber;
  const Transit* transit = findTransit(outboundTransitId());
  uint32_t address = transit != nullptr && transit->route != nullptr ? transit->route->address : 0;
  if (address == 0) {
    sipLog(log_level_warning, "Unable to determine transmission interface%s - assuming Port A",
           " due to lack of remote IP");
    interfaceNumber = 0;
    return 0;
  }
  interfaceNumber = static_cast<int32_t>(network_transmission_interface(address));
  return interfaceNumber;
}

// The address of the transmission interface comes first, then the general local address. A return
// of 0 means that the call has already been closed with reason 10, so callers must stop rather
// than go on with the message.
uint32_t Connection::localAddress() {
  uint32_t address = network_interface_address(static_cast<uint32_t>(transmissionInterface()));
  if (address == 0) address = network_local_address();
  if (address == 0) {
    sipLog(log_level_warning, "Cannot generate local IP address");
    close(10);
  }
  return address;
}

namespace {

// The local port of a stream socket, or 0.
uint32_t socketLocalPort(int socket) {
  uint32_t address = 0;
  uint16_t port = 0;
  // A zero return of network_get_sock_name is a failure; port is then not to be used.
  if (socket == -1 || network_get_sock_name(socket, &address, &port) == 0) return 0;
  return port;
}

}  // namespace

// Over TCP the listener's port wins even when a receiver is passed in: with a listener on 5060 and
// a socket bound to 49200, the result is 5060. With no listener the call goes to localPortOrClose,
// which closes it and returns 0.
uint32_t Connection::localPort(uint32_t remoteAddress, const SipTransport& routeTransport,
                               SipTcpReceiver* receiver) {
  if (routeTransport.isUdp() || !routeTransport.isTcp())
    return localPortOrClose(remoteAddress, routeTransport, receiver);
  // Without a TCP service manager the stack's own listener is the service.
  uint32_t port = stack->listeningTcpPort(routeTransport.secure);
  if (port != 0) return port;
  return localPortOrClose(remoteAddress, routeTransport, receiver);
}

uint32_t Connection::localPortOrClose(uint32_t, const SipTransport& routeTransport,
                                      SipTcpReceiver* receiver) {
  if (routeTransport.isUdp()) {
    uint32_t port = 0;
    // The port manager is asked first and the stack's own UDP port is the fallback. The manager's
    // port counts only if its call succeeds, so a failure leaves port at 0 and the fallback
    // applies.
    if (UdpPortManager* manager = stack->udpManager()) {
      uint32_t interface = 0;
      uint32_t address = 0;
      uint16_t managerPort = 0;
      if (udp_port_manager_get_port(manager, 0, 0, &interface, &address, &managerPort))
        port = managerPort;
    }
    if (port == 0) port = stack->sipUdpPort();
    if (port == 0) {
      sipLog(log_level_warning, "SIP UDP port disabled: not sending");
      close(10);
    }
    return port;
  }
  if (!routeTransport.isTcp()) return 80;  // tunnelled
  // The listener is required even if the route has an open socket whose port could be read, so
  // this test comes before the receiver is looked at.
  if (stack->listeningTcpPort(routeTransport.secure) == 0) {
    sipLog(log_level_warning, "Incoming SIP %s port disabled: not sending",
           routeTransport.secure ? "TLS" : "TCP");
    close(10);
    return 0;
  }
  if (receiver != nullptr) {
    uint32_t port = socketLocalPort(stack->tcpSocketOf(sip_tcp_rx_handle(receiver)));
    if (port != 0) return port;
  }
  return stack->listeningTcpPort(routeTransport.secure);
}

uint32_t Connection::localPortForTransit(uint32_t transitId) {
  const Transit* transit = findTransit(transitId);
  // This 0 only says that there is no such transit and leaves the call open, unlike a 0 from
  // localPort, which comes with a closed call.
  if (transit == nullptr || transit->route == nullptr) return 0;
  const Route& route = *transit->route;
  uint32_t address = route.address;
  if (address == 0 && !route.transport.isTunnel()) {
    const Transit* send = sendTransit();
    if (send != nullptr && send->route != nullptr) address = send->route->address;
  }
  // This port goes into our Via's sent-by, where a far end whose connection
  // to us has closed opens a new one for its answer (RFC 3261 18.1.1, 18.2.2):
  // over TCP the listener's port, never the ephemeral port of the socket the
  // request leaves on. Without a listener the rule of localPortOrClose holds.
  return localPort(address, route.transport, route.tcpReceiver);
}

// Built once per call; an incoming call has it from its first request.
bool Connection::localAddressRecord(uint32_t transitId) {
  if (localUriBuilt) return true;
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_error, "Unable to generate local address due to invalid transit");
    return false;
  }
  // Needed even when localHost is set and the address will not appear in the text: a call without
  // a local address fails here.
  uint32_t address = localAddress();
  if (address == 0) {
    sipLog(log_level_error, "Unable to generate local address data");
    return false;
  }
  char text[sip_uri_text_bytes];
  TextBuffer buffer = text_buffer_over(text);
  // User 200 and host pbx give 200@pbx. Without a user the part up to the @ is left out, and
  // without a host the numeric address takes its place.
  if (localUser[0] != '\0') text_buffer_printf(&buffer, "%s@", localUser);
  if (localHost[0] != '\0')
    text_buffer_printf(&buffer, "%s", localHost);
  else
    text_buffer_printf(&buffer, "%I", address);
  // The transport's default port is set before parsing, because the text names no port unless
  // localHost brings one.
  initSipUri(&localUri, defaultSipPort(transit->route->transport));
  if (!parseSipUri(text, &localUri, transit->route->transport, SipMaddr::ignore)) {
    sipLog(log_level_error, "Unable to generate local address data");
    return false;
  }
  // Set only after a successful parse, so a failed attempt is made again the next time the address
  // is needed.
  localUriBuilt = true;
  return true;
}

// Unlike the address of record, the Contact is built anew each time and uses the numeric address,
// never localHost. The caller's record is written only after all checks, so on false it is
// unchanged.
bool Connection::localContactRecord(uint32_t transitId, bool withTransport, SipUri* contact) {
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_error, "Unable to generate local contact address due to invalid transit");
    return false;
  }
  const Route& route = *transit->route;
  uint32_t address = localAddress();
  // The port is not asked for when there is no address: localAddress has then closed the call, and
  // localPort could log and close once more.
  uint32_t port = address != 0 ? localPort(route.address, route.transport, route.tcpReceiver) : 0;
  if (address == 0 || port == 0) {
    sipLog(log_level_error, "Unable to generate local contact address data");
    return false;
  }
  char text[sip_uri_text_bytes];
  TextBuffer buffer = text_buffer_over(text);
  if (localUser[0] != '\0') text_buffer_printf(&buffer, "%s@", localUser);
  text_buffer_printf(&buffer, "%I", address);
  // portInContact governs only the text; the record itself is given the port in either case.
  if (portInContact) text_buffer_printf(&buffer, ":%u", port);
  if (withTransport)
    text_buffer_printf(&buffer, ";transport=%s", transportName(transport, SipTextCase::lower));
  // Initialising comes first, since the text, address and transport set below must not be
  // overwritten by it. The text is copied, not parsed, so the numeric fields are filled in by
  // hand.
  initSipUri(contact, port);
  copy_string_bounded(contact->text, sizeof contact->text, text);
  contact->address = address;
  contact->transport = transport;
  return true;
}

// --- Transmission ---

void Connection::localEndsOf(void* owner, const Route& route, SipSentEnds* ends) {
  // The owner is the connection that transmit passes as its last argument. Both lookups can close
  // the call if no address or port is found, so a send may end the call from inside this callback.
  auto* connection = static_cast<Connection*>(owner);
  ends->localAddress = connection->localAddress();
  ends->localPort = connection->localPort(route.address, route.transport, route.tcpReceiver);
  if (route.transport.isTunnel()) ends->remoteAddress = connection->farEndViaAddress;
}

bool Connection::transmit(const char* bytes, uint32_t length, const char* name,
                          uint32_t transitId) {
  // A route that is not ready returns false but leaves the call open, while a lost connection or a
  // failed send closes it with reason 14. A caller that sees false must therefore check whether
  // the call still exists.
  switch (transmitOnTransit(stack, handle(), findTransit(transitId), bytes, length, name,
                            &Connection::localEndsOf, this)) {
    case RouteSendResult::sent:
      return true;
    case RouteSendResult::not_ready:
      return false;
    case RouteSendResult::connection_lost:
      close(14);
      return false;
    case RouteSendResult::not_sent:
      break;
  }
  sipLog(log_level_error, "Failed to send SIP message: %s", name);
  close(14);
  return false;
}

bool Connection::transmitResponse(const char* bytes, uint32_t length, const char* name,
                                  uint32_t transitId, uint32_t arrivalConnection) {
  // Taken before anything is sent, because sending or opening may end the call, and stillCurrent
  // needs the earlier handle to notice that.
  const ConnectionHandle self = handle();
  if (sendOnArrivalConnection(stack, self, arrivalConnection, bytes, length, name) ==
      RouteSendResult::sent)
    return true;
  // The request's connection is gone (or there was none): the Via's transit,
  // connected now when it has no open connection, as for a request.
  if (!openTransit(findTransit(transitId))) {
    sipLog(log_level_error, "Unable to send %s: no connection to the request's Via", name);
    // openTransit tells waiting transactions when it cannot start a receiver, which may already
    // have ended the call; only a call that is still current is closed here.
    if (stillCurrent(self)) close(14);
    return false;
  }
  return transmit(bytes, length, name, transitId);
}
