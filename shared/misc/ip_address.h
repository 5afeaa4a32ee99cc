// shared/misc/ip_address.h: the one address record of the signalling side.
// 16 bytes in network (IPv6) byte order; an IPv4 address a.b.c.d sits in bytes
// 12 to 15 (a first) with bytes 0 to 11 zero. All zero means "no address".
// Passed by value. Conversions to and from socket addresses are in sockaddr.h.
// Threads: any thread; the functions keep no state.
#pragma once
#include <cstdint>

struct IpAddress {
  uint8_t bytes[16];
};
static_assert(sizeof(IpAddress) == 16);

// The family selector of network calls.
enum class ip_address_family : int { ipv4 = 0, ipv6 = 1 };

void ip_address_clear(IpAddress* address);
// ::1, or 127.0.0.1 for ip_address_family::ipv4.
void ip_address_set_loopback(IpAddress* address, ip_address_family family);
// The 16 bytes from four words as they lie in memory.
void ip_address_set_words(IpAddress* address, uint32_t word0, uint32_t word1, uint32_t word2,
                          uint32_t word3);
// `ipv4` in host order; bytes 12 to 15 get it most significant byte first.
void ip_address_from_ipv4(IpAddress* address, uint32_t ipv4);

bool ip_address_is_zero(IpAddress address);
// Exactly ::1 or 127.0.0.1.
bool ip_address_is_loopback(IpAddress address);
// A non-zero byte among the first 12, or ::1. The zero address is not IPv6.
bool ip_address_is_ipv6(IpAddress address);
// IPv6 beginning FE 80, or IPv4 169.254.x.x.
bool ip_address_is_link_local(IpAddress address);
bool ip_address_equal(IpAddress first, IpAddress second);
// -1, 0 or 1 by the first differing byte, compared unsigned.
int ip_address_compare(IpAddress first, IpAddress second);
// Bytes 12 to 15 in host order; 0 for an IPv6 address.
uint32_t ip_address_to_ipv4(IpAddress address);
