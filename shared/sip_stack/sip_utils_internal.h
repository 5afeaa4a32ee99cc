// shared/sip_stack/sip_utils_internal.h: character classes and bounded copies
// shared by the sources of sip_utils. Not part of the public interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace sip_utils_internal {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Blanks and tabs: what separates words inside a header value.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Blanks, tabs, CR and LF.
constexpr bool is_white(char c) { return is_blank(c) || c == '\r' || c == '\n'; }

inline std::string_view view_of(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

inline bool equal_nocase(std::string_view first, std::string_view second) {
  if (first.size() != second.size()) return false;
  for (size_t i = 0; i < first.size(); ++i)
    if (ascii_lower(first[i]) != ascii_lower(second[i])) return false;
  return true;
}

inline bool starts_with_nocase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && equal_nocase(text.substr(0, word.size()), word);
}

inline std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

inline std::string_view trim_white(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

// Copies `text` and a NUL when both fit in `size` bytes; otherwise writes nothing.
inline bool copy_view(char* output, size_t size, std::string_view text) {
  if (output == nullptr || text.size() >= size) return false;
  if (!text.empty()) std::memcpy(output, text.data(), text.size());
  output[text.size()] = '\0';
  return true;
}

// A decimal port of at most 65535; an empty text is no port (0).
inline bool parse_port(std::string_view text, uint32_t* port) {
  uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  *port = value;
  return true;
}

}  // namespace sip_utils_internal
