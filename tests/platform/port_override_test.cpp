/*
 * Checks the map that turns the ports a product asks for into the ports a test uses. The first
 * tests fill it from text, single entries or the environment and look ports up directly. The later
 * ones go through the socket calls, where outgoing and bound ports are mapped and reported
 * addresses are mapped back. The map is shared by the whole process, so each test holds a MapScope
 * that clears it, and a mapping must be added before the socket call that relies on it.
 */
#include "platform/port_override.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/socket.h"
#include "tests/support/child_process.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Clears in the destructor, so the map is emptied even when a failed ASSERT leaves the test early.
struct MapScope {
  ~MapScope() { platform_port_override_clear(); }
};

struct MapTextCase {
  const char* text;
  bool ok;
  uint16_t product_port;  // checked when ok
  uint16_t test_port;
};
// Spaces around numbers and signs are accepted, and a blank text is a valid empty map, so 80 then
// maps to itself. Refused are a missing side, port 0, a number above 65535 such as 70000, a
// product port named twice, a wrong separator, a trailing comma and a sign.
constexpr MapTextCase kMapTexts[] = {
    {"80=18080", true, 80, 18080},
    {" 80 = 18080 , 5060=15060", true, 5060, 15060},
    {"5060=15060,80=18080", true, 80, 18080},
    {"", true, 80, 80},
    {"   ", true, 80, 80},
    {"80", false, 0, 0},
    {"80=", false, 0, 0},
    {"=80", false, 0, 0},
    {"0=1", false, 0, 0},
    {"80=0", false, 0, 0},
    {"70000=1", false, 0, 0},
    {"80=1,80=2", false, 0, 0},
    {"80=1;5060=2", false, 0, 0},
    {"80=1,", false, 0, 0},
    {"a=b", false, 0, 0},
    {"-80=1", false, 0, 0},
};

TEST(PortOverride, map_texts_are_parsed_or_refused_whole) {
  MapScope scope;
  for (const auto& c : kMapTexts) {
    // Plants a known entry before each text. An accepted text replaces the whole map, so 99 maps
    // to itself again; a refused one must leave 99 at 9999, even if its first pair was good, as in
    // "80=1,80=2".
    ASSERT_TRUE(platform_port_override_set("99=9999"));
    EXPECT_EQ(platform_port_override_set(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(platform_port_override_map(c.product_port), c.test_port) << c.text;
      EXPECT_EQ(platform_port_override_map(99), 99) << c.text;
    } else {
      EXPECT_EQ(platform_port_override_map(99), 9999) << "a refused text changed the map: " << c.text;
    }
  }
}

TEST(PortOverride, maps_both_ways_and_leaves_other_ports) {
  MapScope scope;
  ASSERT_TRUE(platform_port_override_set("80=18080,5060=15060"));
  EXPECT_EQ(platform_port_override_map(80), 18080);
  // The reverse lookup, from test port to product port.
  EXPECT_EQ(platform_port_override_unmap(18080), 80);
  EXPECT_EQ(platform_port_override_map(5060), 15060);
  EXPECT_EQ(platform_port_override_map(443), 443);
  EXPECT_EQ(platform_port_override_unmap(443), 443);
  EXPECT_EQ(platform_port_override_map(0), 0);
  // Adding a port that is already mapped replaces its entry, whereas a text that names a port
  // twice is refused.
  ASSERT_TRUE(platform_port_override_add(80, 28080));
  EXPECT_EQ(platform_port_override_map(80), 28080);
  EXPECT_FALSE(platform_port_override_add(0, 1));
}

TEST(PortOverride, capacity_is_enforced) {
  MapScope scope;
  // Fills each slot with a different product port: 1 to 1001, 2 to 1002 and so on.
  for (unsigned i = 1; i <= platform_port_override_capacity; ++i)
    ASSERT_TRUE(platform_port_override_add(static_cast<uint16_t>(i), static_cast<uint16_t>(1000 + i)));
  // Port 999 has to be a new entry for this to test the limit, so the capacity must stay below
  // 999; otherwise the call would replace an entry.
  EXPECT_FALSE(platform_port_override_add(999, 1999));
  std::string text;
  // Builds one pair more than fits, "1=2001,2=2002" and onwards, each valid by itself, so the
  // number of pairs is the reason for refusal.
  for (unsigned i = 1; i <= platform_port_override_capacity + 1; ++i)
    text += (i > 1 ? "," : "") + std::to_string(i) + "=" + std::to_string(2000 + i);
  EXPECT_FALSE(platform_port_override_set(text.c_str()));
}

TEST(PortOverride, environment_variable_sets_the_map) {
  MapScope scope;
  ASSERT_EQ(setenv(platform_port_override_environment_variable, "80=18080,5060=15060", 1), 0);
  EXPECT_TRUE(platform_port_override_load_environment());
  EXPECT_EQ(platform_port_override_map(80), 18080);
  EXPECT_EQ(platform_port_override_map(5060), 15060);
  // A colon in place of the equals sign makes the text invalid. Unlike a refused set, a failed
  // load does not keep the old entries: 80 maps to itself afterwards.
  ASSERT_EQ(setenv(platform_port_override_environment_variable, "80:18080", 1), 0);
  EXPECT_FALSE(platform_port_override_load_environment());
  EXPECT_EQ(platform_port_override_map(80), 80);
  ASSERT_EQ(unsetenv(platform_port_override_environment_variable), 0);
  // An unset variable is no error; it loads as an empty map.
  EXPECT_TRUE(platform_port_override_load_environment());
  EXPECT_EQ(platform_port_override_map(5060), 5060);
}

// A free port: bound once by the system and released.
uint16_t free_udp_port() {
  platform_socket probe = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  // Port 0 lets the system choose, and the local address then tells which port it chose.
  EXPECT_TRUE(platform_socket_bind(probe, platform_socket_address_v4(kLoopback, 0)));
  sockaddr_storage address{};
  EXPECT_TRUE(platform_socket_local_address(probe, &address));
  (void)platform_socket_close(probe);
  return platform_socket_address_port(address);
}

TEST(PortOverride, datagrams_to_a_product_port_reach_the_test_peer_and_come_back_from_it) {
  MapScope scope;
  ChildProcess peer({"python3", test_peer_script("socket_peer.py"), "udp-echo", "1"});
  // The peer prints its port as its first line, and the mapping can't be added until that is
  // known.
  uint16_t peer_port = static_cast<uint16_t>(std::stoi(peer.read_line()));
  ASSERT_TRUE(platform_port_override_add(5060, peer_port));
  platform_socket socket = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  ASSERT_EQ(platform_socket_send_to(socket, "sip", 3, platform_socket_address_v4(kLoopback, 5060)), 3);
  char buffer[32];
  sockaddr_storage source{};
  // The reply is "echo:" and the three bytes sent, 5 + 3 = 8.
  ASSERT_EQ(platform_socket_recv_from(socket, buffer, sizeof buffer, &source), 8);
  EXPECT_EQ(std::string(buffer, 8), "echo:sip");
  EXPECT_EQ(platform_socket_address_port(source), 5060);  // the product sees the port it asked for
  (void)platform_socket_close(socket);
  EXPECT_EQ(peer.wait(), 0);
}

TEST(PortOverride, bind_to_a_product_port_lands_on_its_test_port) {
  MapScope scope;
  uint16_t test_port = free_udp_port();
  ASSERT_TRUE(platform_port_override_add(5060, test_port));
  platform_socket socket = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  ASSERT_TRUE(platform_socket_bind(socket, platform_socket_address_any(platform_socket_family::ipv4, 5060)));
  sockaddr_storage local{};
  ASSERT_TRUE(platform_socket_local_address(socket, &local));
  // The socket is really bound to test_port, but its local address is mapped back to the port that
  // was asked for.
  EXPECT_EQ(platform_socket_address_port(local), 5060);
  // A real peer that knows only the test port reaches the socket.
  ChildProcess peer({"python3", test_peer_script("socket_peer.py"), "udp-send", std::to_string(test_port), "hi"});
  uint16_t peer_port = static_cast<uint16_t>(std::stoi(peer.read_line()));
  char buffer[8];
  sockaddr_storage source{};
  ASSERT_EQ(platform_socket_recv_from(socket, buffer, sizeof buffer, &source), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  // The sender's own port is not in the map, so it is reported unchanged.
  EXPECT_EQ(platform_socket_address_port(source), peer_port);
  (void)platform_socket_close(socket);
  EXPECT_EQ(peer.wait(), 0);
}

TEST(PortOverride, connect_to_a_product_port_reaches_the_test_listener) {
  MapScope scope;
  platform_socket listener = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  // Bound to port 0 before any mapping exists, so the listener gets a real port that can then
  // serve as the test port for 80.
  ASSERT_TRUE(platform_socket_bind(listener, platform_socket_address_v4(kLoopback, 0)));
  ASSERT_TRUE(platform_socket_listen(listener, 1));
  sockaddr_storage address{};
  ASSERT_TRUE(platform_socket_local_address(listener, &address));
  uint16_t test_port = platform_socket_address_port(address);
  ASSERT_TRUE(platform_port_override_add(80, test_port));
  // The listener was not bound through the map: it still reads its own port.
  ASSERT_TRUE(platform_socket_local_address(listener, &address));
  EXPECT_EQ(platform_socket_address_port(address), test_port);

  platform_socket client = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  // The connection completes in the listener's backlog before it is accepted, so one thread can
  // play both sides.
  ASSERT_TRUE(platform_socket_connect(client, platform_socket_address_v4(kLoopback, 80)));
  ASSERT_TRUE(platform_socket_peer_address(client, &address));
  // The client is connected to test_port but reads back the 80 it asked for.
  EXPECT_EQ(platform_socket_address_port(address), 80);
  platform_socket accepted = platform_socket_accept(listener, nullptr);
  EXPECT_NE(accepted, platform_socket_none);
  for (platform_socket socket : {accepted, client, listener}) (void)platform_socket_close(socket);
}

}  // namespace
