// Comparisons, dotted addresses, trimming and digests of text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/sip_stack/sip_utils.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

TEST(SipText, case_insensitive_comparisons) {
  EXPECT_TRUE(equalsIgnoreCase("Application/SDP", "application/sdp"));
  EXPECT_FALSE(equalsIgnoreCase("application/sdpx", "application/sdp"));
  EXPECT_FALSE(equalsIgnoreCase("application/sd", "application/sdp"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  // A null pointer does not count as an empty string: the call must return false, although two
  // empty strings are equal.
  EXPECT_FALSE(equalsIgnoreCase(nullptr, ""));

  // Only the first 4096 characters of a longer text take part.
  SipLogCapture log;
  // Exactly 4096 characters is the longest text compared whole, so this first comparison must
  // leave the log empty. With "tail" added the text has 4100 characters; the last four are
  // dropped, the result is still true, and a trace line records the cut.
  const std::string constant(4096, 'a');
  EXPECT_TRUE(equalsIgnoreCase(std::string(4096, 'A').c_str(), constant.c_str()));
  EXPECT_TRUE(log.all().empty());
  EXPECT_TRUE(equalsIgnoreCase((std::string(4096, 'A') + "tail").c_str(), constant.c_str()));
  EXPECT_TRUE(log.contains(log_level_trace, "Truncated comparison string"));

  EXPECT_TRUE(startsWithIgnoreCase("Polycom HDX", "POLYCOM"));
  EXPECT_TRUE(startsWithIgnoreCase("abc", ""));
  EXPECT_FALSE(startsWithIgnoreCase("Poly", "polycom"));
  EXPECT_FALSE(startsWithIgnoreCase("x polycom", "polycom"));
  // A prefix of 4096 characters still matches, but one of 4097 is refused even though the text
  // really begins with it.
  const std::string word4096(4096, 'w');
  EXPECT_TRUE(startsWithIgnoreCase((word4096 + "x").c_str(), word4096.c_str()));
  EXPECT_FALSE(startsWithIgnoreCase((word4096 + "wx").c_str(), (word4096 + "w").c_str()));
}

struct Ipv4Case {
  const char* text;
  bool ok;
  uint32_t address;
};

// Leading zeros are read as decimal, so "010" gives 0x0A and not octal 8. A part may have three
// digits at most, which is why "0004" fails.
constexpr Ipv4Case kIpv4Cases[] = {
    {"192.0.2.1", true, 0xC0000201},  {"0.0.0.0", true, 0},
    {"255.255.255.255", true, 0xFFFFFFFF}, {"010.001.1.1", true, 0x0A010101},
    {"256.0.0.1", false, 0},          {"1.2.3", false, 0},
    {"1.2.3.4.5", false, 0},          {"1..2.3", false, 0},
    {" 1.2.3.4", false, 0},           {"1.2.3.4 ", false, 0},
    {"1.2.3.0004", false, 0},         {"", false, 0},
    {"a.b.c.d", false, 0},            {"-1.2.3.4", false, 0},
};

TEST(SipText, dotted_ipv4_addresses) {
  for (const Ipv4Case& c : kIpv4Cases) {
    // No row expects 7, so finding it afterwards proves that a failed parse left the output
    // untouched.
    uint32_t address = 7;
    EXPECT_EQ(parseDottedIpv4(c.text, &address), c.ok) << c.text;
    EXPECT_EQ(address, c.ok ? c.address : 7u) << c.text;
    EXPECT_EQ(isNumericIpv4(c.text, c.address), c.ok) << c.text;
  }
  EXPECT_FALSE(isNumericIpv4("192.0.2.1", 0xC0000202));
  EXPECT_FALSE(isNumericIpv4(nullptr, 0));
}

TEST(SipText, trimming) {
  char text[32] = " \t\r\n value  with blanks \r\n";
  trimBlanks(text);
  EXPECT_STREQ(text, "value  with blanks");
  std::strcpy(text, " \t ");
  trimBlanks(text);
  EXPECT_STREQ(text, "");
}

// In the accepted patterns dots and stars together number exactly three: "10.*.2" has two dots and
// one star. "10.1.2.*" has four and "10.1.2" only two.
TEST(SipText, address_patterns) {
  EXPECT_TRUE(isAddressPattern("10.1.2.3"));
  EXPECT_TRUE(isAddressPattern("10.*.2"));
  EXPECT_TRUE(isAddressPattern("***"));
  EXPECT_FALSE(isAddressPattern("10.1.2.*"));  // four wildcards
  EXPECT_FALSE(isAddressPattern("10.1.2"));
  EXPECT_FALSE(isAddressPattern("a.b.c.d"));
  EXPECT_TRUE(isZeroAddressPattern("0.0.0.0"));
  EXPECT_TRUE(isZeroAddressPattern("0.*.0"));
  EXPECT_FALSE(isZeroAddressPattern("0.0.0.1"));
}

// Taking the array by reference keeps its size of 16 in the type, which the range loop needs; a
// plain pointer would not compile.
std::string hex(const uint8_t (&digest)[16]) {
  std::string text;
  // Two hex digits and the terminating null.
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(SipText, md5_of_text_matches_rfc_1321_vectors) {
  uint8_t digest[16];
  md5OfText(digest, "");
  EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
  md5OfText(digest, "abc");
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  md5OfText(digest, "message digest");
  EXPECT_EQ(hex(digest), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
