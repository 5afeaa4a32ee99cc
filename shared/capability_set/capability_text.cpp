/*
 * Formats addresses and 64-bit identifiers as text, and draws and compares small numbers in which
 * 0 ranks below the rest.
 */
#include "shared/capability_set/capability_text.h"

#include "platform/random.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_convert.h"

size_t format_ip_template(char* out, size_t size, const char* template_text, uint32_t value) {
  if (template_text == nullptr || out == nullptr || size == 0) return 0;
  const size_t limit = size - 1;  // out[count] stays inside the buffer
  size_t count = 0;
  unsigned bytes_used = 0;
  for (const char* cursor = template_text; *cursor != '\0' && count < limit; ++cursor) {
    if (*cursor != 'X') {
      out[count++] = *cursor;
      continue;
    }
    // Each X takes the next byte, highest first, and from the fifth on prints 0: 0xC0A80001 in
    // "X.X.X.X" gives 192.168.0.1.
    const uint32_t byte = bytes_used < 4 ? (value >> (24 - 8 * bytes_used)) & 0xFF : 0;
    ++bytes_used;
    // The bounded print reports the uncut length; only what it stored counts.
    const int32_t whole = print_typed_to_buffer(out + count, size - count, "%u", byte);
    const size_t room = limit - count;
    count += static_cast<size_t>(whole) < room ? static_cast<size_t>(whole) : room;
  }
  return count;
}

bool format_id64_hex(char32_t* out, size_t size, const uint8_t* bytes, uint32_t style) {
  if (bytes == nullptr) return false;
  char text[17];
  const char* digits = style == static_cast<uint32_t>(id64_hex_style::lower) ? "0123456789abcdef"
                                                                             : "0123456789ABCDEF";
  for (size_t i = 0; i < 8; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  // Eight bytes fill 16 digits, leaving the last place for the terminator.
  text[16] = '\0';
  if (out != nullptr) latin1_to_ucs4(out, size, text);
  return true;
}

uint8_t random_small_number(uint8_t given) {
  if (given != 0) return 0;
  // The remainder is 0 to 125, so the result is 1 to 126 and cannot be mistaken for the 0 returned
  // above.
  return static_cast<uint8_t>(platform_random_u32() % 126 + 1);
}

// Gives 2 for equal numbers, 1 when a is the smaller nonzero one or b is 0, otherwise 0: (3, 7)
// gives 1, (0, 5) gives 0.
uint8_t compare_small_numbers(uint8_t a, uint8_t b) {
  if (a == b) return 2;
  if (a == 0) return 0;
  if (b == 0) return 1;
  return b >= a ? 1 : 0;
}
