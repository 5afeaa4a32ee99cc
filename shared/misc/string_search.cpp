// shared/misc/string_search.cpp: searches (see string_search.h).
#include "shared/misc/string_search.h"

#include <cstring>

namespace {

char to_upper_ascii(char character) {
  return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A')
                                              : character;
}

}  // namespace

const char* find_in_bounded_string(const char* string, const char* text, size_t n) {
  const size_t text_length = std::strlen(text);
  if (text_length == 0) return string;
  // strnlen looks at no more than n bytes, so `string` needs no NUL if n bytes are readable.
  const size_t string_length = strnlen(string, n);
  if (text_length > string_length) return nullptr;
  // The last start tried still leaves room for the whole text: 5 bytes and a text of 3 give starts
  // 0 to 2.
  for (size_t start = 0; start + text_length <= string_length; ++start) {
    if (std::memcmp(string + start, text, text_length) == 0) return string + start;
  }
  return nullptr;
}

const char* find_char_bounded(const char* bytes, size_t n, char character) {
  return static_cast<const char*>(std::memchr(bytes, character, n));
}

bool string_find_nocase(const char* haystack, const char* needle) {
  if (*needle == 0) return true;
  for (; *haystack != 0; ++haystack) {
    // Matching restarts at each haystack position. The haystack's NUL cannot match a non-zero
    // needle byte, so the inner loop stops there at the latest.
    size_t i = 0;
    while (needle[i] != 0 && to_upper_ascii(haystack[i]) == to_upper_ascii(needle[i])) ++i;
    if (needle[i] == 0) return true;
  }
  return false;
}

bool string_equals_nocase(std::string_view first, std::string_view second) {
  // With the sizes known to be equal, one bound serves for indexing both views.
  if (first.size() != second.size()) return false;
  for (size_t i = 0; i < first.size(); ++i)
    if (string_ascii_lower(first[i]) != string_ascii_lower(second[i])) return false;
  return true;
}
