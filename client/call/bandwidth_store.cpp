// The bandwidth store's reader and writer, and the gateway lookup.
#include "client/call/bandwidth_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/base/klav_config.h"
#include "client/base/klav_log.h"
#include "client/base/settings_folder.h"
#include "platform/netinfo.h"
#include "platform/socket.h"
#include "shared/net/network_support.h"
#include "shared/tunnel/tunnel_socket.h"

namespace {

// Keeps small fixed-size records in a checked binary file and finds the hardware address of the
// gateway behind a socket. Reading takes the whole file into memory, proves magic, version and
// length, and then decodes records at fixed offsets; writing builds the same image and replaces
// the file in one step. The lookup goes from the socket's local address to the adapter that has
// it, to that adapter's gateway, and from there to the ARP entry on the same interface.
// bandwidth_store_check runs both halves and drops their results, and nothing here keeps state
// between calls.
constexpr char kMagic[4] = {'Q', 'Z', 'V', 'B'};
constexpr uint8_t kVersion = 1;
constexpr size_t kPathBytes = 4096;
constexpr size_t kDottedTextBytes = 16;
constexpr uint32_t kMacBytes = 6;
constexpr size_t kMaxAdapters = 256;
constexpr size_t kMaxArpEntries = 4096;


// The offsets are running sums of the field sizes, 4 + 6 + 8 + 4 + 4 + 8 + 4 + 4 = 42, so `in`
// must have a full record behind it. Fields are read one by one because the struct in memory has
// padding that the file does not.
void decode_record(const uint8_t* in, bandwidth_store_element* e) {
  e->gateway_address = bandwidth_read_u32(in);
  std::memcpy(e->gateway_mac, in + 4, sizeof e->gateway_mac);
  e->stamp_a = bandwidth_read_u64(in + 10);
  e->value_a1 = bandwidth_read_u32(in + 18);
  e->value_a2 = bandwidth_read_u32(in + 22);
  e->stamp_b = bandwidth_read_u64(in + 26);
  e->value_b1 = bandwidth_read_u32(in + 34);
  e->value_b2 = bandwidth_read_u32(in + 38);
}

// Each write returns its byte count, which moves the cursor on, so the order of these lines is the
// file layout. It must stay in step with the fixed offsets in decode_record.
void encode_record(const bandwidth_store_element& e, uint8_t* out) {
  uint8_t* at = out;
  at += bandwidth_write_u32(at, e.gateway_address);
  std::memcpy(at, e.gateway_mac, sizeof e.gateway_mac);
  at += sizeof e.gateway_mac;
  at += bandwidth_write_u64(at, e.stamp_a);
  at += bandwidth_write_u32(at, e.value_a1);
  at += bandwidth_write_u32(at, e.value_a2);
  at += bandwidth_write_u64(at, e.stamp_b);
  at += bandwidth_write_u32(at, e.value_b1);
  (void)bandwidth_write_u32(at, e.value_b2);
}

// Gives false so that a caller can log and leave in one return statement. The text goes through
// "%s", so a percent sign in it is not taken as a format.
bool fail(const char* text) {
  app_log_write("%s", text);
  return false;
}

// The 0 returned is the reader's "no records" result, the same as for a file that could not be
// opened.
uint32_t read_failure(const char* reason) {
  app_log_write("unable to read bandwidth file - %s", reason);
  return 0;
}

// An ARP entry that names the gateway on the adapter's interface with a usable address.
bool entry_fits(const platform_netinfo_arp_entry& entry, uint32_t gateway, uint32_t index) {
  // The interface index matters because the same gateway address can appear on two interfaces. The
  // length test also covers the six-byte copy made from the chosen entry later.
  return entry.flags != 0 && entry.hardware_length == kMacBytes && entry.index == index &&
         parse_dotted_ipv4(entry.address) == gateway;
}

}  // namespace

// Each byte is widened before its shift: a plain uint8_t would become a signed int, and a first
// byte of 0x80 or more would be shifted into the sign bit. Bytes 00 00 01 02 give 258.
uint32_t bandwidth_read_u32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// The shifts run 24, 16, 8, 0, so the result does not depend on the machine's byte order and `b`
// needs no alignment.
uint32_t bandwidth_write_u32(uint8_t* b, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return 4;
}

uint64_t bandwidth_read_u64(const uint8_t* b) {
  return uint64_t{bandwidth_read_u32(b)} << 32 | bandwidth_read_u32(b + 4);
}

uint32_t bandwidth_write_u64(uint8_t* b, uint64_t value) {
  (void)bandwidth_write_u32(b, static_cast<uint32_t>(value >> 32));
  (void)bandwidth_write_u32(b + 4, static_cast<uint32_t>(value));
  return 8;
}

// `elements` must have room for `maximum` records. They are written only after every check has
// passed, so a refused file leaves the array untouched.
uint32_t read_bandwidth_file(bandwidth_store_element* elements, uint32_t maximum) {
  char path[kPathBytes];
  if (!settings_file_path(path, sizeof path, bandwidth_store_file_name, false)) return 0;
  // Under the settings folder's rules: no FIFO, no foreign link, nothing over 1 MiB (a
  // store of 128 records is about 5 kB).
  std::string text;
  settings_folder_refusal refusal = settings_folder_refusal::none;
  if (!settings_folder_read(path, &text, &refusal)) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const uint64_t length = text.size();
  // Must come before any header access: the magic, the version byte and the count take up exactly
  // these nine bytes.
  if (length < bandwidth_store_header_bytes) return read_failure("too short");
  const uint8_t* header = bytes;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return read_failure("not a klav bandwidth file");
  if (header[4] != kVersion) return read_failure("unexpected version number");
  const uint32_t count = bandwidth_read_u32(header + 5);
  if (count == 0) return read_failure("no elements present");
  // In 64 bits: 9 + 42 x count wraps in 32 for counts above 102 million.
  if (length != bandwidth_store_header_bytes + uint64_t{bandwidth_store_record_bytes} * count)
    return read_failure("number of elements does not match file length");
  // The exact length check above covers every record read below, and this limit protects the
  // caller's array. A file of 200 records (8409 bytes) with a maximum of 128 gives the first 128.
  const uint32_t wanted = count < maximum ? count : maximum;
  for (uint32_t i = 0; i < wanted; ++i)
    decode_record(bytes + bandwidth_store_header_bytes + size_t{i} * bandwidth_store_record_bytes,
                  &elements[i]);
  return wanted;
}

bool write_bandwidth_file(const bandwidth_store_element* elements, uint32_t count) {
  char path[kPathBytes];
  if (!settings_file_path(path, sizeof path, bandwidth_store_file_name, true)) return false;
  // Sized to the exact length the reader demands. A count of 0 makes a nine-byte file, which the
  // reader answers with "no elements present".
  std::string text(bandwidth_store_header_bytes + size_t{count} * bandwidth_store_record_bytes,
                   '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(text.data());
  std::memcpy(bytes, kMagic, sizeof kMagic);
  bytes[4] = kVersion;
  (void)bandwidth_write_u32(bytes + 5, count);
  for (uint32_t i = 0; i < count; ++i)
    encode_record(elements[i],
                  bytes + bandwidth_store_header_bytes + size_t{i} * bandwidth_store_record_bytes);
  // Replaced whole, so that a crash or a full disk leaves the old store, never half of one.
  return settings_folder_replace(path, text, 0600);
}

uint32_t parse_dotted_ipv4(const char* text) {
  uint32_t address = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    uint32_t value = 0;
    while (at < kDottedTextBytes && text[at] >= '0' && text[at] <= '9') {
      // Stops growing at four digits (at most 9999), so a long run of digits cannot overflow,
      // while the scan still passes over all of them.
      if (value < 1000) value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    // Keeps one byte per part, so that 300 becomes 44 and cannot spill into the part before it.
    address = address << 8 | (value & 0xFF);
    // The terminating NUL is not stepped over, so the parts still to come find no digits and
    // nothing behind the text is read.
    if (at < kDottedTextBytes && text[at] != 0) ++at;  // the separator
  }
  return address;
}

bool find_gateway_mac_from(uint32_t local_address, const platform_socket_interface* interfaces,
                           size_t interface_count, const char* root, gateway_record* gateway) {
  std::vector<platform_netinfo_adapter> adapters(kMaxAdapters);
  size_t adapter_count = 0;
  platform_netinfo_adapters_of(interfaces, interface_count, root, adapters.data(),
                               adapters.size(), &adapter_count);
  if (adapter_count == 0) return fail("No adapter information exists for the local computer");
  // The count is held to the array's size, so the loop stays inside it whatever number was
  // reported.
  if (adapter_count > adapters.size()) adapter_count = adapters.size();
  uint32_t gateway_address = 0, index = 0;
  // An adapter with the right address but no gateway does not end the search; a later one with the
  // same address may still supply it. `index` is set together with the gateway, so both come from
  // the same adapter.
  for (size_t i = 0; i < adapter_count && gateway_address == 0; ++i) {
    if (parse_dotted_ipv4(adapters[i].address) != local_address) continue;
    gateway_address = parse_dotted_ipv4(adapters[i].gateway);
    index = adapters[i].index;
  }
  if (gateway_address == 0) return fail("haven't got a gateway");
  std::vector<platform_netinfo_arp_entry> entries(kMaxArpEntries);
  size_t entry_count = 0;
  if (platform_netinfo_arp_table(root, interfaces, interface_count, entries.data(),
                                 entries.size(), &entry_count) != 0)
    return fail("unable to read ARP table");
  if (entry_count > entries.size()) entry_count = entries.size();
  const platform_netinfo_arp_entry* found = nullptr;
  // Runs to the end without a break, so the last fitting entry wins.
  for (size_t i = 0; i < entry_count; ++i)
    if (entry_fits(entries[i], gateway_address, index)) found = &entries[i];
  if (!found) return fail("gateway MAC not in ARP table");
  // The output is filled in only here, after the last check, so a failed lookup leaves the
  // caller's record as it was.
  gateway->gateway_address = gateway_address;
  std::memcpy(gateway->gateway_mac, found->hardware, kMacBytes);
  return true;
}

bool find_gateway_mac(int socket, gateway_record* gateway) {
  if (socket == -1) return false;
  uint32_t local = 0;
  uint16_t port = 0;
  // A local address of 0 means the socket is not bound to a particular one, and it would match any
  // adapter whose address text parses to 0.
  if (!network_get_sock_name(socket, &local, &port) || local == 0)
    return fail("failed to get local ip from socket");
  std::vector<platform_socket_interface> interfaces(kMaxAdapters);
  size_t count = 0;
  if (platform_socket_interfaces(interfaces.data(), interfaces.size(), &count) != 0)
    return fail("failed in step 2");
  if (count > interfaces.size()) count = interfaces.size();
  return find_gateway_mac_from(local, interfaces.data(), count, nullptr, gateway);
}

// A null tunnel becomes socket -1, which makes the lookup fail without a log line. The store is
// still read in that case.
void bandwidth_store_check(TunnelSocket* tunnel) {
  bandwidth_store_element elements[bandwidth_store_max_elements];
  (void)read_bandwidth_file(elements, bandwidth_store_max_elements);
  gateway_record gateway{};
  (void)find_gateway_mac(tunnel ? tunnel_socket_local_port(tunnel) : -1, &gateway);
}
