// shared/misc/address_parse.h: IPv4 and IPv6 addresses and host:port pairs from text.
// Threads: any; no state. A parser that fails leaves its outputs untouched.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/misc/ip_address.h"

// Blanks and tabs around; four parts separated by '.', each a decimal of at most
// 255. An empty part (one that starts with a character from the blank to '/', such
// as the second '.' of "1..2.3") counts as 0. On success writes the host-order
// value when `value` is not null.
[[nodiscard]] bool parse_ipv4_address(uint32_t* value, const char* text);

// IPv4 text first (an IPv4 IpAddress), else hex groups separated by ':' with at
// most one "::": groups before it fill from byte 0, groups after it end at byte
// 15, zeros between. At most 8 groups, exactly 8 without "::"; a group keeps the
// low 16 bits of its digits. No blanks, no dotted-quad tail. With a null
// `address` it only validates.
[[nodiscard]] bool parse_ipv6_address(IpAddress* address, const char* text);

// The text must end in ':' and one or more decimal digits (a port up to 65535);
// the text before that colon is the host, copied only when shorter than `size`.
[[nodiscard]] bool split_host_port(char* host, size_t size, uint16_t* port, const char* text);
