// client/call/klav_link.h: conference links and addresses: the text a user gives (command
// line, the kwe: scheme, the login window) becomes a SIP target and the MCU's host.
// Threads: any; no state. The input is untrusted: every parser bounds what it reads and
// writes, and leaves the record untouched on failure.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t klav_link_text_bytes = 513;  // the SIP target and the host, NUL included
constexpr size_t klav_link_max_address = 512;  // characters

// Result codes of the parsers.
enum klav_link_result : int32_t {
  klav_link_ok = 0,
  klav_link_no_join_marker = 2,
  klav_link_no_at_sign = 3,
  klav_link_too_long = 4,
  klav_link_empty_name = 5,
  klav_link_empty_host = 6,
};

struct klav_link {
  char sip_target[klav_link_text_bytes];  // conference name, "@", MCU host
  char mcu_host[klav_link_text_bytes];
};

// "kwe:" + address, "http://" + join page, or either form bare (join page first); logs the
// target it ends with ("Remote address parsed as : ...").
[[nodiscard]] klav_link_result parse_conference_link(const char* text, klav_link* link);
// "<host>/conference_join_kwe.html?name=<name>": the name is taken as it stands.
[[nodiscard]] klav_link_result parse_join_page_link(const char* text, klav_link* link);
// "<name>@<host>", split at the last at sign; a leading "%2520" marks text to be decoded
// once, a leading "%20" text to be taken as it stands, and one leading blank is skipped.
[[nodiscard]] klav_link_result parse_address_link(const char* text, klav_link* link);
