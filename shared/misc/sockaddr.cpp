/*
 * Converts between 16-byte address records and the platform's socket addresses. Each direction
 * goes through a local struct of the right family and memcpy, so the storage is not accessed
 * through a pointer to another type. Address bytes are copied in the order they stand, while ports
 * are converted between host and network order.
 */
#include "shared/misc/sockaddr.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

bool sockaddr_from_ip_address(sockaddr_storage* storage, IpAddress address, uint16_t port,
                              ip_address_family family) {
  switch (family) {
    case ip_address_family::ipv4: {
      sockaddr_in ipv4{};
      ipv4.sin_family = AF_INET;
      ipv4.sin_port = htons(port);
      std::memcpy(&ipv4.sin_addr, address.bytes + 12, 4);
      *storage = sockaddr_storage{};
      // The struct is shorter than the storage, so the clearing just before leaves zeros after it.
      std::memcpy(storage, &ipv4, sizeof ipv4);
      return true;
    }
    case ip_address_family::ipv6: {
      sockaddr_in6 ipv6{};
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_port = htons(port);
      std::memcpy(&ipv6.sin6_addr, address.bytes, 16);
      *storage = sockaddr_storage{};
      std::memcpy(storage, &ipv6, sizeof ipv6);
      return true;
    }
  }
  // Reached only with a value that is neither enumerator handled above.
  return false;
}

bool sockaddr_any(sockaddr_storage* storage, uint16_t port, ip_address_family family) {
  // The all-zero record is both families' any-address.
  return sockaddr_from_ip_address(storage, IpAddress{}, port, family);
}

bool ip_address_from_sockaddr(IpAddress* address, uint16_t* port, ip_address_family* family,
                              const sockaddr_storage& storage) {
  *address = IpAddress{};
  switch (storage.ss_family) {
    case AF_INET: {
      sockaddr_in ipv4;
      std::memcpy(&ipv4, &storage, sizeof ipv4);
      // Bytes 0 to 11 stay zero from the clearing above.
      std::memcpy(address->bytes + 12, &ipv4.sin_addr, 4);
      *port = ntohs(ipv4.sin_port);
      *family = ip_address_family::ipv4;
      return true;
    }
    case AF_INET6: {
      sockaddr_in6 ipv6;
      std::memcpy(&ipv6, &storage, sizeof ipv6);
      std::memcpy(address->bytes, &ipv6.sin6_addr, 16);
      *port = ntohs(ipv6.sin6_port);
      *family = ip_address_family::ipv6;
      return true;
    }
    default:
      return false;
  }
}
