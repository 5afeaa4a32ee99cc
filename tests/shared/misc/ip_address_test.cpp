/*
 * Checks the address helpers against records built from text by the system's own parser. IPv4 and
 * IPv6 share one 16-byte record: an IPv4 address sits in the last four bytes, in network order,
 * with the first twelve zero. The family is therefore read from the bytes themselves, which is why
 * some short IPv6 texts count as IPv4. The tests cover classification, setters, conversion to and
 * from a 32-bit value, and ordering.
 */
#include "shared/misc/ip_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string_view>

namespace {

// glibc's parser builds the records the predicates are checked on.
IpAddress parse(const char* text) {
  // Zeroing matters for IPv4, where only the last four bytes are filled in below.
  IpAddress address{};
  in6_addr ipv6;
  in_addr ipv4;
  // IPv6 is tried first; a dotted IPv4 text is not valid there and falls to the other branch.
  if (inet_pton(AF_INET6, text, &ipv6) == 1) {
    std::memcpy(address.bytes, &ipv6, 16);
  } else {
    EXPECT_EQ(inet_pton(AF_INET, text, &ipv4), 1) << text;
    std::memcpy(address.bytes + 12, &ipv4, 4);
  }
  return address;
}

struct PredicateCase {
  const char* text;
  bool zero, loopback, ipv6, link_local;
};
constexpr PredicateCase kPredicateCases[] = {
    {"0.0.0.0", true, false, false, false},
    {"127.0.0.1", false, true, false, false},
    {"127.0.0.2", false, false, false, false},
    {"::1", false, true, true, false},
    {"192.168.1.1", false, false, false, false},
    {"169.254.10.20", false, false, false, true},
    {"169.253.10.20", false, false, false, false},
    {"fe80::1", false, false, true, true},
    {"fe81::1", false, false, true, false},
    {"2001:db8::1", false, false, true, false},
    {"::ffff:127.0.0.1", false, false, true, false},
    {"::2", false, false, false, false},  // reads as the IPv4 address 0.0.0.2
};

TEST(IpAddress, predicates) {
  for (const PredicateCase& test : kPredicateCases) {
    IpAddress address = parse(test.text);
    EXPECT_EQ(ip_address_is_zero(address), test.zero) << test.text;
    EXPECT_EQ(ip_address_is_loopback(address), test.loopback) << test.text;
    EXPECT_EQ(ip_address_is_ipv6(address), test.ipv6) << test.text;
    EXPECT_EQ(ip_address_is_link_local(address), test.link_local) << test.text;
  }
}

TEST(IpAddress, clear_and_loopback) {
  IpAddress address = parse("2001:db8::7");
  ip_address_clear(&address);
  EXPECT_TRUE(ip_address_equal(address, parse("::")));
  ip_address_set_loopback(&address, ip_address_family::ipv6);
  EXPECT_TRUE(ip_address_equal(address, parse("::1")));
  ip_address_set_loopback(&address, ip_address_family::ipv4);
  EXPECT_TRUE(ip_address_equal(address, parse("127.0.0.1")));
}

TEST(IpAddress, ipv4_round_trip) {
  constexpr uint32_t values[] = {0x7F000001, 0xC0A80101, 0xFFFFFFFF, 0x01020304};
  for (uint32_t value : values) {
    IpAddress address;
    // Filled with junk so that the comparison below fails unless the conversion also zeroes the
    // first twelve bytes.
    std::memset(&address, 0xAB, sizeof address);
    ip_address_from_ipv4(&address, value);
    in_addr expected{htonl(value)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &expected, text, sizeof text);
    EXPECT_TRUE(ip_address_equal(address, parse(text))) << text;
    EXPECT_EQ(ip_address_to_ipv4(address), value) << text;
  }
  // An IPv6 address gives 0, not its last four bytes, which here would read as 192.168.1.1.
  EXPECT_EQ(ip_address_to_ipv4(parse("2001:db8::c0a8:101")), 0u);
  EXPECT_EQ(ip_address_to_ipv4(parse("::1")), 0u);
}

TEST(IpAddress, set_words_keeps_memory_order) {
  IpAddress expected = parse("fe80::1234:5678");
  uint32_t words[4];
  std::memcpy(words, expected.bytes, sizeof words);
  IpAddress address;
  // The words are raw copies of the bytes, so a byte swap in the setter would break the match on a
  // little-endian machine.
  ip_address_set_words(&address, words[0], words[1], words[2], words[3]);
  EXPECT_TRUE(ip_address_equal(address, expected));
}

TEST(IpAddress, compare_is_unsigned_bytewise) {
  struct Case {
    const char* first;
    const char* second;
    int result;
  };
  constexpr Case cases[] = {
      {"10.0.0.1", "10.0.0.1", 0},
      {"10.0.0.1", "10.0.0.2", -1},
      {"10.0.0.128", "10.0.0.127", 1},  // 0x80 sorts above 0x7F
      {"255.0.0.0", "1.255.255.255", 1},
      {"::1", "1.0.0.0", -1},
      {"fe80::", "10.0.0.1", 1},  // an IPv6 prefix byte decides first
  };
  for (const Case& test : cases) {
    EXPECT_EQ(ip_address_compare(parse(test.first), parse(test.second)), test.result)
        << test.first << " vs " << test.second;
    EXPECT_EQ(ip_address_equal(parse(test.first), parse(test.second)), test.result == 0);
  }
}

}  // namespace
