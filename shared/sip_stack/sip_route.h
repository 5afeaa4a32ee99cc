// shared/sip_stack/sip_route.h: transits and routes, and the choice of both for
// a destination URI. A Transit is a destination as the dialog addresses it (a
// URI, possibly with a user); a Route is the network path that carries it
// (host, address, port, transport, TCP receiver). Several transits may share
// one route. Each dialog and each registration owns its own arrays of both;
// this module chooses and binds, and gives both owners the one way to bind a
// URI on their tables (asking the resolver) and to send on a ready route;
// what a failure means is the owners' work.
// Threads: the owner's (the SIP main thread); nothing is locked here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/sip_stack/sip_transport.h"
#include "shared/sip_stack/sip_utils.h"

struct SipTcpReceiver;  // a TCP receive connection of the stack; owned elsewhere

// A route is in use in states 1 to 5 and 8. Selection sets 1, 3 and 5; the
// owners set the others.
enum RouteState : uint32_t {
  ROUTE_FREE = 0,
  ROUTE_NEEDS_RESOLVING = 1,
  ROUTE_RESOLVING = 2,
  ROUTE_NEEDS_CONNECTION = 3,
  ROUTE_CONNECTING = 4,
  ROUTE_READY = 5,
  ROUTE_CLOSING = 6,
  ROUTE_FAILED = 7,
  ROUTE_RESOLUTION_DEFERRED = 8,
};

// The route host holds 256 characters; the record keeps 260 bytes for it.
constexpr size_t route_host_bytes = 260;
// A released transit takes its id plus this, so an id held elsewhere never
// names the slot's next use.
constexpr uint32_t transit_id_step = 16;

struct Route {
  char host[route_host_bytes] = {};
  uint32_t address = 0;  // IPv4, 0 until resolved
  uint32_t port = 0;
  SipTransport transport;
  SipTcpReceiver* tcpReceiver = nullptr;
  uint8_t routeFlag = 0;  // a caller's tag that takes part in matching; non-zero also ignores ports
  RouteState state = ROUTE_FREE;
  uint32_t routeId = 0;  // set by the owner
};

struct Transit {
  Route* route = nullptr;
  char uriText[sip_uri_text_bytes] = {};  // the URI without scheme; empty while free
  char user[sip_uri_text_bytes] = {};
  uint32_t transitId = 0;
};

// No route, empty texts, the given id.
void initTransit(Transit* transit, uint32_t transitId);
// Frees the transit for reuse: no route, empty texts, id + 16.
void resetTransit(Transit* transit);
// Clears host, address, port, state, receiver and flag and resets the
// transport; the route id is kept, or set by the second form.
void initRoute(Route* route);
void initRoute(Route* route, uint32_t routeId);

// Copies the URI text and the user of `uri`, each only when not empty.
void setTransitUri(Transit* transit, const SipUri& uri);
// Copies host (when not empty), address, port and transport of `uri`.
void setRouteAddress(Route* route, const SipUri& uri);
// For a transit with a route: its URI text and user, the route's host (when
// not empty), address, port and transport. Nothing without a route.
void uriFromTransit(SipUri* uri, const Transit& transit);

// The transit for `uri`: the one already bound to it, or a free one bound to a
// route that already reaches the same place, or to a free route in the state
// its transport needs (a tunnelled route is ready at once). Null, with the
// error logged, when no transit or no route is free, and for a URI without
// host, address and text.
Transit* selectTransit(Transit* transits, size_t transitCount, Route* routes, size_t routeCount,
                       const SipUri& uri, uint8_t routeFlag);

// The state of the transit's route; ROUTE_FREE without a route.
RouteState routeStateOf(const Transit& transit);
bool routeStateInUse(uint32_t state);
bool transitHasRoute(const Transit& transit);

// --- What dialogs and registrations share on their own tables ---
// Both own arrays of transits and routes and act on them alike; these run on
// the owner's thread with the owner's tables.

class SipStack;

struct SipRouteTables {
  Transit* transits;
  size_t transitCount;
  Route* routes;
  size_t routeCount;
};

// The transit of `uri` on the owner's tables (sip_no_transit-like 999999 when
// the URI names nothing or no transit/route is free: "Unable to establish
// route for %s"). A route that needs resolving asks the stack's resolver now
// (answer to `ownerHandle` with the route id), unless `resolveNow` is false,
// which defers it; one that needs a connection is marked ready, the
// connection being opened when the first message goes.
uint32_t establishOwnerTransit(SipStack* stack, uint32_t ownerHandle, const SipRouteTables& tables,
                               const SipUri& uri, bool resolveNow, bool withReceiver,
                               SipTcpReceiver* receiver);
// A TCP or TLS route without a live connection takes the stack's open
// connection to its far end (address, port and transport), whichever side
// opened it, counted as used by the route's owner; the route is then ready.
// A far end that opened a connection to us may name that connection's port
// in its Contact: nothing listens there, only the connection reaches it
// (RFC 3261 18.1.1 has a client take responses on such a connection). False
// when there is none (the owner connects as before).
bool adoptOpenConnection(SipStack* stack, Route* route);
Transit* findOwnerTransit(const SipRouteTables& tables, uint32_t transitId);
Route* findOwnerRoute(const SipRouteTables& tables, uint32_t routeId);

// Both ends of a message as sent: for a stream, the socket's own ends.
struct SipSentEnds {
  uint32_t localAddress = 0;
  uint32_t localPort = 0;
  uint32_t remoteAddress = 0;
  uint32_t remotePort = 0;
};

enum class RouteSendResult {
  sent,
  not_sent,         // nothing went out (no UDP service, no TCP socket)
  connection_lost,  // the stream connection refused the message
  not_ready,        // no route, or a route not open: nothing went out, and it is no failure
};

// Sends a finished message on a ready route: UDP through the UDP port
// manager's service 0, TCP through the route's receive connection, the tunnel
// through the owner's transmitThroughTunnel call-up. `ends` comes in with the
// owner's local address and port and the route's far end, and leaves with the
// stream socket's ends.
RouteSendResult sendOnRoute(SipStack* stack, uint32_t ownerHandle, const Route& route,
                            const char* bytes, uint32_t length, const char* name,
                            SipSentEnds* ends);

// The owner's local ends of a message on `route`, asked for only once the
// route is open; `ends` comes in with the route's far end, which the owner may
// replace (a tunnelled call names the far end's Via address).
using SipLocalEnds = void (*)(void* owner, const Route& route, SipSentEnds* ends);

// What dialogs and registrations do to send a finished message on one of
// their transits: nothing without a route ("Unable to send %s: no transit
// route") or on a route not open ("Unable to send %s: transit not open (%u)"),
// both not_ready; else sendOnRoute, and a message that went out is logged
// ("Sent %s to %I:%u") and handed to the stack's message logger. What a
// failure means is the owner's to say.
RouteSendResult transmitOnTransit(SipStack* stack, uint32_t ownerHandle, const Transit* transit,
                                  const char* bytes, uint32_t length, const char* name,
                                  SipLocalEnds localEnds, void* owner);

// A response goes back on the stream connection its request came on while
// that connection is open (RFC 3261 18.2.2), whichever route the request's
// Via names: a far end may send a request on a new connection (RFC 5923 makes
// reuse optional) and read its answer there only. `connection` is the TCP
// receive connection's handle (0: the request came another way). not_ready
// when there is no such connection or it has closed, also when only the far
// end has closed its side (it reads no more there): the owner then sends on
// the Via's transit, opening a connection to the received address and the
// sent-by port as it does for its requests. A message that went out is
// logged and handed to the stack's message logger; connection_lost when the
// connection refused it (it is shut down then).
RouteSendResult sendOnArrivalConnection(SipStack* stack, uint32_t ownerHandle, uint32_t connection,
                                        const char* bytes, uint32_t length, const char* name);
