/*
 * Builds, classifies, compares and converts 16-byte address records. No field names the family: it
 * is derived from the first twelve bytes, with ::1 as an exception, and both the link-local test
 * and the conversion to IPv4 branch on that answer. The zero and loopback tests are comparisons of
 * the whole record with a constant.
 */
#include "shared/misc/ip_address.h"

#include <cstring>

namespace {

constexpr IpAddress ipv6_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr IpAddress ipv4_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}};

bool has_ipv6_prefix(const IpAddress& address) {
  for (int i = 0; i < 12; ++i)
    if (address.bytes[i] != 0) return true;
  return false;
}

}  // namespace

void ip_address_clear(IpAddress* address) { *address = IpAddress{}; }

void ip_address_set_loopback(IpAddress* address, ip_address_family family) {
  *address = family == ip_address_family::ipv6 ? ipv6_loopback : ipv4_loopback;
}

void ip_address_set_words(IpAddress* address, uint32_t word0, uint32_t word1, uint32_t word2,
                          uint32_t word3) {
  const uint32_t words[4] = {word0, word1, word2, word3};
  // No byte swapping takes place, so the words must already hold their bytes in network order.
  std::memcpy(address->bytes, words, sizeof words);
}

void ip_address_from_ipv4(IpAddress* address, uint32_t ipv4) {
  *address = IpAddress{};
  // The shifts are 24, 16, 8 and 0: 0xC0A80001 is stored as 192, 168, 0, 1.
  for (int i = 0; i < 4; ++i) address->bytes[12 + i] = static_cast<uint8_t>(ipv4 >> (24 - 8 * i));
}

bool ip_address_is_zero(IpAddress address) { return ip_address_equal(address, IpAddress{}); }

bool ip_address_is_loopback(IpAddress address) {
  return ip_address_equal(address, ipv6_loopback) || ip_address_equal(address, ipv4_loopback);
}

bool ip_address_is_ipv6(IpAddress address) {
  // The first twelve bytes of ::1 are zero, so without the second test it would pass for IPv4
  // 0.0.0.1.
  return has_ipv6_prefix(address) || ip_address_equal(address, ipv6_loopback);
}

bool ip_address_is_link_local(IpAddress address) {
  if (ip_address_is_ipv6(address)) return address.bytes[0] == 0xFE && address.bytes[1] == 0x80;
  return address.bytes[12] == 169 && address.bytes[13] == 254;
}

bool ip_address_equal(IpAddress first, IpAddress second) {
  return std::memcmp(first.bytes, second.bytes, sizeof first.bytes) == 0;
}

int ip_address_compare(IpAddress first, IpAddress second) {
  int difference = std::memcmp(first.bytes, second.bytes, sizeof first.bytes);  // unsigned bytes
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return (difference > 0) - (difference < 0);
}

uint32_t ip_address_to_ipv4(IpAddress address) {
  if (ip_address_is_ipv6(address)) return 0;
  uint32_t ipv4 = 0;
  for (int i = 0; i < 4; ++i) ipv4 = ipv4 << 8 | address.bytes[12 + i];
  return ipv4;
}
