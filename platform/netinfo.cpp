// The adapter, gateway and ARP tables from the interface list and the /proc/net files.
#include "platform/netinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kRouteUp = 0x1, kRouteGateway = 0x2;  // RTF_UP, RTF_GATEWAY
constexpr size_t kMaxInterfaces = 256;
constexpr size_t kMaxLines = 65536;  // a table larger than this is read no further

std::string path_of(const char* root, const char* file) {
  return std::string(root ? root : "") + file;
}

// Text longer than size - 1 bytes is cut; the NUL is written either way.
void copy_text(char* out, size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

// A dotted text of a network-order address.
std::string dotted(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{network_order};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Eight hex digits fill the 32 bits the callers keep, so longer words are refused. strtoul stops
// at the first character it cannot use, and *end is the NUL only when the whole word was consumed.
bool parse_hex(const std::string& word, unsigned long* value) {
  if (word.empty() || word.size() > 8) return false;
  char* end = nullptr;
  *value = std::strtoul(word.c_str(), &end, 16);
  return *end == 0;
}

// The gateway (network order) of `name`'s first default route that is up and has one; 0
// when none.
uint32_t default_gateway(const std::vector<std::string>& route_lines, const char* name) {
  for (size_t i = 1; i < route_lines.size(); ++i) {  // line 0 is the heading
    std::istringstream fields(route_lines[i]);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    // Columns after the mask are ignored; a line with fewer than eight fields is skipped.
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
      continue;
    unsigned long dest_value = 0, gateway_value = 0, flag_value = 0, mask_value = 0;
    if (iface != name || !parse_hex(destination, &dest_value) ||
        !parse_hex(gateway, &gateway_value) || !parse_hex(flags, &flag_value) ||
        !parse_hex(mask, &mask_value))
      continue;
    // A default route has destination 0 and mask 0. Both flag bits must be set: flags 0003 pass,
    // while 0001, a route that is up but has no gateway, does not.
    if (dest_value != 0 || mask_value != 0 || (flag_value & (kRouteUp | kRouteGateway)) !=
                                                 (kRouteUp | kRouteGateway))
      continue;
    // The file shows the address as the integer its network-order bytes make on this
    // machine, so the value is the address in network order as it stands.
    if (gateway_value != 0) return static_cast<uint32_t>(gateway_value);
  }
  return 0;
}

// Appends to `lines`. Reaching the end of the file or the line limit counts as success; a failed
// open or a read error gives false.
bool read_lines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (lines->size() < kMaxLines && std::getline(in, line)) lines->push_back(line);
  return !in.bad();
}

// "aa:bb:cc" into bytes; false when a part is not two hex digits.
bool parse_hardware(const std::string& text, platform_netinfo_arp_entry* entry) {
  // Each turn takes two digits and the colon after them: for "aa:bb:cc" `at` goes 0, 3, 6 and the
  // length ends at 3. Empty text leaves the length 0 and gives false.
  entry->hardware_length = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1])))
      return false;
    const auto value = static_cast<uint8_t>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16));
    // Bytes past the array are dropped but still counted, so a reader of `hardware` must limit
    // hardware_length to the array size.
    if (entry->hardware_length < platform_netinfo_hardware_bytes)
      entry->hardware[entry->hardware_length] = value;
    ++entry->hardware_length;
    at += 2;
    if (at < text.size()) {
      if (text[at] != ':') return false;
      ++at;
      // A colon must be followed by another byte, so "aa:" is refused.
      if (at == text.size()) return false;
    }
  }
  return entry->hardware_length > 0;
}

}  // namespace

void platform_netinfo_adapters_of(const platform_socket_interface* interfaces, size_t count,
                                  const char* root, platform_netinfo_adapter* list,
                                  size_t capacity, size_t* total) {
  *total = 0;
  std::vector<std::string> routes;
  (void)read_lines(path_of(root, "/proc/net/route"), &routes);
  for (size_t i = 0; i < count; ++i) {
    const platform_socket_interface& from = interfaces[i];
    // Skipped before counting, so the output position is *total and not i.
    if (from.ipv4 == 0) continue;
    // A null list or a capacity of 0 only counts, which lets a caller learn the size first.
    if (*total < capacity && list != nullptr) {
      platform_netinfo_adapter& adapter = list[*total];
      adapter = {};
      adapter.index = from.index;
      // The copy takes the full size of the field, so the last byte is set to NUL to keep the name
      // a valid string for default_gateway's comparison.
      std::memcpy(adapter.name, from.name, sizeof adapter.name);
      adapter.name[sizeof adapter.name - 1] = 0;
      // The interface's address is in host order, hence htonl; the gateway from the route file is
      // already in network order and goes to dotted as it is.
      copy_text(adapter.address, sizeof adapter.address, dotted(htonl(from.ipv4)));
      copy_text(adapter.gateway, sizeof adapter.gateway,
                dotted(default_gateway(routes, adapter.name)));
    }
    ++*total;
  }
}

int platform_netinfo_adapters(const char* root, platform_netinfo_adapter* list, size_t capacity,
                              size_t* total) {
  *total = 0;
  platform_socket_interface interfaces[kMaxInterfaces];
  size_t count = 0;
  if (int error = platform_socket_interfaces(interfaces, kMaxInterfaces, &count)) return error;
  // Keeps the loop in platform_netinfo_adapters_of inside the array when more interfaces are
  // reported than it holds.
  if (count > kMaxInterfaces) count = kMaxInterfaces;
  platform_netinfo_adapters_of(interfaces, count, root, list, capacity, total);
  return 0;
}

int platform_netinfo_arp_table(const char* root, const platform_socket_interface* interfaces,
                               size_t interface_count, platform_netinfo_arp_entry* list,
                               size_t capacity, size_t* total) {
  *total = 0;
  std::vector<std::string> lines;
  const std::string path = path_of(root, "/proc/net/arp");
  // Opened only to obtain the errno, which ifstream does not report dependably; read_lines then
  // opens the path itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  if (!read_lines(path, &lines)) return EIO;
  // rfind with position 0 is a prefix test. An empty file fails here too, before lines[0] is
  // touched.
  if (lines.empty() || lines[0].rfind("IP address", 0) != 0) return EINVAL;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string address, type, flags, hardware, mask, device;
    if (!(fields >> address >> type >> flags >> hardware >> mask >> device)) continue;
    platform_netinfo_arp_entry entry{};
    unsigned long flag_value = 0;
    // An address or device name that would not fit with its NUL drops the line instead of being
    // cut. The "0x" is removed before parsing, since it would count towards parse_hex's eight
    // characters: "0x2" is parsed as "2".
    if (address.size() >= sizeof entry.address || device.size() >= sizeof entry.device ||
        flags.rfind("0x", 0) != 0 || !parse_hex(flags.substr(2), &flag_value) ||
        !parse_hardware(hardware, &entry))
      continue;
    copy_text(entry.address, sizeof entry.address, address);
    copy_text(entry.device, sizeof entry.device, device);
    entry.flags = static_cast<uint32_t>(flag_value);
    // The index stays 0 from the initialiser when no name matches; if several match, the last one
    // wins.
    for (size_t k = 0; k < interface_count; ++k)
      if (std::strncmp(interfaces[k].name, entry.device, sizeof entry.device) == 0)
        entry.index = interfaces[k].index;
    if (*total < capacity && list != nullptr) list[*total] = entry;
    ++*total;
  }
  return 0;
}
