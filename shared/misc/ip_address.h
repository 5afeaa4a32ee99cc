// shared/misc/ip_address.h: the one address record of the signalling side.
// 16 bytes in network (IPv6) byte order; an IPv4 address a.b.c.d sits in bytes
// 12 to 15 (a first) with bytes 0 to 11 zero. All zero means "no address".
// Passed by value. The operations on it live beside it in ip_address.cpp.
#pragma once
#include <cstdint>

struct IpAddress {
  uint8_t bytes[16];
};
static_assert(sizeof(IpAddress) == 16);
