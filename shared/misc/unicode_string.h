// shared/misc/unicode_string.h: zero-terminated UCS-4 (char32_t) and UTF-16 (char16_t)
// strings: length, bounded copy, comparisons, and comparisons with 8-bit Latin-1 text.
// Threads: any; no state.
//
// Comparisons return -1, 0 or 1, comparing units as unsigned values up to the first
// difference; a string that is a prefix of the other orders first. The "_n" forms
// look at no more than n units. Latin-1 bytes compare as the code points 0 to 255.
#pragma once
#include <cstddef>
#include <string>

size_t ucs4_length(const char32_t* text);
// Copies at most n - 1 values and terminates (n 0 copies nothing). Result: values copied.
size_t ucs4_copy_bounded(char32_t* destination, size_t n, const char32_t* source);
// True when every code point is below 256.
bool ucs4_is_latin1(const char32_t* text);

int ucs4_compare(const char32_t* first, const char32_t* second);
int ucs4_compare_n(const char32_t* first, const char32_t* second, size_t n);
// ASCII letters compare as upper case; nothing else is folded.
int ucs4_compare_nocase(const char32_t* first, const char32_t* second);
int ucs4_compare_nocase_n(const char32_t* first, const char32_t* second, size_t n);

int ucs4_compare_latin1(const char32_t* first, const char* second);
int ucs4_compare_latin1_n(const char32_t* first, const char* second, size_t n);
int latin1_compare_ucs4(const char* first, const char32_t* second);

size_t utf16_length(const char16_t* text);
size_t utf16_copy_bounded(char16_t* destination, size_t n, const char16_t* source);
int utf16_compare(const char16_t* first, const char16_t* second);
int utf16_compare_n(const char16_t* first, const char16_t* second, size_t n);
// Compares the whole Latin-1 string, however long, with the UTF-16 one.
int latin1_utf16_compare(const char* first, const char16_t* second);

// The int in decimal ("-42") as a UCS-4 string.
std::u32string int_to_ucs4(int value);
