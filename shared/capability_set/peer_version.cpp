/*
 * Turns version text into packed numbers that compare in version order, recognises software-family
 * prefixes, and applies two rules to a peer description. The string_view parser is the core: the
 * pointer overload, the prefix parser and the legacy rule all end up in it. The legacy rule picks
 * a branch by family, then compares the packed version with limits built in the same byte layout.
 */
#include "shared/capability_set/peer_version.h"

#include <algorithm>
#include <cstring>

#include "shared/misc/string_search.h"

namespace {

constexpr uint32_t version_number_limit = 255;
// A version run holds at most this many characters.
constexpr size_t version_run_limit = 63;

bool is_version_character(char character) {
  return (character >= '0' && character <= '9') || character == '.' || character == '(' ||
         character == ')';
}

// Uses the parser's layout with the fourth byte 0: pack(6, 0, 19) is 0x06001300.
constexpr uint32_t pack(uint32_t a, uint32_t b, uint32_t c = 0) {
  return a << 24 | b << 16 | c << 8;
}

// Reads text[0] before looking at the length, so the caller must pass at least one character.
const peer_software_prefix* find_prefix(const char* text, size_t length) {
  for (const peer_software_prefix& prefix : peer_software_prefixes) {
    if (text[0] != prefix.text[0]) continue;
    // A two-letter prefix needs both characters.
    if (prefix.length > length || std::memcmp(text, prefix.text, prefix.length) != 0)
      return nullptr;
    return &prefix;
  }
  return nullptr;
}

void copy_terminated(char* out, size_t size, const char* text, size_t length) {
  // A text that does not fit with its terminator is dropped whole, not cut; the buffer keeps what
  // it held.
  if (out == nullptr || length >= size) return;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

bool name_contains(const PeerDescription* record, const char* word) {
  return record->name != nullptr && string_find_nocase(record->name, word);
}

}  // namespace

uint32_t parse_version_number(std::string_view text) {
  uint32_t packed = 0;
  uint32_t number = 0;
  int shift = 24;
  // Runs one step past the last character, so that the end stores the final number just as a
  // separator would.
  for (size_t position = 0;; ++position) {
    const bool at_end = position >= text.size();
    const char character = at_end ? '\0' : text[position];
    // "300" goes 3, 30, 256 and packs as 255. The cap also keeps a long digit run from
    // overflowing.
    if (character >= '0' && character <= '9') {
      // Saturates: anything above the limit packs as the limit anyway.
      number =
          std::min(number * 10 + static_cast<uint32_t>(character - '0'), version_number_limit + 1);
      continue;
    }
    // A skipped character does not end the number: "4a1" reads as 41.
    if (!at_end && character != '.' && character != '(' && character != ')') continue;
    // Two separators in a row store a 0 between them: "1..2" packs to 0x01000200.
    packed |= std::min(number, version_number_limit) << shift;
    number = 0;
    shift -= 8;
    // Stops after the fourth number, before the shift count could go negative; further text is
    // ignored.
    if (shift < 0 || at_end) return packed;
  }
}

uint32_t parse_version_number(const char* text) {
  return text != nullptr ? parse_version_number(std::string_view(text)) : 0;
}

void parse_peer_version(const char* text, size_t length, uint32_t* product_out,
                        uint32_t* version_out, char* prefix_out, size_t prefix_size,
                        char* version_text_out, size_t version_text_size) {
  *product_out = 0;
  *version_out = 0;
  if (prefix_out != nullptr && prefix_size > 0) prefix_out[0] = '\0';
  if (version_text_out != nullptr && version_text_size > 0) version_text_out[0] = '\0';
  if (text == nullptr || length == 0) return;
  const peer_software_prefix* prefix = find_prefix(text, length);
  if (prefix == nullptr) return;
  *product_out = prefix->product;
  // A text that is the prefix alone reports the product but leaves the prefix text empty and the
  // version 0.
  if (prefix->length >= length) return;
  copy_terminated(prefix_out, prefix_size, prefix->text, prefix->length);
  const char* version = text + prefix->length;
  const size_t available = std::min(length - prefix->length, version_run_limit);
  size_t run = 0;
  while (run < available && is_version_character(version[run])) ++run;
  *version_out = parse_version_number(std::string_view(version, run));
  // For "P3.2(1) x" the run is "3.2(1)", ended by the space. The packed version stands even if
  // this copy does not fit.
  copy_terminated(version_text_out, version_text_size, version, run);
}

void peer_description_init(PeerDescription* record) {
  // Static, because the record keeps the pointer after this function returns.
  static const char empty[] = "";
  record->family = 0;
  record->model = 0;
  record->product = 0;
  record->name = empty;
  record->version_text = empty;
  record->variant = 0;
}

bool peer_is_family2_other_product(const PeerDescription* record) {
  return record->family == PEER_FAMILY_POLYCOM && record->product != 3;
}

bool peer_matches_legacy_rule(const PeerDescription* record) {
  const uint32_t version = parse_version_number(record->version_text);
  // Version 0 means that no number was found, which does not count as an old release.
  const auto released_before = [version](uint32_t limit) {
    return version != 0 && version < limit;
  };
  switch (record->family) {
    case PEER_FAMILY_POLYCOM:
      return record->model == 4 && record->product != 1 && record->product != 2 &&
             record->product != 3;
    case PEER_FAMILY_NORVEX:
      if (name_contains(record, "MCU") || name_contains(record, "Qel"))
        return released_before(pack(2, 1));
      if (name_contains(record, "Zent")) return released_before(pack(1, 1));
      return false;
    case PEER_FAMILY_LIFESIZE:
      return true;
    case PEER_FAMILY_DYLOGIC:
      // Compares directly instead of through released_before, so an absent version (0) matches
      // here too.
      if (record->variant == 1) return name_contains(record, "mirial") && version < pack(6, 0, 19);
      if (name_contains(record, "mirial")) return released_before(pack(5, 1));
      if (name_contains(record, "pse")) return released_before(pack(4, 1));
      return false;
    default:
      return false;
  }
}
