// shared/misc/number_parse.cpp: strict number parsing (see number_parse.h).
#include "shared/misc/number_parse.h"

namespace {

constexpr uint64_t kUnsignedLimit = UINT32_MAX;
constexpr uint64_t kNegativeLimit = uint64_t{1} << 31;  // magnitude of INT32_MIN
constexpr uint64_t kPositiveLimit = kNegativeLimit - 1;

// Reads `count` digits of the radix into `out`; false when there is none, when a
// character is not a digit, or as soon as the value passes `limit` (so the 64-bit
// accumulator itself can never overflow).
template <class Char>
bool accumulate_digits(const Char* digits, size_t count, int radix, uint64_t limit, uint64_t* out) {
  if (count == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    const int digit = digit_value(static_cast<uint32_t>(digits[i]), radix);
    if (digit < 0) return false;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > limit) return false;
  }
  *out = value;
  return true;
}

template <class Char>
size_t length_of(const Char* string) {
  size_t length = 0;
  while (string[length] != 0) ++length;
  return length;
}

template <class Char>
bool parse_unsigned_decimal_text(uint32_t* value, const Char* string) {
  if (string == nullptr) return false;
  uint64_t result;
  if (!accumulate_digits(string, length_of(string), 10, kUnsignedLimit, &result)) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

// Skips the leading run of signs; returns true when the '-' count is odd.
bool skip_signs(const char** cursor) {
  bool negative = false;
  for (; **cursor == '+' || **cursor == '-'; ++*cursor) {
    if (**cursor == '-') negative = !negative;
  }
  return negative;
}

bool is_decimal_digit(char character) {
  return character >= '0' && character <= '9';
}

}  // namespace

int digit_value(uint32_t character, int radix) {
  if (radix < 2 || radix > 36) return -1;
  int value;
  if (character >= '0' && character <= '9') {
    value = static_cast<int>(character - '0');
  } else if (character >= 'A' && character <= 'Z') {
    value = static_cast<int>(character - 'A') + 10;
  } else if (character >= 'a' && character <= 'z') {
    value = static_cast<int>(character - 'a') + 10;
  } else {
    return -1;
  }
  return value < radix ? value : -1;
}

bool parse_unsigned_decimal(uint32_t* value, const char* string) {
  return parse_unsigned_decimal_text(value, string);
}

bool parse_unsigned_decimal_ucs4(uint32_t* value, const char32_t* string) {
  return parse_unsigned_decimal_text(value, string);
}

bool parse_signed_decimal(int32_t* value, const char* string) {
  if (string == nullptr) return false;
  const bool negative = skip_signs(&string);
  uint64_t magnitude;
  if (!accumulate_digits(string, length_of(string), 10, negative ? kNegativeLimit : kPositiveLimit,
                         &magnitude)) {
    return false;
  }
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
  return true;
}

bool parse_number_radix(uint32_t* value, const char* text, size_t length, int radix) {
  if (text == nullptr) return false;
  if (radix < 34 && length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text += 2;
    length -= 2;
  }
  uint64_t result;
  if (!accumulate_digits(text, length, radix, kUnsignedLimit, &result)) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

bool string_is_radix_digits(const char* string, int radix) {
  for (; *string != 0; ++string) {
    if (digit_value(static_cast<unsigned char>(*string), radix) < 0) return false;
  }
  return true;
}

bool parse_fixed_point(int32_t* integer, uint32_t* millionths, const char* string) {
  if (string == nullptr) return false;
  const bool negative = skip_signs(&string);
  size_t integer_digits = 0;
  while (is_decimal_digit(string[integer_digits])) ++integer_digits;
  // Up to 2^31 here; what fits depends on the sign and on whether flooring a
  // negative fraction adds one, so the range is checked once both are known.
  uint64_t magnitude;
  if (!accumulate_digits(string, integer_digits, 10, kNegativeLimit, &magnitude)) return false;
  string += integer_digits;

  uint32_t fraction = 0;
  if (*string == '.') {
    ++string;
    uint32_t weight = 100000;
    for (; is_decimal_digit(*string); ++string) {
      if (weight == 0) return false;  // a seventh fraction digit
      fraction += static_cast<uint32_t>(*string - '0') * weight;
      weight /= 10;
    }
  }
  if (*string != 0) return false;

  if (!negative) {
    if (magnitude > kPositiveLimit) return false;
    *integer = static_cast<int32_t>(magnitude);
    *millionths = fraction;
    return true;
  }
  if (fraction != 0) {
    ++magnitude;
    if (magnitude > kNegativeLimit) return false;
    *integer = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    *millionths = 1000000 - fraction;
    return true;
  }
  *integer = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  *millionths = 0;
  return true;
}
