// shared/misc/address_parse.cpp: address parsing (see address_parse.h).
#include "shared/misc/address_parse.h"

#include <cstring>

#include "shared/misc/number_parse.h"

namespace {

// Turns text into IPv4 and IPv6 addresses and splits a port off a host. The part and group readers
// share a cursor with their caller and move it only past digits they accept, so the callers check
// the separators themselves. IPv6 parsing tries the IPv4 grammar first and goes on to hex groups
// when that fails. Results are built in locals and stored after the last check on the text.
constexpr int kIpv6Groups = 8;

bool is_blank_or_tab(char character) {
  return character == ' ' || character == '\t';
}

bool is_decimal_digit(char character) {
  return character >= '0' && character <= '9';
}

int hex_digit(char character) {
  return digit_value(static_cast<unsigned char>(character), 16);
}

// One dotted part: digits up to 255, or an empty part read as 0.
bool read_ipv4_part(const char** cursor, uint32_t* part) {
  const char* text = *cursor;
  if (!is_decimal_digit(*text)) {
    // The terminating NUL lies below the blank, so "1.2.3." fails here, while "1.2.3. " with a
    // trailing blank reads its last part as 0.
    if (*text < ' ' || *text > '/') return false;
    *part = 0;
    return true;  // nothing consumed: the '.' (or trailing blank) follows
  }
  uint32_t value = 0;
  for (; is_decimal_digit(*text); ++text) {
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    // Testing after each digit keeps the value at 255 or less before the next multiplication, so a
    // long run of digits cannot overflow. Leading zeros pass: "001" is 1.
    if (value > 255) return false;
  }
  *part = value;
  *cursor = text;
  return true;
}

// One hex group: at least one digit, keeping the low 16 bits however many follow.
bool read_ipv6_group(const char** cursor, uint16_t* group) {
  const char* text = *cursor;
  if (hex_digit(*text) < 0) return false;
  uint32_t value = 0;
  // The mask drops the oldest digit at each step: "12345" gives 0x2345.
  for (; hex_digit(*text) >= 0; ++text) value = ((value << 4) | hex_digit(*text)) & 0xFFFF;
  *group = static_cast<uint16_t>(value);
  *cursor = text;
  return true;
}

bool parse_ipv6_groups(IpAddress* address, const char* text) {
  uint16_t front[kIpv6Groups], back[kIpv6Groups];
  int front_count = 0, back_count = 0;
  bool compressed = false;
  // The loop below expects a group first, so a leading "::" is taken here. "::" alone then skips
  // the loop and gives all zeros.
  if (text[0] == ':' && text[1] == ':') {
    compressed = true;
    text += 2;
  }
  while (*text != 0) {
    // Must come before the read: it keeps the writes to both arrays in bounds.
    if (front_count + back_count == kIpv6Groups) return false;
    uint16_t group;
    if (!read_ipv6_group(&text, &group)) return false;
    if (compressed) {
      back[back_count++] = group;
    } else {
      front[front_count++] = group;
    }
    if (*text == 0) break;
    if (*text != ':') return false;
    ++text;
    if (*text == ':') {
      if (compressed) return false;
      compressed = true;
      ++text;
    } else if (*text == 0) {
      return false;  // a single trailing colon
    }
  }
  if (!compressed && front_count != kIpv6Groups) return false;
  if (address == nullptr) return true;
  IpAddress result{};
  for (int i = 0; i < front_count; ++i) {
    result.bytes[2 * i] = static_cast<uint8_t>(front[i] >> 8);
    result.bytes[2 * i + 1] = static_cast<uint8_t>(front[i]);
  }
  // For "fe80::1:2" two groups follow the gap, so they start at group 6 and fill bytes 12 to 15.
  const int back_start = kIpv6Groups - back_count;
  for (int i = 0; i < back_count; ++i) {
    result.bytes[2 * (back_start + i)] = static_cast<uint8_t>(back[i] >> 8);
    result.bytes[2 * (back_start + i) + 1] = static_cast<uint8_t>(back[i]);
  }
  *address = result;
  return true;
}

}  // namespace

bool parse_ipv4_address(uint32_t* value, const char* text) {
  if (text == nullptr) return false;
  while (is_blank_or_tab(*text)) ++text;
  uint32_t result = 0;
  for (int part_index = 0; part_index < 4; ++part_index) {
    if (part_index > 0) {
      if (*text != '.') return false;
      ++text;
    }
    uint32_t part;
    if (!read_ipv4_part(&text, &part)) return false;
    result = (result << 8) | part;
  }
  while (is_blank_or_tab(*text)) ++text;
  if (*text != 0) return false;
  if (value != nullptr) *value = result;
  return true;
}

bool parse_ipv6_address(IpAddress* address, const char* text) {
  if (text == nullptr) return false;
  uint32_t ipv4;
  if (parse_ipv4_address(&ipv4, text)) {
    if (address != nullptr) {
      IpAddress result{};
      for (int i = 0; i < 4; ++i) result.bytes[12 + i] = static_cast<uint8_t>(ipv4 >> (24 - 8 * i));
      *address = result;
    }
    return true;
  }
  return parse_ipv6_groups(address, text);
}

bool split_host_port(char* host, size_t size, uint16_t* port, const char* text) {
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  size_t digits_start = length;
  while (digits_start > 0 && is_decimal_digit(text[digits_start - 1])) --digits_start;
  // The scan ran backwards, so the last colon splits: "::1:5060" gives "::1" and 5060. ":80"
  // passes with an empty host.
  if (digits_start == length || digits_start == 0 || text[digits_start - 1] != ':') return false;
  uint32_t value;
  if (!parse_unsigned_decimal(&value, text + digits_start) || value > UINT16_MAX) return false;
  const size_t host_length = digits_start - 1;
  // Equality fails too, because the NUL needs a byte.
  if (host_length >= size) return false;
  std::memcpy(host, text, host_length);
  host[host_length] = 0;
  *port = static_cast<uint16_t>(value);
  return true;
}
