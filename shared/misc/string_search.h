// shared/misc/string_search.h: bounded and case-insensitive searches in 8-bit text.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <string_view>

// The first place where `text` occurs wholly within the first n bytes of `string`
// (which ends earlier at its NUL), or null. An empty text gives `string` itself.
const char* find_in_bounded_string(const char* string, const char* text, size_t n);

// The first place of `character` within the first n bytes (NUL bytes included), or null.
const char* find_char_bounded(const char* bytes, size_t n, char character);

// True when `needle` occurs in `haystack`, ignoring the case of ASCII letters.
// Compares in place, so texts of any length (a User-Agent from the network) are
// searched whole. An empty needle is found.
bool string_find_nocase(const char* haystack, const char* needle);

// `c` with an ASCII capital made small; every other byte as it is, whatever the locale.
[[nodiscard]] constexpr char string_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the texts are equal but for the case of ASCII letters (names, schemes and
// keywords compare so, whatever the locale).
[[nodiscard]] bool string_equals_nocase(std::string_view first, std::string_view second);
