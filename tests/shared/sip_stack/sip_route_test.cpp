/*
 * Checks how a SIP URI is bound to a transit, one slot per distinct URI, and how each transit
 * points to a route, one slot per distinct place to send to. selectTransit first looks for a
 * transit already bound to the URI, then takes a free one and gives it a known or new route. Both
 * pools are fixed arrays owned by the caller and can run out independently. A slot counts as free
 * or taken by its contents: the URI text for a transit, the state for a route. The tests therefore
 * change route states directly to play the part of the connection's owner.
 */
#include "shared/sip_stack/sip_route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// A dialog's share: 16 transits and 8 routes.
class SipRoute : public ::testing::Test {
 protected:
  // Every slot must be initialised before the first select, since its contents decide whether it
  // is free. Route ids start at 100, apart from the transit ids 0 to 15.
  void SetUp() override {
    for (uint32_t i = 0; i < 16; ++i) initTransit(&transits[i], i);
    for (uint32_t i = 0; i < 8; ++i) initRoute(&routes[i], 100 + i);
  }
  Transit* select(const SipUri& uri, uint8_t flag = 0) {
    return selectTransit(transits, 16, routes, 8, uri, flag);
  }
  // Address 0 means the host is not resolved yet. The text becomes "user@host", or just the host
  // when the user is empty.
  static SipUri uri(const char* host, const char* user = "", uint32_t address = 0,
                    uint32_t port = 5060, uint32_t type = TRANSPORT_UDP) {
    SipUri result;
    initSipUri(&result, port);
    std::snprintf(result.host, sizeof result.host, "%s", host);
    std::snprintf(result.user, sizeof result.user, "%s", user);
    std::snprintf(result.text, sizeof result.text, "%s%s%s", user, user[0] ? "@" : "", host);
    result.address = address;
    result.transport.type = type;
    return result;
  }
  size_t routes_in_use() const {
    size_t count = 0;
    for (const Route& route : routes) count += routeStateInUse(route.state);
    return count;
  }
  SipLogCapture log;
  Transit transits[16];
  Route routes[8];
};

TEST_F(SipRoute, the_same_uri_selects_the_same_transit) {
  Transit* first = select(uri("example.com", "alice"));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->uriText, "alice@example.com");
  EXPECT_STREQ(first->user, "alice");
  EXPECT_EQ(select(uri("EXAMPLE.com", "Alice")), first);  // compared ignoring case
  EXPECT_EQ(routes_in_use(), 1u);
}

TEST_F(SipRoute, uris_that_differ_only_in_user_share_one_route) {
  Transit* alice = select(uri("example.com", "alice"));
  Transit* bob = select(uri("example.com", "bob"));
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_NE(alice, bob);
  EXPECT_EQ(alice->route, bob->route);
  EXPECT_EQ(routes_in_use(), 1u);
}

// Sixteen users at one host fill all transits but share one route, so the refusal comes from the
// transit pool while 7 routes are free.
TEST_F(SipRoute, sixteen_transits_in_use_refuse_the_next_uri_even_with_free_routes) {
  for (int i = 0; i < 16; ++i)
    ASSERT_NE(select(uri("example.com", ("user" + std::to_string(i)).c_str())), nullptr) << i;
  EXPECT_EQ(routes_in_use(), 1u);
  log.clear();
  EXPECT_EQ(select(uri("other.example.com")), nullptr);
  EXPECT_TRUE(log.contains(log_level_error, "No new transit available"));
  // A URI already bound is still found.
  EXPECT_NE(select(uri("example.com", "user3")), nullptr);
}

TEST_F(SipRoute, eight_routes_in_use_refuse_a_ninth_place) {
  for (int i = 0; i < 8; ++i)
    ASSERT_NE(select(uri(("host" + std::to_string(i)).c_str())), nullptr) << i;
  log.clear();
  EXPECT_EQ(select(uri("host8")), nullptr);
  EXPECT_TRUE(log.contains(log_level_error, "No new route available"));
  // The transit it would have taken is still free.
  size_t free_transits = 0;
  // An empty uriText marks a free transit. Eight of 16 are bound, and the failed ninth select must
  // not leave its transit marked as taken.
  for (const Transit& transit : transits) free_transits += transit.uriText[0] == '\0';
  EXPECT_EQ(free_transits, 8u);
}

// The address is 0, yet the route is ready: a tunnel needs neither resolving nor a connection of
// its own.
TEST_F(SipRoute, a_tunnelled_uri_gets_a_ready_route_at_once) {
  Transit* transit = select(uri("mcu.example.com", "conf", 0, 5060, TRANSPORT_TUNNEL));
  ASSERT_NE(transit, nullptr);
  EXPECT_EQ(routeStateOf(*transit), ROUTE_READY);
  EXPECT_TRUE(transit->route->transport.isTunnel());
  EXPECT_STREQ(transit->route->host, "mcu.example.com");
}

TEST_F(SipRoute, a_new_route_starts_in_the_state_its_address_and_transport_need) {
  struct StateCase {
    const char* host;
    uint32_t address;
    uint32_t type;
    RouteState state;
  };
  // A missing address comes first: without one even UDP and TCP alike must resolve. With an
  // address, TCP still has to connect, while UDP and SCTP can send at once.
  constexpr StateCase kCases[] = {
      {"a", 0x0A000001, TRANSPORT_UDP, ROUTE_READY},
      {"b", 0x0A000002, TRANSPORT_SCTP, ROUTE_READY},
      {"c", 0x0A000003, TRANSPORT_TCP, ROUTE_NEEDS_CONNECTION},
      {"d", 0, TRANSPORT_UDP, ROUTE_NEEDS_RESOLVING},
      {"e", 0, TRANSPORT_TCP, ROUTE_NEEDS_RESOLVING},
  };
  for (const StateCase& c : kCases) {
    Transit* transit = select(uri(c.host, "", c.address, 5060, c.type));
    ASSERT_NE(transit, nullptr) << c.host;
    EXPECT_EQ(routeStateOf(*transit), c.state) << c.host;
    EXPECT_EQ(transit->route->address, c.address) << c.host;
  }
}

TEST_F(SipRoute, a_second_route_to_a_known_host_inherits_its_address_and_state) {
  Transit* udp = select(uri("example.com", "", 0x0A000001));
  ASSERT_NE(udp, nullptr);
  // A new UDP route would not start as connecting by itself, so finding this state on the second
  // route proves that it was inherited.
  udp->route->state = ROUTE_CONNECTING;  // whatever the owner made of it

  // Another port: a route of its own, same address, the known route's state.
  Transit* other_port = select(uri("example.com", "", 0, 5070));
  ASSERT_NE(other_port, nullptr);
  EXPECT_NE(other_port->route, udp->route);
  EXPECT_EQ(other_port->route->address, 0x0A000001u);
  EXPECT_EQ(other_port->route->port, 5070u);
  EXPECT_EQ(routeStateOf(*other_port), ROUTE_CONNECTING);

  // TCP needs its own connection.
  Transit* tcp = select(uri("example.com", "", 0, 5060, TRANSPORT_TCP));
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(routeStateOf(*tcp), ROUTE_NEEDS_CONNECTION);
  EXPECT_EQ(tcp->route->address, 0x0A000001u);

  // While the known route is resolving, the new one must resolve too.
  udp->route->state = ROUTE_RESOLVING;
  Transit* resolving = select(uri("example.com", "", 0, 5080));
  ASSERT_NE(resolving, nullptr);
  EXPECT_EQ(routeStateOf(*resolving), ROUTE_NEEDS_RESOLVING);

  // A different address is a different place.
  Transit* elsewhere = select(uri("example.com", "", 0x0A000009, 5090));
  // The URI brings its own address, which differs from the known one, so nothing is inherited. UDP
  // with an address is ready at once, although the known route is still resolving.
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(routeStateOf(*elsewhere), ROUTE_READY);
  EXPECT_EQ(elsewhere->route->address, 0x0A000009u);
}

// With flag 1 the ports 5060 and 5999 lead to the same route, whereas without the flag another
// port gets a route of its own.
TEST_F(SipRoute, the_route_flag_separates_routes_and_ignores_ports) {
  Transit* plain = select(uri("example.com", "a"));
  Transit* flagged = select(uri("example.com", "b"), 1);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(flagged, nullptr);
  EXPECT_NE(plain->route, flagged->route);
  EXPECT_EQ(flagged->route->routeFlag, 1);
  Transit* other_port = select(uri("example.com", "c", 0, 5999), 1);
  ASSERT_NE(other_port, nullptr);
  EXPECT_EQ(other_port->route, flagged->route);
}

// The old transit still holds the same URI text, but its failed route rules it out. The URI gets a
// fresh transit and route instead of being stuck on the failed one.
TEST_F(SipRoute, routes_not_in_use_are_not_matched) {
  Transit* first = select(uri("example.com", "a"));
  ASSERT_NE(first, nullptr);
  Route* old_route = first->route;
  old_route->state = ROUTE_FAILED;
  Transit* again = select(uri("example.com", "a"));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);
  EXPECT_NE(again->route, old_route);
}

TEST_F(SipRoute, a_uri_without_host_address_or_text_selects_nothing) {
  SipUri empty;
  initSipUri(&empty, 5060);
  EXPECT_EQ(select(empty), nullptr);
  EXPECT_EQ(routes_in_use(), 0u);
}

// A URI may carry only a host (or only an address): its transit must still
// read as taken, or the next URI would be given the same slot.
TEST_F(SipRoute, a_uri_without_text_still_takes_its_transit) {
  SipUri bare = uri("example.com");
  bare.text[0] = '\0';
  Transit* first = select(bare);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->uriText, "example.com");
  EXPECT_EQ(select(bare), first);
  Transit* other = select(uri("other.example.com"));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);

  SipUri address_only;
  initSipUri(&address_only, 5060);
  address_only.address = 0xC0000201;
  Transit* by_address = select(address_only);
  ASSERT_NE(by_address, nullptr);
  EXPECT_STREQ(by_address->uriText, "192.0.2.1");
  EXPECT_EQ(routeStateOf(*by_address), ROUTE_READY);
}

// Adding 16, the number of slots, keeps ids distinct across the pool: slot 3 goes from 3 to 19,
// which no other slot reaches, and the id modulo 16 still gives the slot. An id kept from before
// the reset no longer matches.
TEST_F(SipRoute, a_reset_transit_is_free_with_its_id_sixteen_more) {
  Transit* transit = select(uri("example.com", "a"));
  ASSERT_NE(transit, nullptr);
  const uint32_t id = transit->transitId;
  resetTransit(transit);
  EXPECT_EQ(transit->transitId, id + 16);
  EXPECT_FALSE(transitHasRoute(*transit));
  EXPECT_EQ(routeStateOf(*transit), ROUTE_FREE);
  EXPECT_STREQ(transit->uriText, "");
  EXPECT_STREQ(transit->user, "");
}

// Of the values 0 to 11, only 1 to 5 and 8 count as in use. Adding or renumbering a state changes
// which routes can be matched or reused.
TEST_F(SipRoute, route_states_in_use) {
  for (uint32_t state = 0; state < 12; ++state)
    EXPECT_EQ(routeStateInUse(state), (state >= 1 && state <= 5) || state == 8) << state;
}

TEST_F(SipRoute, a_transit_gives_back_its_uri) {
  SipUri target = uri("example.com", "alice", 0x0A000001, 5070, TRANSPORT_TCP);
  target.transport.secure = true;
  Transit* transit = select(target);
  ASSERT_NE(transit, nullptr);
  SipUri back;
  // The port starts as 1, so the 5070 read below must have come from the transit's route.
  initSipUri(&back, 1);
  uriFromTransit(&back, *transit);
  EXPECT_STREQ(back.text, "alice@example.com");
  EXPECT_STREQ(back.user, "alice");
  EXPECT_STREQ(back.host, "example.com");
  EXPECT_EQ(back.address, 0x0A000001u);
  EXPECT_EQ(back.port, 5070u);
  EXPECT_TRUE(sameTransport(back.transport, target.transport));

  // A transit without a route has nothing to give back, so the target must keep its port 1.
  Transit unbound;
  initTransit(&unbound, 3);
  SipUri untouched;
  initSipUri(&untouched, 1);
  uriFromTransit(&untouched, unbound);
  EXPECT_EQ(untouched.port, 1u);
}

// Called without an id, initRoute clears everything but the routeId. The first call on a new Route
// must therefore pass one, as there is nothing valid to keep.
TEST_F(SipRoute, init_route_keeps_or_sets_the_route_id) {
  Route route;
  initRoute(&route, 42);
  route.state = ROUTE_READY;
  route.address = 7;
  std::strcpy(route.host, "x");
  initRoute(&route);
  EXPECT_EQ(route.routeId, 42u);
  EXPECT_EQ(route.state, ROUTE_FREE);
  EXPECT_EQ(route.address, 0u);
  EXPECT_STREQ(route.host, "");
}

}  // namespace
