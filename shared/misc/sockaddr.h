// shared/misc/sockaddr.h: IpAddress records to and from the platform's socket
// addresses (sockaddr_storage holding sockaddr_in or sockaddr_in6, the port in
// network byte order). Ports here are in host order.
// Threads: any thread; the functions keep no state.
#pragma once
#include <cstdint>

#include "shared/misc/ip_address.h"

struct sockaddr_storage;

// Clears the storage and writes an IPv4 socket address from bytes 12 to 15 of
// `address`, or an IPv6 one from all 16. False, storage untouched, for a family
// other than ipv4 or ipv6.
[[nodiscard]] bool sockaddr_from_ip_address(sockaddr_storage* storage, IpAddress address,
                                            uint16_t port, ip_address_family family);
// The any-address of the family with the port; false as above.
[[nodiscard]] bool sockaddr_any(sockaddr_storage* storage, uint16_t port,
                                ip_address_family family);
// Reads an IPv4 or IPv6 socket address. For another family: false, `address`
// cleared, `port` and `family` untouched.
[[nodiscard]] bool ip_address_from_sockaddr(IpAddress* address, uint16_t* port,
                                            ip_address_family* family,
                                            const sockaddr_storage& storage);
