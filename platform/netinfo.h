// platform/netinfo.h: what the system knows of its network adapters, their gateways and its
// ARP table, in the shape an adapter table gives it: addresses as dotted texts.
// Linux: the adapters are the interfaces with an IPv4 address (platform/socket.h), each
// adapter's gateway the gateway of its default route in <root>/proc/net/route, and the ARP
// entries the lines of <root>/proc/net/arp. The root folder is a parameter so that tests read
// copies of the files ("" or null for the real ones).
// Results are 0 or an errno value. Threads: any thread; nothing is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

constexpr size_t platform_netinfo_text_bytes = 16;     // "255.255.255.255" and its NUL
constexpr size_t platform_netinfo_hardware_bytes = 32;  // the longest hardware address kept

struct platform_netinfo_adapter {
  uint32_t index;
  char name[platform_socket_interface_name_bytes];
  char address[platform_netinfo_text_bytes];  // the first IPv4 address
  char gateway[platform_netinfo_text_bytes];  // "0.0.0.0" without a default route
};

// An ARP entry's flags: 0 marks an incomplete entry (ATF_COM 0x2 a complete one).
struct platform_netinfo_arp_entry {
  char address[platform_netinfo_text_bytes];
  char device[platform_socket_interface_name_bytes];
  uint32_t index;  // the device's interface index (0 when no listed interface has the name)
  uint32_t flags;
  uint8_t hardware[platform_netinfo_hardware_bytes];
  uint32_t hardware_length;  // bytes in the address as written (may exceed the bytes kept)
};

// The adapters among `interfaces` (those with an IPv4 address), each with its default
// route's gateway from <root>/proc/net/route (a missing or unreadable route file gives
// none). At most `capacity` are written; `*count` says how many there are in all.
void platform_netinfo_adapters_of(const platform_socket_interface* interfaces, size_t count,
                                  const char* root, platform_netinfo_adapter* list,
                                  size_t capacity, size_t* total);
// The same over the system's interfaces: 0, or the errno of the interface listing.
[[nodiscard]] int platform_netinfo_adapters(const char* root, platform_netinfo_adapter* list,
                                            size_t capacity, size_t* total);
// The ARP entries of <root>/proc/net/arp, devices matched to `interfaces` for their index:
// 0, or the errno of the file (EINVAL for a file without its heading line). Lines that do
// not parse are skipped.
[[nodiscard]] int platform_netinfo_arp_table(const char* root,
                                             const platform_socket_interface* interfaces,
                                             size_t interface_count,
                                             platform_netinfo_arp_entry* list, size_t capacity,
                                             size_t* total);
