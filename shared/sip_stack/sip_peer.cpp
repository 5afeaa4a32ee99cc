/*
 * Turns a peer's User-Agent text into a kind, family, product, name and version, and turns that
 * record into a set of behaviour flags. Two constant tables drive this. classifyPeerUserAgent
 * stops at the first row that matches and lets that row's optional detail function read more from
 * the same text, while peerQuirks walks its whole table and adds up the flags. Classification
 * writes just the fields it finds, so the others keep what the caller's record held before.
 */
#include "shared/sip_stack/sip_peer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "shared/capability_set/peer_version.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

// Characters past this limit count neither towards the packed version nor towards the reported
// length.
constexpr size_t version_run_limit = 63;

bool is_version_character(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '(' || c == ')';
}

// The packed version and the version text (its first 15 characters) of the
// version run at `text`.
void take_version(PeerInfo* peer, const char* text) {
  // The packed version comes from the whole run, even when the stored text is cut. An empty run
  // still overwrites both fields, with 0 and an empty text.
  size_t length = 0;
  peer->version = readVersionRun(text, &length);
  const size_t kept = std::min(length, sizeof peer->versionText - 1);
  std::memcpy(peer->versionText, text, kept);
  peer->versionText[kept] = '\0';
}

// The version after `marker` (searched case-sensitively), when the marker is there.
void version_after(PeerInfo* peer, const char* value, const char* marker) {
  // With the marker "/V.", a value ending in "/V.12.1" is read from "12.1". If the marker is
  // missing, both version fields stay as they were.
  if (const char* found = std::strstr(value, marker)) take_version(peer, found + std::strlen(marker));
}

void set_product(PeerInfo* peer, PeerProduct product, const char* name) {
  peer->product = product;
  copy_string_bounded(peer->name, sizeof peer->name, name);
}

void aethra(PeerInfo* peer, const char* value) { version_after(peer, value, "/V."); }

// Skipping the word's length is sound only because the row matched, which proves that the value
// begins with that word.
void tallowbridge(PeerInfo* peer, const char* value) {
  set_product(peer, PEER_PRODUCT_TALLOWBRIDGE, "Tallowbridge");
  // "Tallowbridge v1.0.2": the second character after the word is the "v".
  const char* rest = value + std::strlen("tallowbridge");
  // The first test keeps rest[1] inside the string: if rest[0] is the terminator, nothing beyond
  // it is read. For "Tallowbridge v1.0.2", rest is " v1.0.2" and the version is read from "1.0.2".
  if (rest[0] != '\0' && rest[1] == 'v') take_version(peer, rest + 2);
}

void lifesize(PeerInfo* peer, const char* value) {
  if (std::strstr(value, "LS_RM1") || std::strstr(value, "SI_RM1")) {
    set_product(peer, PEER_PRODUCT_LS_RM1, "LS_RM1");
    version_after(peer, value, "LS_RM1_");
  } else if (std::strstr(value, "LS_TM1") || std::strstr(value, "SI_TM1")) {
    set_product(peer, PEER_PRODUCT_LS_TM1, "LS_TM1");
    version_after(peer, value, "LS_TM1_");
  } else {
    // Clears a product and name left from an earlier classification; the version fields are not
    // touched.
    set_product(peer, PEER_PRODUCT_NONE, "");
  }
}

void dylogic(PeerInfo* peer, const char* value) {
  if (std::strstr(value, "Mirial"))
    set_product(peer, PEER_PRODUCT_MIRIAL, "Mirial");
  else if (std::strstr(value, "PSE"))
    set_product(peer, PEER_PRODUCT_PSE, "PSE");
  else
    set_product(peer, PEER_PRODUCT_NONE, "");
  size_t length = 0;
  // nthWord counts from zero, so this is the third word: "Dylogic Mirial 7.0.1" gives "7.0.1". The
  // word's length is not needed, because the version run ends by itself at the first other
  // character.
  if (const char* word = nthWord(value, 2, &length)) take_version(peer, word);
}

void veldmark(PeerInfo* peer, const char* value) {
  // Tested before the parenthesis, so such a peer gets its product alone, without name or version.
  // Its kind and family were already set from the row.
  if (startsWithIgnoreCase(value, "veldmark nuro")) {
    peer->product = PEER_PRODUCT_NURO;
    return;
  }
  const char* open = std::strchr(value, '(');
  if (open == nullptr) return;
  const char* text = open + 1;
  parse_peer_version(text, std::strlen(text), &peer->product, &peer->version, peer->name,
                     sizeof peer->name, peer->versionText, sizeof peer->versionText);
}

// Words are compared with the start of the value, ignoring case. A new word that begins with an
// existing shorter one must go above it, or the shorter one would win.
struct UserAgentRow {
  const char* words[2];  // the second may be null
  PeerKind kind;
  PeerFamily family;
  void (*details)(PeerInfo* peer, const char* value);  // null: kind and family only
};

// Tried in this order; the first row whose word starts the value decides.
constexpr UserAgentRow kUserAgentRows[] = {
    {{"aethra", nullptr}, PEER_AETHRA, PEER_FAMILY_AETHRA, aethra},
    {{"asterisk", nullptr}, PEER_ASTERISK, PEER_FAMILY_NONE, nullptr},
    {{"lcc", nullptr}, PEER_UCCP, PEER_FAMILY_UCCP, nullptr},
    {{"uccp", nullptr}, PEER_UCCP, PEER_FAMILY_UCCP, nullptr},
    {{"eyebeam", nullptr}, PEER_EYEBEAM, PEER_FAMILY_EYEBEAM, nullptr},
    {{"grandstream", nullptr}, PEER_GRANDSTREAM, PEER_FAMILY_GRANDSTREAM, nullptr},
    {{"norvex", nullptr}, PEER_NORVEX, PEER_FAMILY_NORVEX, nullptr},
    {{"tallowbridge", nullptr}, PEER_NORVEX, PEER_FAMILY_NORVEX, tallowbridge},
    {{"avaya", nullptr}, PEER_AVAYA, PEER_FAMILY_AVAYA, nullptr},
    {{"lifesize", "siemens"}, PEER_LIFESIZE, PEER_FAMILY_LIFESIZE, lifesize},
    {{"dylogic", nullptr}, PEER_DYLOGIC, PEER_FAMILY_DYLOGIC, dylogic},
    {{"polycom", nullptr}, PEER_POLYCOM, PEER_FAMILY_POLYCOM, nullptr},
    {{"veldmark", nullptr}, PEER_VELDMARK, PEER_FAMILY_VELDMARK, veldmark},
};

bool row_matches(const UserAgentRow& row, const char* value) {
  for (const char* word : row.words)
    if (word != nullptr && startsWithIgnoreCase(value, word)) return true;
  return false;
}

// Which peers get which quirk: by kind, or (kind 0 here) by product.
struct QuirkRow {
  PeerKind kind;
  // Read only when kind is PEER_UNKNOWN; in the other rows it is a filler.
  PeerProduct product;
  bool PeerQuirks::*flag;
};

// Each row sets one flag, so a peer with several quirks has several rows, as PEER_UCCP does. A row
// with both PEER_UNKNOWN and PEER_PRODUCT_NONE would apply to every peer without a product.
constexpr QuirkRow kQuirkRows[] = {
    {PEER_NORVEX, PEER_PRODUCT_NONE, &PeerQuirks::fast_update_id_in_user_agent},
    {PEER_LIFESIZE, PEER_PRODUCT_NONE, &PeerQuirks::fast_update_id_in_user_agent},
    {PEER_EYEBEAM, PEER_PRODUCT_NONE, &PeerQuirks::retry_415_without_encryption},
    {PEER_UCCP, PEER_PRODUCT_NONE, &PeerQuirks::fast_update_info_not_allowed},
    {PEER_UCCP, PEER_PRODUCT_NONE, &PeerQuirks::refresh_with_reinvite},
    {PEER_UCCP, PEER_PRODUCT_NONE, &PeerQuirks::session_bandwidth_ct},
    {PEER_CORVANE, PEER_PRODUCT_NONE, &PeerQuirks::fixed_h264_answer},
    {PEER_VELDMARK, PEER_PRODUCT_NONE, &PeerQuirks::bfcp_never_connect},
    {PEER_UNKNOWN, PEER_PRODUCT_NURO, &PeerQuirks::no_cif4},
    {PEER_AVAYA, PEER_PRODUCT_NONE, &PeerQuirks::omit_disabled_lines},
    {PEER_AETHRA, PEER_PRODUCT_NONE, &PeerQuirks::session_timer_off_on_reinvite},
    {PEER_ASTERISK, PEER_PRODUCT_NONE, &PeerQuirks::fast_update_timer_on_connect},
    {PEER_PAVO2, PEER_PRODUCT_NONE, &PeerQuirks::keep_update_refresh},
};

}  // namespace

// When no row matches, the record is left wholly unchanged, so a reused one keeps its earlier
// classification.
void classifyPeerUserAgent(PeerInfo* peer, const char* userAgent) {
  if (peer == nullptr || userAgent == nullptr) return;
  for (const UserAgentRow& row : kUserAgentRows) {
    if (!row_matches(row, userAgent)) continue;
    peer->kind = row.kind;
    peer->family = row.family;
    if (row.details != nullptr) row.details(peer, userAgent);
    return;
  }
}

// The terminator is not a version character, so the scan cannot run past the end of the text.
// "12.1 beta" gives a run of 4; null text or a run of 0 gives version 0.
uint32_t readVersionRun(const char* text, size_t* length) {
  size_t run = 0;
  if (text != nullptr)
    while (run < version_run_limit && is_version_character(text[run])) ++run;
  if (length != nullptr) *length = run;
  return run > 0 ? parse_version_number(std::string_view(text, run)) : 0;
}

// Returns a pointer into the text itself, not terminated after the word, so callers that need the
// word's end must use the length. With n = 1, "a  b" gives "b" and length 1, since repeated blanks
// count as one gap.
const char* nthWord(const char* text, uint32_t n, size_t* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr) return nullptr;
  const char* cursor = text;
  for (uint32_t word = 0;; ++word) {
    while (*cursor == ' ' || *cursor == '\t') ++cursor;
    if (*cursor == '\0') return nullptr;
    const char* start = cursor;
    while (*cursor != '\0' && *cursor != ' ' && *cursor != '\t') ++cursor;
    if (word == n) {
      if (length != nullptr) *length = static_cast<size_t>(cursor - start);
      return start;
    }
  }
}

PeerQuirks peerQuirks(const PeerInfo* peer) {
  PeerQuirks quirks{};
  if (peer == nullptr) return quirks;
  for (const QuirkRow& row : kQuirkRows) {
    // Kind and product rows can both apply to one peer. A "veldmark nuro" peer has kind
    // PEER_VELDMARK and product PEER_PRODUCT_NURO, so it gets bfcp_never_connect from the first
    // and no_cif4 from the second.
    const bool applies = row.kind != PEER_UNKNOWN ? peer->kind == row.kind : peer->product == row.product;
    if (applies) quirks.*row.flag = true;
  }
  return quirks;
}
