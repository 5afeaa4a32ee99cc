// WWW-Authenticate / Proxy-Authenticate / Authentication-Info values: what is
// read, what is refused and the warning each refusal logs.
#include "shared/sip_stack/sip_auth_challenge.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/misc/log_output.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// Feeds authentication header values to parseAuthenticateHeader and checks both outcomes: the
// fields read from an accepted value, and the warning and refusal count that go with a refused
// one. Most inputs are rows of one table, built by accepted and refused and run one by one through
// a parameterised test. Separate tests cover the NTLM fields that the table has no columns for,
// the longest values that still fit, the version range and the choice between offered qop values.
// This prefix is joined with a row's reason to give the full warning text.
const std::string kFailed = "Authentication header parsing failed - ";

// The helpers below fill this by position, so the order of the fields must stay in step with their
// return statements.
struct ChallengeCase {
  std::string text;
  std::string refusal;  // "-": accepted; "": refused without a message
  AuthScheme scheme = AUTH_SCHEME_NONE;
  std::string realm;
  std::string nonce;
  AuthAlgorithm algorithm = AUTH_ALGORITHM_NOT_GIVEN;
  uint8_t qopOffers = 0;
};

std::string repeat(char c, size_t count) {
  return std::string(count, c);
}

// The defaults stand for a parameter the header does not give, so a row names only what its text
// contains. An empty realm means that hasRealm must be 0.
ChallengeCase accepted(std::string text, AuthScheme scheme, std::string realm,
                       std::string nonce = "", AuthAlgorithm algorithm = AUTH_ALGORITHM_NOT_GIVEN,
                       uint8_t qopOffers = 0) {
  return {std::move(text), "-", scheme, std::move(realm), std::move(nonce), algorithm, qopOffers};
}
// `reason` "" is a refusal without a message.
ChallengeCase refused(std::string text, std::string reason) {
  // The values after the reason are fillers: the test does not look at the parsed fields once a
  // refusal is expected.
  return {
      std::move(text), std::move(reason), AUTH_SCHEME_NONE, "", "", AUTH_ALGORITHM_NOT_GIVEN, 0};
}

// The rows pin down the reading rules. Scheme and parameter names match in any case, values may be
// quoted or bare, stray commas are skipped, and text after a closing quote is ignored up to the
// next comma. A scheme must be followed by a space: with a tab, or with an unknown scheme, the
// value is refused silently. Length limits are tested from both sides where a pair is given: a
// realm of 128 characters passes and one of 129 is refused.
const ChallengeCase kCases[] = {
    // RFC 2617 3.5, as its server sends it.
    accepted("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
             AUTH_SCHEME_DIGEST, "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
             AUTH_ALGORITHM_NOT_GIVEN, auth_qop_offers_auth | auth_qop_offers_auth_int),
    accepted("DIGEST REALM=biloxi.com,NONCE=abc,ALGORITHM=md5", AUTH_SCHEME_DIGEST, "biloxi.com",
             "abc", AUTH_ALGORITHM_MD5),
    accepted("Digest realm=\"r\", algorithm=\"MD5-sess\", qop=\" auth-int\"", AUTH_SCHEME_DIGEST,
             "r", "", AUTH_ALGORITHM_MD5_SESS, auth_qop_offers_auth_int),
    accepted("Digest ,, realm=\"r\" ignored text, stale=FALSE,nonce=n,", AUTH_SCHEME_DIGEST, "r",
             "n"),
    accepted("Basic realm=\"WallyWorld\"", AUTH_SCHEME_BASIC, "WallyWorld"),
    refused("Digest", "header too short"),
    refused("Basic", "header too short"),
    refused("Digest     ", "no parameters found"),
    refused("Digest , ,\r\n", "no parameters found"),
    refused("Bearer realm=\"x\"", ""),
    refused("Digest\trealm=\"x\"", ""),
    refused("Digest realm", "non label/value pair"),
    refused("Digest realm nonce=\"n\"", "non label/value pair"),
    refused("Digest realm=\"open", "unterminated quotes in value"),
    refused("Digest realm=a=b", "'=' symbol after value"),
    refused("Digest realm=\"\"", "bad value"),
    refused("Digest realm=, nonce=n", "bad value"),
    refused("Digest realm=\"r\", algorithm=SHA-256", "unknown auth algorithm"),
    refused("Digest realm=\"r\", algorithm=MD5-sessx", "unknown auth algorithm"),
    accepted("Digest realm=\"" + repeat('r', 128) + "\"", AUTH_SCHEME_DIGEST, repeat('r', 128)),
    refused("Digest realm=\"" + repeat('r', 129) + "\"", "realm too long"),
    accepted("Digest nonce=\"" + repeat('n', 128) + "\"", AUTH_SCHEME_DIGEST, "", repeat('n', 128)),
    refused("Digest nonce=\"" + repeat('n', 129) + "\"", "nonce too long"),
    refused("Digest opaque=\"" + repeat('o', 257) + "\"", "opaque too long"),
    refused("NTLM targetname=\"" + repeat('t', 129) + "\"", "targetname too long"),
    refused("NTLM gssapi-data=\"" + repeat('g', 513) + "\"", "gssapi-data too long"),
    refused("NTLM version=0", "version format not understood"),
    refused("NTLM version=x", "version format not understood"),
    // Reflected into our own quoted header: a line break, a quote or a
    // backslash would break out of it.
    refused("Digest realm=\"a\r\nX-Injected: 1\", nonce=\"n\"", "bad value"),
    refused("Digest realm=a\"b, nonce=\"n\"", "bad value"),
    refused("Digest realm=\"a\\\", nonce=\"n\"", "bad value"),
};

class AuthChallengeTest : public ::testing::TestWithParam<ChallengeCase> {
 protected:
  SipLogCapture log;
};

TEST_P(AuthChallengeTest, ReadsOrRefusesWithItsWarning) {
  const ChallengeCase& expected = GetParam();
  log.clear();
  // The counter is not reset between cases, so each case compares against the value it found and
  // not against a fixed number.
  const uint32_t refusalsBefore = authChallengeRefusals().load();
  AuthChallenge challenge;
  const bool parsed = parseAuthenticateHeader(expected.text, &challenge);
  if (expected.refusal == "-") {
    ASSERT_TRUE(parsed);
    EXPECT_EQ(challenge.scheme, expected.scheme);
    EXPECT_EQ(challenge.realm, expected.realm);
    // An empty realm can stand for a missing one here because realm=\"\" is itself refused as a
    // bad value. The row with only a nonce of 128 characters therefore expects hasRealm 0.
    EXPECT_EQ(challenge.hasRealm, expected.realm.empty() ? 0 : 1);
    EXPECT_EQ(challenge.nonce, expected.nonce);
    EXPECT_EQ(challenge.algorithm, expected.algorithm);
    EXPECT_EQ(challenge.qopOffers, expected.qopOffers);
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(authChallengeRefusals().load(), refusalsBefore);
    return;
  }
  EXPECT_FALSE(parsed);
  // There are two kinds of refusal. A Bearer value leaves neither a message nor a count, while a
  // bare \"Digest realm\" must log the prefix followed by \"non label/value pair\" and raise the
  // counter by exactly one.
  if (expected.refusal.empty()) {
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(authChallengeRefusals().load(), refusalsBefore);
  } else {
    EXPECT_TRUE(log.contains(log_level_warning, kFailed + expected.refusal));
    EXPECT_EQ(authChallengeRefusals().load(), refusalsBefore + 1);
  }
}

// Each row becomes a test of its own, so a failing ASSERT in one row does not keep the others from
// running.
INSTANTIATE_TEST_SUITE_P(Values, AuthChallengeTest, ::testing::ValuesIn(kCases));

TEST(AuthChallenge, NtlmChallengeKeepsTargetVersionAndGssapiData) {
  AuthChallenge challenge;
  ASSERT_TRUE(parseAuthenticateHeader(
      "NTLM realm=\"SIP Communications Service\", targetname=\"sip.example.com\", version=3, "
      "opaque=\"0A1B\", qop=\"auth\", gssapi-data=\"TlRMTVNTUAACAAAA\"",
      &challenge));
  EXPECT_EQ(challenge.scheme, AUTH_SCHEME_NTLM);
  // The quotes are not part of the stored value, and the space-separated words of the realm stay
  // together.
  EXPECT_STREQ(challenge.realm, "SIP Communications Service");
  EXPECT_STREQ(challenge.targetname, "sip.example.com");
  EXPECT_EQ(challenge.hasTargetname, 1);
  EXPECT_EQ(challenge.version, 3);
  EXPECT_STREQ(challenge.opaque, "0A1B");
  EXPECT_EQ(challenge.hasOpaque, 1);
  EXPECT_EQ(challenge.qopOffers, auth_qop_offers_auth);
  EXPECT_STREQ(challenge.gssapiData, "TlRMTVNTUAACAAAA");
}

TEST(AuthChallenge, LongestFieldsFitExactly) {
  AuthChallenge challenge;
  // These are the largest accepted lengths: the table refuses 257, 513 and 129 characters for the
  // same three fields. Comparing the whole strings also shows that the last character is not cut
  // off, for quoted and bare values alike.
  const std::string opaque = repeat('o', 256);
  const std::string gssapi = repeat('g', 512);
  const std::string target = repeat('t', 128);
  ASSERT_TRUE(parseAuthenticateHeader(
      "NTLM opaque=\"" + opaque + "\", gssapi-data=" + gssapi + ", targetname=" + target,
      &challenge));
  EXPECT_EQ(challenge.opaque, opaque);
  EXPECT_EQ(challenge.gssapiData, gssapi);
  EXPECT_EQ(challenge.targetname, target);
}

// An 8-bit field must not take 256 as version 0 or 259 as version 3.
TEST(AuthChallenge, RejectsVersionThatWrapsTheEightBitField) {
  SipLogCapture log;
  AuthChallenge challenge;
  // 255 is the largest number the field can hold and must be read unchanged. 259 would leave 3 in
  // eight bits (259 - 256), which is a version the parser accepts elsewhere, so the range has to
  // be checked before the value is narrowed.
  EXPECT_TRUE(parseAuthenticateHeader("NTLM version=255", &challenge));
  EXPECT_EQ(challenge.version, 255);
  AuthChallenge wrapped;
  EXPECT_FALSE(parseAuthenticateHeader("NTLM version=259", &wrapped));
  EXPECT_TRUE(log.contains(kFailed + "version format not understood"));
}

TEST(AuthChallenge, SelectsAuthOverAuthInt) {
  // The argument is a set of bits, so both offers can be present at once. auth wins whenever its
  // bit is set, auth-int is taken only when it stands alone, and no bits at all give
  // AUTH_QOP_NONE.
  EXPECT_EQ(authSelectQop(auth_qop_offers_auth | auth_qop_offers_auth_int), AUTH_QOP_AUTH);
  EXPECT_EQ(authSelectQop(auth_qop_offers_auth_int), AUTH_QOP_AUTH_INT);
  EXPECT_EQ(authSelectQop(0), AUTH_QOP_NONE);
}

}  // namespace
