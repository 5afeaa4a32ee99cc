// shared/sip_stack/sdp_info_text.cpp: the text helpers of the SDP readers:
// prefixes, bounded numbers, tokens, the IPv4 connection value.
#include <cctype>
#include <cstring>

#include "shared/misc/log_output.h"
#include "shared/sip_stack/sdp_info.h"
#include "shared/sip_stack/sdp_info_internal.h"
#include "shared/sip_stack/sip_log.h"

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF, and
// bytes above 127 can be negative in a plain char.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

sdp_reject_stats& sdp_reject_counters() {
  // One instance for the whole process, built on the first call; the language makes that first
  // construction thread-safe.
  static sdp_reject_stats stats;
  return stats;
}

bool sdp_starts_with_nocase(std::string_view text, std::string_view prefix) {
  // Keeps text[i] in range below. An empty prefix matches any text.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

bool sdp_equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sdp_starts_with_nocase(a, b);
}

// Returns the offset of the first match, or npos. An empty needle is found at 0.
size_t sdp_find_nocase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t at = 0; at + needle.size() <= text.size(); ++at)
    if (sdp_starts_with_nocase(text.substr(at), needle)) return at;
  return std::string_view::npos;
}

std::string_view sdp_skip_blanks(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return text.substr(at);
}

// Takes the leading digits off text and leaves the rest for the caller, also when the number is
// too large. value_out is written only on ok, so callers preset their default. Signs and blanks
// are not skipped: " 5" is absent.
sdp_number sdp_read_decimal(std::string_view& text, uint64_t max, uint32_t* value_out) {
  size_t at = 0;
  uint64_t value = 0;
  bool overflow = false;
  while (at < text.size() && is_digit(text[at])) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // With max 255, "3000" goes 3, 30, 300, is set back to 256, then reaches 2560 and is set back
    // again. Without this a long run of digits could wrap round to a small, acceptable value. It
    // needs a max small enough for ten times max + 1 to fit in 64 bits.
    if (value > max) overflow = true, value = max + 1;  // stays bounded while digits go on
    ++at;
  }
  text.remove_prefix(at);
  if (at == 0) return sdp_number::absent;
  // The 32-bit test matters when the caller's max is itself above UINT32_MAX.
  if (overflow || value > max || value > UINT32_MAX) return sdp_number::too_large;
  *value_out = static_cast<uint32_t>(value);
  return sdp_number::ok;
}

// Skips leading separators, returns the token and leaves text at the separator after it: " a  b"
// with a space gives "a" and leaves "  b". Runs of separators therefore count as one, and an empty
// token means that nothing is left. The token points into the original text, which must outlive
// it.
std::string_view sdp_next_token(std::string_view& text, std::string_view separators) {
  size_t start = 0;
  while (start < text.size() && separators.find(text[start]) != std::string_view::npos) ++start;
  size_t end = start;
  while (end < text.size() && separators.find(text[end]) == std::string_view::npos) ++end;
  const std::string_view token = text.substr(start, end - start);
  text.remove_prefix(end);
  return token;
}

void sdp_refuse(std::atomic<uint32_t>& counter, const char* what, std::string_view text) {
  // Relaxed order is enough for a plain count that publishes no other data.
  counter.fetch_add(1, std::memory_order_relaxed);
  // Cut: the text is the peer's, and one log line is enough to find it. The
  // engine's first width cuts (a second one after "." only fills), so the
  // view is never read past its end.
  log_output_printf(sip_log_category(), log_level_debug, "SDP: %s refused: %*s", what,
                    static_cast<int>(text.size() < 80 ? text.size() : 80), text.data());
}

// The whole token must be the number: "96" is accepted and "96a" is not. value_out stays untouched
// on failure.
bool sdp_payload_number(std::string_view token, uint32_t* value_out) {
  std::string_view rest = token;
  uint32_t value = 0;
  if (sdp_read_decimal(rest, sdp_max_payload_type, &value) != sdp_number::ok || !rest.empty())
    return false;
  *value_out = value;
  return true;
}

int sdp_parse_ipv4_connection(const char* text, uint32_t* address_out) {
  *address_out = 0;
  if (!text) return 0;
  std::string_view rest(text);
  // Leading white space is allowed; between the words at least one blank.
  auto word_after_space = [&rest](std::string_view word) {
    // Demands a blank before skipping blanks, so "INIP4" is refused.
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return false;
    rest = sdp_skip_blanks(rest);
    if (!sdp_starts_with_nocase(rest, word)) return false;
    rest.remove_prefix(word.size());
    return true;
  };
  rest = sdp_skip_blanks(rest);
  if (!sdp_starts_with_nocase(rest, "IN")) return 0;
  rest.remove_prefix(2);
  if (!word_after_space("IP4")) return 0;
  // "IP4" was matched only as a prefix; this refuses words that merely begin with it, such as
  // "IP45".
  if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return 0;
  rest = sdp_skip_blanks(rest);
  uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (rest.empty() || rest[0] != '.') return 0;
      rest.remove_prefix(1);
    }
    const char first = rest.empty() ? '\0' : rest[0];
    uint32_t value = 0;
    if (sdp_read_decimal(rest, 255, &value) != sdp_number::ok) return 0;
    // A zero octet must be written with the digit 0 (leading zeros are read
    // as decimal, "010" is 10).
    if (value == 0 && first != '0') return 0;
    address = (address << 8) | value;
  }
  // A multicast "/ttl" or a blank may follow; a fifth octet may not.
  if (!rest.empty() && rest[0] == '.') return 0;
  *address_out = address;
  return 1;
}

// Copies the tokens one after another into buffer, each with its terminator, and points pointers
// at them, so buffer must outlive the pointers. Returns the number of tokens, or -1 if one does
// not fit. Tokens beyond max are ignored without an error.
int sdp_split_tokens(char* buffer, size_t size, const char** pointers, uint32_t max,
                     const char* text, const char* separators, uint32_t separator_count) {
  if (!text) return 0;
  // The explicit length means separators need no terminator. A null set is empty, which makes the
  // whole text one token.
  const std::string_view separator_set(separators ? separators : "", separators ? separator_count : 0);
  std::string_view rest(text);
  size_t used = 0;
  uint32_t count = 0;
  while (count < max) {
    const std::string_view token = sdp_next_token(rest, separator_set);
    if (token.empty()) break;
    // The extra 1 is for the terminator. With size 4, "ab cd" stores "ab" in 3 bytes, then "cd"
    // needs 3 with 1 left and the call returns -1, though the first pointer is already set.
    if (token.size() + 1 > size - used || size < used) return -1;
    std::memcpy(buffer + used, token.data(), token.size());
    buffer[used + token.size()] = '\0';
    pointers[count++] = buffer + used;
    used += token.size() + 1;
  }
  return static_cast<int>(count);
}

// Splits at spaces only; a tab stays inside its token, unlike in sdp_text_token.
int sdp_split_blanks(char* buffer, size_t size, const char** pointers, uint32_t max,
                     const char* text) {
  return sdp_split_tokens(buffer, size, pointers, max, text, " ", 1);
}

// Copies token n, counted from 0. It never cuts: a missing token or one too long for buffer
// returns 0 and leaves buffer unchanged.
int sdp_text_token(const char* text, uint32_t n, char* buffer, size_t size) {
  if (!text || size == 0) return 0;
  std::string_view rest(text);
  std::string_view token;
  for (uint32_t i = 0; i <= n; ++i) {
    token = sdp_next_token(rest, " \t");
    if (token.empty()) return 0;
  }
  if (token.size() + 1 > size) return 0;
  std::memcpy(buffer, token.data(), token.size());
  buffer[token.size()] = '\0';
  return 1;
}

int sdp_origin_session_id(const char* origin, char* buffer, size_t size) {
  return sdp_text_token(origin, 1, buffer, size);
}
int sdp_origin_version(const char* origin, char* buffer, size_t size) {
  return sdp_text_token(origin, 2, buffer, size);
}
int sdp_origin_address(const char* origin, char* buffer, size_t size) {
  return sdp_text_token(origin, 5, buffer, size);
}
