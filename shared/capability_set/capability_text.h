// shared/capability_set/capability_text.h: small text and number helpers of the
// capability side: the dotted-template writer behind "SIP/2.0", an 8-byte id as
// wide hex, and the 8-bit "small number" pick and compare.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>

// Copies `template_text` into `out`, replacing each "X" with the next byte of
// `value` (most significant first) in decimal; a fifth and later "X" prints 0.
// Stores at most size - 1 characters and returns how many it stored, so that a
// caller may terminate at out[count]. It writes no terminator of its own beyond
// the one the bounded print leaves after a number. A null template stores
// nothing and returns 0.
size_t format_ip_template(char* out, size_t size, const char* template_text, uint32_t value);

enum class id64_hex_style : uint32_t {
  upper = 1,
  lower = 2,
};
// Prints 8 bytes as 16 hex digits ("%02x" for style 2, "%02X" otherwise) into a
// zero-terminated UCS-4 text of at most `size` entries. False for null bytes.
[[nodiscard]] bool format_id64_hex(char32_t* out, size_t size, const uint8_t* bytes,
                                   uint32_t style);

// 0 when `given` is not 0, else a random number from 1 to 126.
uint8_t random_small_number(uint8_t given);
// 2 when equal; 0 when a is 0; 1 when b is 0; otherwise 1 when b >= a, else 0.
uint8_t compare_small_numbers(uint8_t a, uint8_t b);
