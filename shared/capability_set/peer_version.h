// shared/capability_set/peer_version.h: versions announced in text (User-Agent
// and Server values, version suffixes) turned into comparable numbers, the
// product and version of the maker's own endpoints, and the older peer
// description record with its two rules.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/capability_set/peer_codes.h"

// Packs up to four dotted numbers, the first in the top byte, each limited to
// 255; missing numbers are 0. ".", "(" and ")" end a number; other characters
// are skipped. "4.1(2)" packs to 0x04010200. A null text packs to 0.
uint32_t parse_version_number(const char* text);
uint32_t parse_version_number(std::string_view text);

// Product code and packed version of a text that starts with a software-family
// prefix ("P3.2(1) ..." gives PEER_PRODUCT_SOFTWARE_P and 0x03020100), reading
// at most `length` characters. The prefix goes to prefix_out and the version
// characters to version_text_out, each terminated, when given and large enough.
// Every output is cleared first; an unknown prefix leaves product 0.
void parse_peer_version(const char* text, size_t length, uint32_t* product_out,
                        uint32_t* version_out, char* prefix_out, size_t prefix_size,
                        char* version_text_out, size_t version_text_size);

struct PeerDescription {
  uint32_t family;  // PeerFamily
  uint32_t model;
  uint32_t product;
  const char* name;          // never null after peer_description_init
  const char* version_text;  // never null after peer_description_init
  uint32_t variant;
};

void peer_description_init(PeerDescription* record);
// True for family 2 with a product word other than 3.
bool peer_is_family2_other_product(const PeerDescription* record);
// True when the description names a far end whose old releases need the legacy
// treatment (by family, product name and version).
bool peer_matches_legacy_rule(const PeerDescription* record);
