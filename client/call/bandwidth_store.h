// client/call/bandwidth_store.h: the bandwidth store, a small binary file of records kept in
// the settings folder, and the lookup of the default gateway's hardware address behind a
// socket's local address. When the tunnel first connects the client loads the store and
// looks the gateway up, and nothing follows from either yet; the writer is not called.
// File "bndwdth.qzv", every integer big-endian: "QZVB", version 1 (one byte), the record
// count (u32), then the 42-byte records; the file is exactly 9 + 42 x count bytes long.
// Threads: the tunnel thread that reports the first connection (holding
// "&tunnel_socket_mutex"), so these only read files and wait for nothing.
#pragma once
#include <cstddef>
#include <cstdint>

struct platform_socket_interface;
struct TunnelSocket;

constexpr const char* bandwidth_store_file_name = "bndwdth.qzv";
constexpr uint32_t bandwidth_store_max_elements = 128;  // what the client loads
constexpr uint32_t bandwidth_store_header_bytes = 9;
constexpr uint32_t bandwidth_store_record_bytes = 42;

struct bandwidth_store_element {
  uint32_t gateway_address;  // host order in memory, big-endian on file
  uint8_t gateway_mac[6];    // as it stands
  uint64_t stamp_a;
  uint32_t value_a1, value_a2;
  uint64_t stamp_b;
  uint32_t value_b1, value_b2;
};

// The gateway found behind a local address: its address (host order) and hardware address.
struct gateway_record {
  uint32_t gateway_address;
  uint8_t gateway_mac[6];
};

// --- The file ---

// Up to `maximum` records from the settings folder's file: their number, or 0 for a file
// that does not open (quietly) or fails a check (logged: too short, not a bandwidth file,
// unexpected version, no elements, or a length that does not match the count).
uint32_t read_bandwidth_file(bandwidth_store_element* elements, uint32_t maximum);
// Writes the file (making the folders): true when it was written and closed.
bool write_bandwidth_file(const bandwidth_store_element* elements, uint32_t count);

// Big-endian fields: the reads give the value, the writes the bytes written.
uint32_t bandwidth_read_u32(const uint8_t* bytes);
uint32_t bandwidth_write_u32(uint8_t* bytes, uint32_t value);
uint64_t bandwidth_read_u64(const uint8_t* bytes);
uint32_t bandwidth_write_u64(uint8_t* bytes, uint64_t value);

// --- The gateway ---

// A dotted IPv4 text (at most 16 bytes are looked at) as a host-order value: each of the
// four parts is read as a decimal number (its low 8 bits kept), and the scan skips its digits
// and the one separator after them.
uint32_t parse_dotted_ipv4(const char* text);
// The gateway behind the socket's local address: the adapter whose first address it is, that
// adapter's default gateway, and the last complete ARP entry for the gateway on that
// interface with a 6-byte hardware address. False (logged) when any step fails; a socket of
// -1 fails quietly.
bool find_gateway_mac(int socket, gateway_record* gateway);
// The same from a local address (host order) over the interfaces given and the /proc/net
// files under `root` (tests).
bool find_gateway_mac_from(uint32_t local_address, const platform_socket_interface* interfaces,
                           size_t interface_count, const char* root, gateway_record* gateway);

// The first connection's check: loads the store (at most 128 records) and looks up the
// gateway of the tunnel's first send connection.
void bandwidth_store_check(TunnelSocket* tunnel);
