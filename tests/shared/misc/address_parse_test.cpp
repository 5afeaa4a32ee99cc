#include "shared/misc/address_parse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/shared/misc/text_oracle.h"

namespace {

constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

IpAddress ipv4_record(uint32_t value) {
  IpAddress address{};
  for (int i = 0; i < 4; ++i) address.bytes[12 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return address;
}

std::vector<uint8_t> bytes_of(const IpAddress& address) {
  return std::vector<uint8_t>(address.bytes, address.bytes + 16);
}

TEST(ParseIpv4Address, parts_blanks_and_empty_parts) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  constexpr Case kCases[] = {
      {" 10.0.0.1\t", true, ipv4(10, 0, 0, 1)},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"001.002.003.004", true, ipv4(1, 2, 3, 4)},
      {"1..2.3", true, ipv4(1, 0, 2, 3)},
      {".1.2.3", true, ipv4(0, 1, 2, 3)},
      {"1.2.3. ", true, ipv4(1, 2, 3, 0)},
      {"256.1.1.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.", false, 0},
      {"1.2.3.4x", false, 0},
      {"1 .2.3.4", false, 0},
      {"-1.2.3.4", false, 0},
      {"1.2.3./", false, 0},
      {"99999999999.1.1.1", false, 0},
      {"", false, 0},
  };
  for (const Case& c : kCases) {
    uint32_t value = 99;
    EXPECT_EQ(parse_ipv4_address(&value, c.text), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 99u) << c.text;
    EXPECT_EQ(parse_ipv4_address(nullptr, c.text), c.ok) << c.text;
  }
}

TEST(ParseIpv6Address, edge_cases) {
  IpAddress address;
  ASSERT_TRUE(parse_ipv6_address(&address, "fe80::1"));
  const std::vector<uint8_t> fe80 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(bytes_of(address), fe80);
  EXPECT_FALSE(parse_ipv6_address(&address, "1::2::3"));
  ASSERT_TRUE(parse_ipv6_address(&address, "10.1.2.3"));
  EXPECT_EQ(bytes_of(address), bytes_of(ipv4_record(ipv4(10, 1, 2, 3))));
  EXPECT_TRUE(parse_ipv6_address(nullptr, "::"));
  EXPECT_FALSE(parse_ipv6_address(nullptr, "fe80::1 "));
}

// Where the parser deliberately differs from inet_pton.
TEST(ParseIpv6Address, differences_from_inet_pton) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {"::ffff:1.2.3.4", false, {}},  // no dotted-quad tail
      {"::1.2.3.4", false, {}},
      {"12345::", true, {0x23, 0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // low 16 bits
      {"1:2:3:4:5:6:7:8::", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4::5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"::1:2:3:4:5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {" 1.2.3.4\t", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},  // IPv4 leniencies
      {"1..2.3", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 3}},
  };
  for (const Case& c : kCases) {
    IpAddress address{};
    ASSERT_EQ(parse_ipv6_address(&address, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes_of(address), c.bytes) << c.text;
    }
  }
}

TEST(ParseIpv6Address, malformed) {
  for (const char* text :
       {"", ":", ":::", "1:", ":1", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8:9",
        "1:::2", "g::", "1:2:3:4:5:6:7:8:", "[::1]", "::1%eth0", "1::2 ", "1.2.3.4:80"}) {
    EXPECT_FALSE(parse_ipv6_address(nullptr, text)) << text;
  }
}

std::string random_group(std::mt19937& rng) {
  static constexpr char kHex[] = "0123456789abcdefABCDEF";
  std::string group;
  const int digits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < digits; ++i) group += kHex[rng() % 22];
  return group;
}

std::string join_groups(std::mt19937& rng, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? ":" : "") + random_group(rng);
  return text;
}

// Well-formed hex-group addresses: 8 groups, or at most 7 around one "::".
std::string random_address(std::mt19937& rng) {
  if (rng() % 4 == 0) return join_groups(rng, 8);
  const int total = static_cast<int>(rng() % 8);
  const int front = static_cast<int>(rng() % (total + 1));
  return join_groups(rng, front) + "::" + join_groups(rng, total - front);
}

// Breaks a well-formed address in one of the ways both parsers must refuse.
std::string break_address(std::mt19937& rng, std::string text) {
  switch (rng() % 6) {
    case 0:
      return text + ":";
    case 1:
      return ":" + text;
    case 2:
      return text.find("::") == std::string::npos ? text + "::1::2" : text + "::3";
    case 3:
      text.insert(rng() % (text.size() + 1), 1, "gxz -%/"[rng() % 7]);
      return text;
    case 4:
      return join_groups(rng, 9);
    default:
      return join_groups(rng, 1 + static_cast<int>(rng() % 7));  // too few, no "::"
  }
}

void expect_agreement_with_inet_pton(const std::string& text) {
  uint8_t expected[16];
  const bool expected_ok = inet_pton(AF_INET6, text.c_str(), expected) == 1;
  IpAddress address{};
  ASSERT_EQ(parse_ipv6_address(&address, text.c_str()), expected_ok) << text;
  if (expected_ok) {
    EXPECT_EQ(std::memcmp(address.bytes, expected, 16), 0) << text;
  }
}

TEST(ParseIpv6Address, agrees_with_inet_pton_on_generated_addresses) {
  std::mt19937 rng(random_test_seed(20240601));
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_address(rng);
    ASSERT_NO_FATAL_FAILURE(expect_agreement_with_inet_pton(text));
    const std::string broken = break_address(rng, text);
    ASSERT_NO_FATAL_FAILURE(expect_agreement_with_inet_pton(broken));
  }
}

TEST(SplitHostPort, trailing_colon_and_digits) {
  struct Case {
    const char* text;
    size_t size;
    bool ok;
    const char* host;
    uint16_t port;
  };
  constexpr Case kCases[] = {
      {"example.com:5060", 64, true, "example.com", 5060},
      {"[::1]:80", 64, true, "[::1]", 80},
      {":0", 64, true, "", 0},
      {"host:65535", 64, true, "host", 65535},
      {"host:65536", 64, false, "", 0},  // past a port's range
      {"host:99999999999", 64, false, "", 0},
      {"host:", 64, false, "", 0},
      {"host", 64, false, "", 0},
      {"1234", 64, false, "", 0},
      {"host:80x", 64, false, "", 0},
      {"host:80", 5, true, "host", 80},  // 4 characters fit in 5 with the NUL
      {"hosts:80", 5, false, "", 0},
  };
  for (const Case& c : kCases) {
    char host[64] = "untouched";
    uint16_t port = 7;
    EXPECT_EQ(split_host_port(host, c.size, &port, c.text), c.ok) << c.text;
    EXPECT_STREQ(host, c.ok ? c.host : "untouched") << c.text;
    EXPECT_EQ(port, c.ok ? c.port : 7) << c.text;
  }
}

}  // namespace
