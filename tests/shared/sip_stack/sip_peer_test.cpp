/*
 * Runs User-Agent texts through the peer classifier and checks the record it leaves, then what
 * other code derives from such a record. The main table works on a record pre-filled with marker
 * values, which separates a field left alone from one set to zero or to an empty text. The version
 * reader and the word splitter are also called directly, with null and over-long input. The quirk
 * lookup is checked last, first on records filled by hand and then on one filled by the
 * classifier.
 */
#include "shared/sip_stack/sip_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/capability_set/peer_codes.h"

namespace {

// What a classification must leave in a record that held `kSentinel` before.
struct PeerCase {
  std::string user_agent;
  uint32_t kind;
  uint32_t family;
  uint32_t product;
  const char* name;
  uint32_t version;
  const char* version_text;
};

// No row expects the classifier to write one of these values, so a row that lists a marker says
// that the field must stay untouched. Keep them distinct from real codes when adding rows.
constexpr uint32_t kOldKind = 99, kOldFamily = 98, kOldProduct = 77, kOldVersion = 0x11111111;
constexpr const char* kOld = "old";

PeerInfo sentinel() {
  PeerInfo peer{};
  peer.kind = kOldKind;
  peer.family = kOldFamily;
  peer.product = kOldProduct;
  peer.version = kOldVersion;
  std::strcpy(peer.name, kOld);
  std::strcpy(peer.versionText, kOld);
  return peer;
}

// The prefix text of the maker's software family with code 32, whatever letters were chosen.
std::string software_prefix(PeerProduct product) {
  // The first entry for the product wins. The "?" fallback is not empty, so a missing entry shows
  // up in the row's text and in the name comparison.
  for (const peer_software_prefix& prefix : peer_software_prefixes)
    if (prefix.product == product) return prefix.text;
  return "?";
}

// A version packs up to four numbers, one byte each from the top: 12.1.7 becomes 0C 01 07 00, and
// 4.1(3) becomes 04 01 03 00 because a parenthesis separates numbers like a dot. Zero and ""
// differ from the markers: "dylogic softphone" has no third word and keeps the old version, while
// "dylogic x beta" has one without digits and gets version 0 with an empty text.
const PeerCase kPeerCases[] = {
    {"Aethra Vega X5/V.12.1.7 build", 13, 12, kOldProduct, kOld, 0x0C010700, "12.1.7"},
    {"AETHRA X3", 13, 12, kOldProduct, kOld, kOldVersion, kOld},
    {"Asterisk PBX 1.6.2", 15, 0, kOldProduct, kOld, kOldVersion, kOld},
    {"LCC/1.3", 16, 14, kOldProduct, kOld, kOldVersion, kOld},
    {"UCCP/2.0.6362.0 OC/2.0.6362.0", 16, 14, kOldProduct, kOld, kOldVersion, kOld},
    {"eyeBeam release 3015c stamp 27107", 17, 15, kOldProduct, kOld, kOldVersion, kOld},
    {"Grandstream GXV3140 1.0.1.12", 18, 16, kOldProduct, kOld, kOldVersion, kOld},
    {"Norvex MCU/2.1", 5, 4, kOldProduct, kOld, kOldVersion, kOld},
    // This client's own User-Agent.
    {"Tallowbridge v1.0(1.2)", 5, 4, 27, "Tallowbridge", 0x01000102, "1.0(1.2)"},
    {"tallowbridge v1.0.2", 5, 4, 27, "Tallowbridge", 0x01000200, "1.0.2"},
    {"Tallowbridge", 5, 4, 27, "Tallowbridge", kOldVersion, kOld},
    {"Tallowbridge/2.0", 5, 4, 27, "Tallowbridge", kOldVersion, kOld},
    {"Tallowbridge v", 5, 4, 27, "Tallowbridge", 0, ""},
    {"Avaya one-X Deskphone", 19, 19, kOldProduct, kOld, kOldVersion, kOld},
    {"LifeSize Room/LS_RM1_3.5.1 (12)", 8, 7, 19, "LS_RM1", 0x03050100, "3.5.1"},
    {"Siemens OpenScape SI_RM1_4.0", 8, 7, 19, "LS_RM1", kOldVersion, kOld},
    {"LifeSize Team/LS_TM1_4.7.10", 8, 7, 20, "LS_TM1", 0x04070A00, "4.7.10"},
    {"siemens SI_TM1", 8, 7, 20, "LS_TM1", kOldVersion, kOld},
    {"LifeSize Express", 8, 7, 0, "", kOldVersion, kOld},
    {"Dylogic Mirial 6.0.19 (win32)", 11, 10, 12, "Mirial", 0x06001300, "6.0.19"},
    {"DYLOGIC PSE 4.1(3)", 11, 10, 13, "PSE", 0x04010300, "4.1(3)"},
    {"dylogic softphone", 11, 10, 0, "", kOldVersion, kOld},
    {"dylogic x beta", 11, 10, 0, "", 0, ""},
    {"Polycom HDX 8000 HD", 2, 2, kOldProduct, kOld, kOldVersion, kOld},
    {"POLYCOM", 2, 2, kOldProduct, kOld, kOldVersion, kOld},
    {"Veldmark Nuro 3.1", 9, 8, 35, kOld, kOldVersion, kOld},
    {"veldmark (" + software_prefix(PEER_PRODUCT_SOFTWARE_P) + "3.2(1) build 7)", 9, 8, 32,
     "P", 0x03020100, "3.2(1)"},
    {"Veldmark (unknown)", 9, 8, 0, "", 0, ""},
    {"Veldmark Zent", 9, 8, kOldProduct, kOld, kOldVersion, kOld},
    // The word must start the value.
    {"SIP phone by Polycom", kOldKind, kOldFamily, kOldProduct, kOld, kOldVersion, kOld},
    {" Polycom", kOldKind, kOldFamily, kOldProduct, kOld, kOldVersion, kOld},
    {"", kOldKind, kOldFamily, kOldProduct, kOld, kOldVersion, kOld},
};

TEST(SipPeer, user_agent_table) {
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.user_agent);
    // A new marker record for each row keeps one row's result from passing as the next row's
    // untouched field.
    PeerInfo peer = sentinel();
    classifyPeerUserAgent(&peer, c.user_agent.c_str());
    EXPECT_EQ(peer.kind, c.kind);
    EXPECT_EQ(peer.family, c.family);
    EXPECT_EQ(peer.product, c.product);
    // The software prefix case: the name is the prefix the version parser found.
    if (c.product == 32)
      EXPECT_EQ(std::string(peer.name), software_prefix(PEER_PRODUCT_SOFTWARE_P));
    else
      EXPECT_STREQ(peer.name, c.name);
    EXPECT_EQ(peer.version, c.version);
    EXPECT_STREQ(peer.versionText, c.version_text);
  }
}

TEST(SipPeer, a_fresh_record_stays_zero_for_an_unknown_peer) {
  PeerInfo peer{};
  classifyPeerUserAgent(&peer, "Unknown/1.0");
  EXPECT_EQ(peer.kind, PEER_UNKNOWN);
  EXPECT_EQ(peer.version, 0u);
  EXPECT_STREQ(peer.name, "");
  // A null User-Agent is accepted and leaves the record unknown.
  classifyPeerUserAgent(&peer, nullptr);
  EXPECT_EQ(peer.kind, PEER_UNKNOWN);
}

TEST(SipPeer, version_text_keeps_fifteen_characters) {
  PeerInfo peer{};
  // The version here is 17 characters long. The text keeps the first 15, which end at the 8, while
  // the packed value takes just the first four numbers.
  classifyPeerUserAgent(&peer, "LifeSize LS_RM1_1.2.3.4.5.6.7.8.9");
  EXPECT_EQ(peer.version, 0x01020304u);
  EXPECT_STREQ(peer.versionText, "1.2.3.4.5.6.7.8");
}

TEST(SipPeer, version_runs) {
  size_t length = 99;
  // The length covers the whole run, here nine characters, although the fifth number no longer
  // fits into the packed value.
  EXPECT_EQ(readVersionRun("1.2.3.4.5 rest", &length), 0x01020304u);
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(readVersionRun("4.1(2)x", &length), 0x04010200u);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(readVersionRun("x1.2", &length), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(readVersionRun(nullptr, &length), 0u);
  EXPECT_EQ(length, 0u);
  // At most 63 characters take part: the 64th is a digit that would change the third number.
  const std::string run = "1.2." + std::string(59, '0') + "5";
  // The run is 4 + 59 = 63 characters before the final 5. Had that 5 been read, the third byte
  // would be 05 instead of 00.
  EXPECT_EQ(readVersionRun(run.c_str(), &length), 0x01020000u);
  EXPECT_EQ(length, 63u);
  // A number above 255 is held at FF instead of spilling into its neighbour, and the length
  // pointer may be null.
  EXPECT_EQ(readVersionRun("300.7", nullptr), 0xFF070000u);
}

TEST(SipPeer, words_by_number) {
  size_t length = 99;
  const char* text = "  one\t two  three ";
  // The result points into the caller's text and is not terminated, so the length is needed to
  // know where the word ends. A run of blanks or tabs counts as one separator.
  EXPECT_EQ(nthWord(text, 0, &length), text + 2);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(nthWord(text, 1, &length), text + 7);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(nthWord(text, 2, &length), text + 12);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(nthWord(text, 3, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(nthWord("", 0, &length), nullptr);
  EXPECT_EQ(nthWord(nullptr, 0, &length), nullptr);
}

TEST(SipPeer, quirks_follow_the_kind_or_product) {
  struct QuirkCase {
    uint32_t kind;
    uint32_t product;
    bool PeerQuirks::*flag;
  };
  const QuirkCase kCases[] = {
      {PEER_NORVEX, 0, &PeerQuirks::fast_update_id_in_user_agent},
      {PEER_LIFESIZE, 0, &PeerQuirks::fast_update_id_in_user_agent},
      {PEER_EYEBEAM, 0, &PeerQuirks::retry_415_without_encryption},
      {PEER_UCCP, 0, &PeerQuirks::fast_update_info_not_allowed},
      {PEER_UCCP, 0, &PeerQuirks::refresh_with_reinvite},
      {PEER_UCCP, 0, &PeerQuirks::session_bandwidth_ct},
      {PEER_CORVANE, 0, &PeerQuirks::fixed_h264_answer},
      {PEER_VELDMARK, 0, &PeerQuirks::bfcp_never_connect},
      {PEER_VELDMARK, 35, &PeerQuirks::no_cif4},
      {PEER_AVAYA, 0, &PeerQuirks::omit_disabled_lines},
      {PEER_AETHRA, 0, &PeerQuirks::session_timer_off_on_reinvite},
      {PEER_ASTERISK, 0, &PeerQuirks::fast_update_timer_on_connect},
      {PEER_PAVO2, 37, &PeerQuirks::keep_update_refresh},
  };
  // A null peer yields a set with the tested flags off, which serves as the baseline for the
  // checks below.
  const PeerQuirks none = peerQuirks(nullptr);
  for (const QuirkCase& c : kCases) {
    PeerInfo peer{};
    peer.kind = c.kind;
    peer.product = c.product;
    const PeerQuirks quirks = peerQuirks(&peer);
    EXPECT_TRUE(quirks.*c.flag) << c.kind << "/" << c.product;
    EXPECT_FALSE(none.*c.flag);
  }
  PeerInfo polycom{};
  polycom.kind = PEER_POLYCOM;
  const PeerQuirks quirks = peerQuirks(&polycom);
  // Comparing the bytes covers the whole struct at once, so a flag added later is included without
  // a change here.
  EXPECT_EQ(std::memcmp(&quirks, &none, sizeof quirks), 0);
  // Goes through the classifier to show that its codes fit the lookup: one flag hangs on the
  // product, the other on the kind.
  PeerInfo nuro{};
  classifyPeerUserAgent(&nuro, "Veldmark Nuro");
  EXPECT_TRUE(peerQuirks(&nuro).no_cif4);
  EXPECT_TRUE(peerQuirks(&nuro).bfcp_never_connect);
}

}  // namespace
