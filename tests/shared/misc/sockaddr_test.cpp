/*
 * Converts addresses to socket addresses and back, and compares both directions with what the C
 * library makes of the same bytes. Expected values come from inet_pton and inet_ntop, so a mistake
 * shared by the two conversions would still show. Outputs are filled with wrong values before a
 * call, which tells a written result from a leftover one. The last tests fix what a refused call
 * does to its outputs.
 */
#include "shared/misc/sockaddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// An IPv4 address occupies bytes 12 to 15 of the 16-byte array. The value-initialised bytes before
// it stay zero, which the comparison after the round trip relies on.
IpAddress parse(const char* text, ip_address_family family) {
  IpAddress address{};
  if (family == ip_address_family::ipv6)
    EXPECT_EQ(inet_pton(AF_INET6, text, address.bytes), 1) << text;
  else
    EXPECT_EQ(inet_pton(AF_INET, text, address.bytes + 12), 1) << text;
  return address;
}

// The socket address as glibc reads it: "text port".
std::string describe(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(ipv4.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "] " + std::to_string(ntohs(ipv6.sin6_port));
  }
  return "family " + std::to_string(storage.ss_family);
}

struct RoundTripCase {
  const char* text;
  uint16_t port;
  ip_address_family family;
  const char* described;
};
constexpr RoundTripCase kRoundTripCases[] = {
    {"192.0.2.7", 5060, ip_address_family::ipv4, "192.0.2.7 5060"},
    {"255.255.255.255", 65535, ip_address_family::ipv4, "255.255.255.255 65535"},
    {"2001:db8::17", 443, ip_address_family::ipv6, "[2001:db8::17] 443"},
    {"fe80::1:2:3:4", 1, ip_address_family::ipv6, "[fe80::1:2:3:4] 1"},
};

TEST(Sockaddr, round_trips_ipv4_and_ipv6) {
  for (const RoundTripCase& test : kRoundTripCases) {
    IpAddress address = parse(test.text, test.family);
    sockaddr_storage storage;
    // With this fill, a byte the conversion fails to clear shows up as 0xCD in the loop over the
    // tail.
    std::memset(&storage, 0xCD, sizeof storage);
    ASSERT_TRUE(sockaddr_from_ip_address(&storage, address, test.port, test.family));
    EXPECT_EQ(describe(storage), test.described);
    size_t used = test.family == ip_address_family::ipv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    for (size_t i = used; i < sizeof storage; ++i)
      ASSERT_EQ(reinterpret_cast<const uint8_t*>(&storage)[i], 0) << "byte " << i << " not cleared";

    IpAddress back;
    uint16_t port = 0;
    // Starts as the opposite family, so the check below passes only if the call stores the right
    // one.
    ip_address_family family = test.family == ip_address_family::ipv4 ? ip_address_family::ipv6
                                                                      : ip_address_family::ipv4;
    ASSERT_TRUE(ip_address_from_sockaddr(&back, &port, &family, storage));
    EXPECT_TRUE(ip_address_equal(back, address)) << test.text;
    EXPECT_EQ(port, test.port);
    EXPECT_EQ(family, test.family);
  }
}

TEST(Sockaddr, any_address_of_each_family) {
  sockaddr_storage storage;
  ASSERT_TRUE(sockaddr_any(&storage, 8080, ip_address_family::ipv4));
  EXPECT_EQ(describe(storage), "0.0.0.0 8080");
  ASSERT_TRUE(sockaddr_any(&storage, 8081, ip_address_family::ipv6));
  EXPECT_EQ(describe(storage), "[::] 8081");
}

TEST(Sockaddr, unknown_family_selector_leaves_storage_alone) {
  sockaddr_storage storage;
  std::memset(&storage, 0xCD, sizeof storage);
  // A selector that is neither ipv4 nor ipv6, cast in to reach the refusal path of both functions.
  const auto bad = static_cast<ip_address_family>(2);
  EXPECT_FALSE(sockaddr_from_ip_address(&storage, IpAddress{}, 1, bad));
  EXPECT_FALSE(sockaddr_any(&storage, 1, bad));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&storage)[0], 0xCD);
}

TEST(Sockaddr, other_socket_family_is_refused) {
  sockaddr_storage storage{};
  storage.ss_family = AF_UNIX;
  // Starts non-zero on purpose: a refused conversion clears the address but leaves port and family
  // as they were, and the three checks below tell these apart.
  IpAddress address = parse("10.1.2.3", ip_address_family::ipv4);
  uint16_t port = 77;
  ip_address_family family = ip_address_family::ipv6;
  EXPECT_FALSE(ip_address_from_sockaddr(&address, &port, &family, storage));
  EXPECT_TRUE(ip_address_is_zero(address));
  EXPECT_EQ(port, 77);
  EXPECT_EQ(family, ip_address_family::ipv6);
}

}  // namespace
