/*
 * Picks a transit and a route for a destination URI out of arrays the caller owns. selectTransit
 * first looks for a transit already bound to the URI, then for a route in use that a free transit
 * can share, and last takes a free transit and a free route, deriving the route's starting state
 * from its transport and from what is known about the host. A transit counts as free while its
 * uriText is empty, a route while its state is ROUTE_FREE. Selection writes both marks itself, so
 * a slot is taken as soon as it returns.
 */
#include "shared/sip_stack/sip_route.h"

#include <strings.h>

#include "shared/misc/log_output.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_log.h"

namespace {

bool same_text(const char* first, const char* second) { return strcasecmp(first, second) == 0; }

// Also the null guard for the matchers below, which dereference the route unchecked. A transit
// whose route is closing or has failed is passed over, so the same URI gets a fresh transit.
bool route_in_use(const Transit& transit) {
  return transit.route != nullptr && routeStateInUse(transit.route->state);
}

// Port and transport are left out because this match only borrows what is known about the host. A
// URI without an address matches on the name alone.
bool matches_by_host(const Transit& transit, const SipUri& uri) {
  const Route& route = *transit.route;
  return same_text(route.host, uri.host) && (uri.address == 0 || uri.address == route.address);
}

// With routeFlag 1, a URI for port 5080 matches a route on port 5060; with 0 the ports must be
// equal. Routes with different flags are not shared.
bool matches_by_route(const Transit& transit, const SipUri& uri, uint8_t routeFlag) {
  const Route& route = *transit.route;
  return same_text(route.host, uri.host) && (route.port == uri.port || routeFlag != 0) &&
         sameTransport(route.transport, uri.transport) && route.routeFlag == routeFlag;
}

// The text that marks a transit as taken: the URI text, or for a URI that has
// none its host or dotted address. Without it a bound transit would read as
// free and be handed out again.
void transit_key(const SipUri& uri, char (&key)[sip_uri_text_bytes]) {
  if (uri.text[0] != '\0')
    copy_string_bounded(key, sizeof key, uri.text);
  else if (uri.host[0] != '\0')
    copy_string_bounded(key, sizeof key, uri.host);
  else
    print_typed_to_buffer(key, "%I", uri.address);
}

// Compares with the key rather than uri.text, since a transit bound from a bare host or address
// holds that key as its text.
bool matches_exactly(const Transit& transit, const SipUri& uri, const char* key, uint8_t routeFlag) {
  return matches_by_route(transit, uri, routeFlag) && same_text(transit.uriText, key) &&
         same_text(transit.user, uri.user);
}

// The first transit whose route is in use and that satisfies `match`.
template <typename Match>
Transit* find_transit(Transit* transits, size_t count, Match match) {
  for (size_t i = 0; i < count; ++i)
    if (route_in_use(transits[i]) && match(transits[i])) return &transits[i];
  return nullptr;
}

// The key goes in after setTransitUri, which writes no text for a URI that has none and would
// leave the slot looking free.
void bind(Transit* transit, Route* route, const SipUri& uri, const char* key) {
  setTransitUri(transit, uri);
  copy_string_bounded(transit->uriText, sizeof transit->uriText, key);
  transit->route = route;
}

}  // namespace

void initTransit(Transit* transit, uint32_t transitId) {
  *transit = Transit{};
  transit->transitId = transitId;
}

// The new id is computed before the record is wiped: slot 3 becomes 19, then 35. Slots first
// numbered 0 to 15 keep distinct ids this way.
void resetTransit(Transit* transit) { initTransit(transit, transit->transitId + transit_id_step); }

void initRoute(Route* route) { initRoute(route, route->routeId); }

void initRoute(Route* route, uint32_t routeId) {
  *route = Route{};
  route->routeId = routeId;
}

void setTransitUri(Transit* transit, const SipUri& uri) {
  if (uri.text[0] != '\0') copy_string_bounded(transit->uriText, sizeof transit->uriText, uri.text);
  if (uri.user[0] != '\0') copy_string_bounded(transit->user, sizeof transit->user, uri.user);
}

void setRouteAddress(Route* route, const SipUri& uri) {
  // An empty host keeps the old one, but address, port and transport are overwritten even when
  // zero.
  if (uri.host[0] != '\0') copy_string_bounded(route->host, sizeof route->host, uri.host);
  route->address = uri.address;
  route->port = uri.port;
  route->transport = uri.transport;
}

void uriFromTransit(SipUri* uri, const Transit& transit) {
  if (transit.route == nullptr) return;
  const Route& route = *transit.route;
  copy_string_bounded(uri->text, sizeof uri->text, transit.uriText);
  copy_string_bounded(uri->user, sizeof uri->user, transit.user);
  if (route.host[0] != '\0') copy_string_bounded(uri->host, sizeof uri->host, route.host);
  uri->address = route.address;
  uri->port = route.port;
  uri->transport = route.transport;
}

Transit* selectTransit(Transit* transits, size_t transitCount, Route* routes, size_t routeCount,
                       const SipUri& uri, uint8_t routeFlag) {
  // Such a URI would get a key made from address zero, and unrelated empty URIs would then match
  // each other.
  if (uri.host[0] == '\0' && uri.address == 0 && uri.text[0] == '\0') return nullptr;
  char key[sip_uri_text_bytes];
  transit_key(uri, key);
  if (Transit* same = find_transit(transits, transitCount, [&](const Transit& transit) {
        return matches_exactly(transit, uri, key, routeFlag);
      }))
    return same;

  Transit* transit = nullptr;
  // A free transit is needed whether the route is shared or new, so it is found before either is
  // tried.
  for (size_t i = 0; i < transitCount && transit == nullptr; ++i)
    if (transits[i].uriText[0] == '\0') transit = &transits[i];
  if (transit == nullptr) {
    log_output_print_typed(sip_log_category(), log_level_error, "No new transit available");
    return nullptr;
  }
  if (const Transit* sharing = find_transit(transits, transitCount, [&](const Transit& other) {
        return matches_by_route(other, uri, routeFlag);
      })) {
    // The shared route keeps its current state, which may still be resolving or connecting; the
    // caller has to check it before sending.
    bind(transit, sharing->route, uri, key);
    return transit;
  }

  Route* route = nullptr;
  for (size_t i = 0; i < routeCount && route == nullptr; ++i)
    if (routes[i].state == ROUTE_FREE) route = &routes[i];
  if (route == nullptr) {
    log_output_print_typed(sip_log_category(), log_level_error, "No new route available");
    return nullptr;
  }
  initRoute(route);
  route->routeFlag = routeFlag;
  setRouteAddress(route, uri);
  bind(transit, route, uri, key);

  if (uri.transport.isTunnel()) {
    // The tunnel carries the message: nothing to resolve or connect.
    route->state = ROUTE_READY;
  } else if (const Transit* same_host = find_transit(transits, transitCount,
                                                     [&](const Transit& other) {
                                                       // Leaves out the transit just bound, which names the
                                                       // same host and would otherwise be a candidate for
                                                       // its own lookup.
                                                       return &other != transit &&
                                                              matches_by_host(other, uri);
                                                     })) {
    const Route& known = *same_host->route;
    if (uri.address == 0) route->address = known.address;
    // While the other route is resolving, its address is not usable yet, so this one must ask for
    // itself. A TCP route needs its own connection even when the host is known; otherwise the
    // known state is taken over, for example ROUTE_READY.
    if (known.state == ROUTE_RESOLVING)
      route->state = ROUTE_NEEDS_RESOLVING;
    else if (route->transport.isTcp())
      route->state = ROUTE_NEEDS_CONNECTION;
    else
      route->state = known.state;
  } else if (uri.address != 0) {
    route->state = route->transport.isTcp() ? ROUTE_NEEDS_CONNECTION : ROUTE_READY;
  } else {
    route->state = ROUTE_NEEDS_RESOLVING;
  }
  return transit;
}

RouteState routeStateOf(const Transit& transit) {
  return transit.route != nullptr ? transit.route->state : ROUTE_FREE;
}

bool routeStateInUse(uint32_t state) {
  // The range relies on the numeric order of the enum: a state inserted between 1 and 5 would
  // count as in use.
  return (state >= ROUTE_NEEDS_RESOLVING && state <= ROUTE_READY) ||
         state == ROUTE_RESOLUTION_DEFERRED;
}

bool transitHasRoute(const Transit& transit) { return transit.route != nullptr; }
