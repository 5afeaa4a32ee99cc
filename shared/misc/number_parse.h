// shared/misc/number_parse.h: strict parsing of numbers written as text
// (decimal, signed decimal, any radix from 2 to 36, fixed point with six decimals).
// Threads: any; no state. A parser that fails leaves its outputs untouched. Every
// parser fails on a character it does not expect and on a value that does not fit
// its output: text from the network must never wrap round into a small number.
#pragma once
#include <cstddef>
#include <cstdint>

// 0-9 and A-Z / a-z (either case) as 0 to 35; -1 when the character is not a
// digit below the radix (or the radix is outside 2 to 36).
int digit_value(uint32_t character, int radix);

// The whole string must be decimal digits, at least one; no sign, no blanks.
[[nodiscard]] bool parse_unsigned_decimal(uint32_t* value, const char* string);
[[nodiscard]] bool parse_unsigned_decimal_ucs4(uint32_t* value, const char32_t* string);

// Any run of leading '+' and '-' (each '-' flips the sign), then decimal digits.
[[nodiscard]] bool parse_signed_decimal(int32_t* value, const char* string);

// `length` characters, every one a digit of the radix (at least one). Below radix
// 34 (where 'x' cannot be a digit) a leading "0x" or "0X" switches to radix 16.
[[nodiscard]] bool parse_number_radix(uint32_t* value, const char* text, size_t length, int radix);

// True when every character is a digit of the radix; true for the empty string.
bool string_is_radix_digits(const char* string, int radix);

// Signs as parse_signed_decimal, at least one digit, then optionally '.' and up to
// six fraction digits. A negative value with a fraction is floored: -12.345 gives
// integer -13 and 655000 millionths, so that integer + millionths / 10^6 is exact.
[[nodiscard]] bool parse_fixed_point(int32_t* integer, uint32_t* millionths, const char* string);
