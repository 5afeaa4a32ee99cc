// sip_utils: comparisons, dotted addresses, trimming and digests of text.
#include <cstring>

#include "shared/misc/log_output.h"
#include "platform/md5.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

bool is_pattern(const char* text, bool zero_only) {
  size_t wildcards = 0;
  for (std::string_view rest = view_of(text); !rest.empty(); rest.remove_prefix(1)) {
    const char c = rest.front();
    if (c == '*' || c == '.')
      ++wildcards;
    else if (zero_only ? c != '0' : !is_digit(c))
      return false;
  }
  return wildcards == 3;
}

}  // namespace

bool equalsIgnoreCase(const char* text, const char* lowerConstant) {
  if (text == nullptr || lowerConstant == nullptr) return false;
  size_t length = strnlen(text, sip_comparison_limit + 1);
  if (length > sip_comparison_limit) {
    log_output_print_typed(sip_log_category(), log_level_trace, "Truncated comparison string");
    length = sip_comparison_limit;
  }
  // Text longer than the constant fails here at the constant's terminator, so the loop never reads
  // past it; text that is shorter fails the check after the loop.
  for (size_t i = 0; i < length; ++i)
    if (ascii_lower(text[i]) != lowerConstant[i]) return false;
  return lowerConstant[length] == '\0';
}

bool startsWithIgnoreCase(const char* text, const char* word) {
  if (text == nullptr || word == nullptr) return false;
  const size_t length = strnlen(word, sip_comparison_limit + 1);
  // The scan of text stops after length characters, so a long text costs no more than the word
  // itself.
  if (length > sip_comparison_limit || strnlen(text, length) < length) return false;
  return equal_nocase(std::string_view(text, length), std::string_view(word, length));
}

bool parseDottedIpv4(std::string_view text, uint32_t* address) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    uint32_t number = 0;
    size_t digits = 0;
    // Stopping at three digits keeps number at 999 or less. A fourth digit stays in text and fails
    // the next '.' check or the final empty check.
    while (digits < text.size() && is_digit(text[digits]) && digits < 3)
      number = number * 10 + static_cast<uint32_t>(text[digits++] - '0');
    if (digits == 0 || number > 255) return false;
    text.remove_prefix(digits);
    value = value << 8 | number;
  }
  if (!text.empty()) return false;
  *address = value;
  return true;
}

bool isNumericIpv4(const char* text, uint32_t address) {
  uint32_t parsed = 0;
  return parseDottedIpv4(view_of(text), &parsed) && parsed == address;
}

void trimBlanks(char* text) {
  if (text == nullptr) return;
  const std::string_view kept = trim_white(text);
  // Source and destination can overlap, hence memmove. The terminator must follow the move: for "
  // ab" it goes to index 2, where the 'a' stood before.
  std::memmove(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
}

bool isAddressPattern(const char* text) { return is_pattern(text, false); }

bool isZeroAddressPattern(const char* text) { return is_pattern(text, true); }

void md5OfText(uint8_t digest[16], const char* text) {
  Md5Context context;
  md5_init(&context);
  const std::string_view bytes = view_of(text);
  md5_update(&context, bytes.data(), bytes.size());
  md5_final(digest, &context);
}
