// platform/port_override.h: maps fixed product ports to test ports.
// The product keeps its real defaults (80, 5060, 53, ...). Tests run their peers
// on ports the system gave them (bind to port 0 and read the port back) and
// tell the socket layer where a product port really lives, so that a bind to,
// a connect to or a datagram sent to a product port goes to its test port.
// Ports read back (local and peer names, datagram sources) are mapped the other
// way, so the product sees the ports it asked for.
//
// Setting it:
//   - environment variable TB_PORT_MAP="80=18080,5060=15060", read at the first
//     use of the socket layer (platform_port_override_load_environment reads it
//     again);
//   - or platform_port_override_set with the same text, or _add / _clear.
// An empty map (the default) changes nothing.
// Threads: any thread.
#pragma once
#include <cstdint>

constexpr const char* platform_port_override_environment_variable = "TB_PORT_MAP";
constexpr unsigned platform_port_override_capacity = 32;

// Replaces the whole map with the pairs in `text` ("product=test,..."; blanks
// around the numbers are allowed; null or empty clears). Returns false and
// changes nothing when the text is malformed: a port outside 1-65535, a product
// port given twice, or more pairs than the capacity.
[[nodiscard]] bool platform_port_override_set(const char* text);
// Adds or replaces one pair. False when the map is full or a port is 0.
[[nodiscard]] bool platform_port_override_add(uint16_t product_port, uint16_t test_port);
void platform_port_override_clear();
// Reads TB_PORT_MAP into the map (an unset variable clears it). A malformed
// value is reported on stderr and leaves the map empty. Returns false then.
bool platform_port_override_load_environment();

// The test port for a product port, or the port itself when it is not mapped.
uint16_t platform_port_override_map(uint16_t product_port);
// The product port whose test port this is, or the port itself.
uint16_t platform_port_override_unmap(uint16_t test_port);
