// shared/misc/unicode_string.cpp: UCS-4 and UTF-16 strings (see unicode_string.h).
#include "shared/misc/unicode_string.h"

#include <charconv>
#include <cstdint>

namespace {

enum class letter_case { exact, ignore_ascii };

char32_t unit_value(char unit) {
  // Goes through unsigned char so that bytes 80 to FF compare as 128 to 255 even where plain char
  // is signed.
  return static_cast<unsigned char>(unit);
}
char32_t unit_value(char16_t unit) {
  return unit;
}
char32_t unit_value(char32_t unit) {
  return unit;
}

// Folding to upper case also decides the order around the characters between Z and a: an
// underscore (5F) sorts before "a" (61) in exact mode but after it when "a" is folded to 41.
char32_t fold(char32_t value, letter_case mode) {
  if (mode == letter_case::ignore_ascii && value >= U'a' && value <= U'z') return value - 32;
  return value;
}

// The one comparison behind every form: units of either width, up to n of them.
template <class First, class Second>
int compare_units(const First* first, const Second* second, size_t n, letter_case mode) {
  for (size_t i = 0; i < n; ++i) {
    const char32_t a = fold(unit_value(first[i]), mode);
    const char32_t b = fold(unit_value(second[i]), mode);
    // Tested before the end of the string, so a shorter string meets its zero against a larger
    // unit and orders first.
    if (a != b) return a < b ? -1 : 1;
    // Both units are equal here, so a zero means both strings ended together. Together with the
    // test above this keeps the loop from reading past either terminator.
    if (a == 0) return 0;
  }
  // Reached when n units matched without a terminator; n 0 therefore compares equal.
  return 0;
}

// Counts units, not characters, so a UTF-16 surrogate pair counts as 2. The text must be non-null
// and terminated.
template <class Unit>
size_t length_of(const Unit* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

template <class Unit>
size_t copy_bounded(Unit* destination, size_t n, const Unit* source) {
  if (n == 0) return 0;
  size_t copied = 0;
  // The room is tested before the source is read, so no more than n - 1 source units are looked
  // at: with n 4, "hello" is cut to "hel" and the result is 3.
  for (; copied + 1 < n && source[copied] != 0; ++copied) destination[copied] = source[copied];
  destination[copied] = 0;
  return copied;
}

}  // namespace

size_t ucs4_length(const char32_t* text) {
  return length_of(text);
}

size_t ucs4_copy_bounded(char32_t* destination, size_t n, const char32_t* source) {
  return copy_bounded(destination, n, source);
}

bool ucs4_is_latin1(const char32_t* text) {
  for (; *text != 0; ++text) {
    if (*text > 0xFF) return false;
  }
  return true;
}

int ucs4_compare(const char32_t* first, const char32_t* second) {
  // SIZE_MAX stands for no limit, leaving the terminators to end the comparison.
  return compare_units(first, second, SIZE_MAX, letter_case::exact);
}

int ucs4_compare_n(const char32_t* first, const char32_t* second, size_t n) {
  return compare_units(first, second, n, letter_case::exact);
}

int ucs4_compare_nocase(const char32_t* first, const char32_t* second) {
  return compare_units(first, second, SIZE_MAX, letter_case::ignore_ascii);
}

int ucs4_compare_nocase_n(const char32_t* first, const char32_t* second, size_t n) {
  return compare_units(first, second, n, letter_case::ignore_ascii);
}

int ucs4_compare_latin1(const char32_t* first, const char* second) {
  // Values above 255 have no Latin-1 counterpart and so order after every byte.
  return compare_units(first, second, SIZE_MAX, letter_case::exact);
}

int ucs4_compare_latin1_n(const char32_t* first, const char* second, size_t n) {
  return compare_units(first, second, n, letter_case::exact);
}

int latin1_compare_ucs4(const char* first, const char32_t* second) {
  return compare_units(first, second, SIZE_MAX, letter_case::exact);
}

size_t utf16_length(const char16_t* text) {
  return length_of(text);
}

size_t utf16_copy_bounded(char16_t* destination, size_t n, const char16_t* source) {
  return copy_bounded(destination, n, source);
}

int utf16_compare(const char16_t* first, const char16_t* second) {
  return compare_units(first, second, SIZE_MAX, letter_case::exact);
}

int utf16_compare_n(const char16_t* first, const char16_t* second, size_t n) {
  return compare_units(first, second, n, letter_case::exact);
}

int latin1_utf16_compare(const char* first, const char16_t* second) {
  return compare_units(first, second, SIZE_MAX, letter_case::exact);
}

std::u32string int_to_ucs4(int value) {
  // A 32-bit int needs at most 11 characters ("-2147483648"), so the conversion cannot run out of
  // room.
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  // to_chars writes no terminator; result.ptr marks the end. The characters are ASCII, so each
  // widens directly to its code point.
  return std::u32string(digits, result.ptr);
}
