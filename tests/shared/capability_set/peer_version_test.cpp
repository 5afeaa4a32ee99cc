/*
 * Checks how a peer's software is recognised from text and how its version decides whether legacy
 * rules apply. A version string is packed into 32 bits, one byte per number with the first on top,
 * so versions compare as plain integers. parse_peer_version matches a known prefix, takes the run
 * of version characters behind it and reports product, packed version and both texts. The legacy
 * rule works on a PeerDescription, which has to be initialised first, and weighs family, model,
 * product, name, version and variant.
 */
#include "shared/capability_set/peer_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

struct VersionCase {
  const char* text;
  uint32_t packed;
};
// Each number is capped at 255 to stay within its byte, so "300" gives 0xFF on top. Parentheses
// separate numbers just as dots do, making "10.5(3)" 0x0A050300, and numbers that are absent count
// as 0.
constexpr VersionCase kVersionCases[] = {
    {"1.2.3.4.5", 0x01020304},  // the fifth number is ignored
    {"300", 0xFF000000},
    {"", 0},
    {"10.5(3)", 0x0A050300},
    {"4.1(2)", 0x04010200},
    {"2.0", 0x02000000},
    {"2.1", 0x02010000},
    {"1a2.b3", 0x0C030000},                  // other characters are skipped inside a number
    {"99999999999999999999.1", 0xFF010000},  // saturates instead of wrapping
    {"4294967296.4294967301", 0xFFFF0000},   // 2^32 and 2^32 + 5 wrap to 0 and 5 in 32 bits
    {"..7", 0x00000700},
    {"1.2.3.4", 0x01020304},
};

TEST(ParseVersionNumber, Table) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_number(c.text), c.packed);
    EXPECT_EQ(parse_version_number(std::string_view(c.text)), c.packed);
  }
  // The cast gives null the type const char*, so the call goes the way of a C string; null counts
  // as version 0.
  EXPECT_EQ(parse_version_number(static_cast<const char*>(nullptr)), 0u);
  // A bounded view stops at its end, not at the text's.
  EXPECT_EQ(parse_version_number(std::string_view("3.4.5", 3)), 0x03040000u);
}

TEST(PeerSoftwarePrefixes, FiveLettersAndOneTwoLetterPrefixAllDistinct) {
  std::set<std::string> prefixes;
  std::set<uint32_t> products;
  std::set<char> single_letters;
  size_t two_letter = 0;
  for (const peer_software_prefix& prefix : peer_software_prefixes) {
    // The length is stored beside the text, so the two must be kept in step when a prefix is
    // edited.
    EXPECT_EQ(std::strlen(prefix.text), prefix.length);
    prefixes.insert(prefix.text);
    products.insert(prefix.product);
    if (prefix.length == 1) single_letters.insert(prefix.text[0]);
    if (prefix.length == 2) ++two_letter;
  }
  // Sets drop duplicates, so a size of 6 proves that no prefix text occurs twice.
  EXPECT_EQ(prefixes.size(), 6u);
  EXPECT_EQ(products, (std::set<uint32_t>{29, 30, 31, 32, 33, 34}));
  EXPECT_EQ(single_letters.size(), 5u);
  EXPECT_EQ(two_letter, 1u);
  for (const peer_software_prefix& prefix : peer_software_prefixes) {
    if (prefix.length == 2) {
      // No single-letter prefix may begin the two-letter one, otherwise "RX10.1" could match the
      // shorter prefix and the result would depend on the order of the table.
      EXPECT_EQ(single_letters.count(prefix.text[0]), 0u);
    }
  }
}

struct PeerVersionCase {
  std::string text;
  size_t length;  // SIZE_MAX: the whole text
  uint32_t product;
  uint32_t version;
  const char* prefix;
  const char* version_text;
};

TEST(ParsePeerVersion, Table) {
  // Version characters are digits, dots and parentheses, so "H1.0)x" yields "1.0)" and stops at x.
  // With no such character after the prefix, as in "F", the product is still reported but both
  // texts stay empty.
  const PeerVersionCase cases[] = {
      {"P3.2(1) build", SIZE_MAX, PEER_PRODUCT_SOFTWARE_P, 0x03020100, "P", "3.2(1)"},
      {"RX10.1", SIZE_MAX, PEER_PRODUCT_SOFTWARE_RX, 0x0A010000, "RX", "10.1"},
      {"F", SIZE_MAX, PEER_PRODUCT_SOFTWARE_F, 0, "", ""},  // prefix only
      {"S2.5 beta", SIZE_MAX, PEER_PRODUCT_SOFTWARE_S, 0x02050000, "S", "2.5"},
      {"H1.0)x", SIZE_MAX, PEER_PRODUCT_SOFTWARE_H, 0x01000000, "H", "1.0)"},
      {"J4.4.4", 3, PEER_PRODUCT_SOFTWARE_J, 0x04000000, "J", "4."},  // length ends the run
      {"R", SIZE_MAX, 0, 0, "", ""},                                  // two-letter prefix cut short
      {"RX", 1, 0, 0, "", ""},
      {"RZ1.0", SIZE_MAX, 0, 0, "", ""},
      {"Q1.0", SIZE_MAX, 0, 0, "", ""},
      {"p1.0", SIZE_MAX, 0, 0, "", ""},  // prefixes are matched exactly
      {"", SIZE_MAX, 0, 0, "", ""},
  };
  for (const PeerVersionCase& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t length = c.length == SIZE_MAX ? c.text.size() : c.length;
    uint32_t product = 99, version = 99;
    // The junk shows that both texts are emptied even when no prefix matches.
    char prefix[32] = "junk", version_text[16] = "junk";
    parse_peer_version(c.text.c_str(), length, &product, &version, prefix, sizeof prefix,
                       version_text, sizeof version_text);
    EXPECT_EQ(product, c.product);
    EXPECT_EQ(version, c.version);
    EXPECT_STREQ(prefix, c.prefix);
    EXPECT_STREQ(version_text, c.version_text);
  }
}

TEST(ParsePeerVersion, RunIsCappedAndTextsOnlyWhenTheyFit) {
  std::string text = "P";
  for (int i = 0; i < 40; ++i) text += "1.";  // 80 version characters
  uint32_t product = 0, version = 0;
  // One byte holds nothing but the terminator, the smallest buffer that can still be cleared.
  char prefix[1] = {'#'};
  char version_text[16] = "junk";
  parse_peer_version(text.c_str(), text.size(), &product, &version, prefix, sizeof prefix,
                     version_text, sizeof version_text);
  EXPECT_EQ(product, PEER_PRODUCT_SOFTWARE_P);
  EXPECT_EQ(version, 0x01010101u);
  EXPECT_EQ(prefix[0], '\0');      // cleared, but "P" and its NUL need 2 bytes
  EXPECT_STREQ(version_text, "");  // 63 characters do not fit 16
  // The run is cut at 63 characters, so 64 bytes is the exact fit with the terminator.
  char roomy[64];
  parse_peer_version(text.c_str(), text.size(), &product, &version, nullptr, 0, roomy,
                     sizeof roomy);
  EXPECT_EQ(std::strlen(roomy), 63u);
  // Null text is accepted whatever its length says. product still holds the value from the call
  // before, so 0 shows that it was reset.
  parse_peer_version(nullptr, 5, &product, &version, nullptr, 0, nullptr, 0);
  EXPECT_EQ(product, 0u);
}

// Initialises the record before filling it, so model and product, which are not parameters here,
// start at 0.
PeerDescription described(uint32_t family, const char* name, const char* version,
                          uint32_t variant = 0) {
  PeerDescription record;
  peer_description_init(&record);
  record.family = family;
  record.name = name;
  record.version_text = version;
  record.variant = variant;
  return record;
}

TEST(PeerDescription, InitGivesEmptyTexts) {
  PeerDescription record;
  // Fills the record with nonzero bytes first, so a field that the init misses cannot pass as zero
  // by chance.
  std::memset(&record, 0xA5, sizeof record);
  peer_description_init(&record);
  EXPECT_EQ(record.family + record.model + record.product + record.variant, 0u);
  EXPECT_STREQ(record.name, "");
  EXPECT_STREQ(record.version_text, "");
  EXPECT_FALSE(peer_matches_legacy_rule(&record));
}

TEST(PeerDescription, Family2OtherProduct) {
  PeerDescription record = described(2, "", "");
  // Product 3 and 4 sit on either side of the boundary, and the last check shows that the family
  // must match as well.
  record.product = 3;
  EXPECT_FALSE(peer_is_family2_other_product(&record));
  record.product = 4;
  EXPECT_TRUE(peer_is_family2_other_product(&record));
  record.family = 4;
  EXPECT_FALSE(peer_is_family2_other_product(&record));
}

struct LegacyCase {
  uint32_t family;
  uint32_t model;
  uint32_t product;
  const char* name;
  const char* version;
  uint32_t variant;
  bool legacy;
};
// Rows come in pairs around each version limit: 2.0(1) is legacy and 2.1 is not. An empty version
// packs to 0, yet it does not count as old, except in family 10 with variant 1. There 6.0.18 packs
// to 0x06001200, below the 0x06001300 of 6.0.19. Family 7 is legacy with no name or version at
// all, while family 2 goes by model and product.
constexpr LegacyCase kLegacyCases[] = {
    {4, 0, 0, "Norvex MCU", "2.0(1)", 0, true},
    {4, 0, 0, "Norvex MCU", "2.1", 0, false},
    {4, 0, 0, "Norvex MCU", "", 0, false},
    {4, 0, 0, "the qel gateway", "1.9", 0, true},  // names are searched ignoring case
    {4, 0, 0, "Zentral", "1.0.9", 0, true},
    {4, 0, 0, "Zentral", "1.1", 0, false},
    {4, 0, 0, "Desk", "0.1", 0, false},
    {2, 4, 5, "", "", 0, true},
    {2, 4, 2, "", "", 0, false},
    {2, 3, 5, "", "", 0, false},
    {7, 0, 0, "", "", 0, true},
    {10, 0, 0, "Mirial softphone", "6.0.18", 1, true},
    {10, 0, 0, "Mirial softphone", "", 1, true},  // 0 counts as below with variant 1
    {10, 0, 0, "Mirial softphone", "6.0.19", 1, false},
    {10, 0, 0, "PSE", "3.0", 1, false},
    {10, 0, 0, "MIRIAL", "5.0", 0, true},
    {10, 0, 0, "MIRIAL", "", 0, false},
    {10, 0, 0, "MIRIAL", "5.1", 0, false},
    {10, 0, 0, "pse box", "4.0.9", 0, true},
    {10, 0, 0, "pse box", "4.1", 0, false},
    {11, 0, 0, "MCU", "1.0", 0, false},
};

TEST(PeerMatchesLegacyRule, Table) {
  for (const LegacyCase& c : kLegacyCases) {
    SCOPED_TRACE(std::to_string(c.family) + " " + c.name + " " + c.version);
    PeerDescription record = described(c.family, c.name, c.version, c.variant);
    // Set after described, which takes no model or product; only the family 2 rows have values
    // other than 0 here.
    record.model = c.model;
    record.product = c.product;
    EXPECT_EQ(peer_matches_legacy_rule(&record), c.legacy);
  }
}

}  // namespace
