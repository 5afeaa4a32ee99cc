// The stack's shared NTLM contexts: opening, sharing and releasing them, the
// exchange's states, and the NTLM Authorization headers.
#include "shared/sip_stack/sip_authentication.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_auth_state.h"
#include "tests/shared/sip_stack/sip_stack_fixture.h"

namespace {

using sip_stack_test::SipStackFixture;

constexpr char kNtlmChallenge[] =
    "NTLM realm=\"SIP Communications Service\", targetname=\"sip.example.com\", version=3";
constexpr char kNtlmSecondLeg[] =
    "NTLM realm=\"SIP Communications Service\", targetname=\"sip.example.com\", version=3, "
    "opaque=\"8E0C7B1A\", gssapi-data=\"TlRMTVNTUAACAAAAAAAAADgAAAA=\"";
constexpr char kNtlmEstablished[] =
    "NTLM rspauth=\"01000000000000005CD32B96B59E12AB\", srand=\"3E9E9D20\", snum=\"1\", "
    "opaque=\"8E0C7B1A\", qop=\"auth\", realm=\"SIP Communications Service\", "
    "targetname=\"sip.example.com\"";

std::string write(AuthState& state, const AuthRequest& request, bool expectWritten = true) {
  char storage[4096];
  TextBuffer buffer = text_buffer_over(storage);
  EXPECT_EQ(state.writeHeader(&buffer, request), expectWritten);
  return std::string(storage, static_cast<size_t>(buffer.length));
}

class SharedAuthenticationTest : public SipStackFixture {
 protected:
  void SetUp() override {
    SipStackFixture::SetUp();
    for (AuthState* state : {&alice, &aliceAgain, &bob, &carol}) state->init(&sipStack());
    ASSERT_TRUE(alice.setCredentials("alice@example.com", "secret"));
    ASSERT_TRUE(aliceAgain.setCredentials("alice@example.com", "secret"));
    ASSERT_TRUE(bob.setCredentials("bob@example.com", "secret"));
    ASSERT_TRUE(carol.setCredentials("carol@example.com", "secret"));
    alice.setLocalAddress(0xC0000201);
  }
  void TearDown() override {
    // The contexts go with the stack: give every link back first.
    for (AuthState* state : {&alice, &aliceAgain, &bob, &carol}) state->reset();
    for (uint32_t i = 0; Authentication* context = sipStack().authenticationAt(i); ++i)
      EXPECT_FALSE(context->inUse()) << "context " << i;
    SipStackFixture::TearDown();
  }

  AuthState alice, aliceAgain, bob, carol;
};

TEST_F(SharedAuthenticationTest, SameCredentialsShareOneCountedContext) {
  alice.onChallenge(kNtlmChallenge);
  Authentication* context = alice.sharedContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context, sipStack().authenticationAt(0));
  EXPECT_EQ(context->references(), 1u);
  EXPECT_TRUE(context->matches("alice@example.com", "secret"));

  // Another dialog with the same credentials finds it before any challenge.
  EXPECT_TRUE(aliceAgain.canAuthenticate(true, true));
  EXPECT_EQ(aliceAgain.sharedContext(), context);
  EXPECT_EQ(aliceAgain.scheme(), AUTH_SCHEME_NTLM);
  EXPECT_EQ(context->references(), 2u);

  // Other credentials open the next one; the pool (one per registration) then
  // runs out and the third user gets none.
  bob.onChallenge(kNtlmChallenge);
  EXPECT_EQ(bob.sharedContext(), sipStack().authenticationAt(1));
  carol.onChallenge(kNtlmChallenge);
  EXPECT_EQ(carol.sharedContext(), nullptr);
  EXPECT_FALSE(carol.canAuthenticate(true, true));

  alice.reset();
  EXPECT_EQ(alice.sharedContext(), nullptr);
  EXPECT_EQ(context->references(), 1u);
  aliceAgain.reset();
  EXPECT_FALSE(context->inUse());
  EXPECT_FALSE(context->matches("alice@example.com", "secret"));

  // The freed context is there for the next user.
  carol.onChallenge(kNtlmChallenge);
  EXPECT_EQ(carol.sharedContext(), context);
}

// The context keeps as much of the password as an AuthState does, so a
// password of the longest accepted length still finds its context.
TEST_F(SharedAuthenticationTest, LongestPasswordStillMatchesItsContext) {
  const std::string password(auth_password_bytes - 1, 'p');
  ASSERT_TRUE(alice.setCredentials("alice@example.com", password.c_str()));
  ASSERT_TRUE(aliceAgain.setCredentials("alice@example.com", password.c_str()));
  alice.onChallenge(kNtlmChallenge);
  ASSERT_NE(alice.sharedContext(), nullptr);
  EXPECT_TRUE(aliceAgain.canAuthenticate(true, true));
  EXPECT_EQ(aliceAgain.sharedContext(), alice.sharedContext());
  EXPECT_EQ(alice.sharedContext()->references(), 2u);
}

TEST_F(SharedAuthenticationTest, NoContextWithoutAUserName) {
  AuthState anonymous;
  anonymous.init(&sipStack());
  anonymous.onChallenge(kNtlmChallenge);
  EXPECT_EQ(anonymous.sharedContext(), nullptr);
  EXPECT_FALSE(anonymous.canAuthenticate(true, true));
  for (uint32_t i = 0; Authentication* context = sipStack().authenticationAt(i); ++i)
    EXPECT_FALSE(context->inUse());
}

// First leg: an empty gssapi-data; the second challenge's data cannot be
// answered while the NTLM layer has no cryptography, which makes the context
// unready.
TEST_F(SharedAuthenticationTest, ExchangeStatesAndFirstLegHeader) {
  alice.resetAs(true);
  ASSERT_TRUE(alice.setCredentials("alice@example.com", "secret"));
  alice.onChallenge(kNtlmChallenge);
  Authentication* context = alice.sharedContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->state(), AUTHENTICATION_INITIAL);
  ASSERT_TRUE(alice.canAuthenticate(true, false));
  EXPECT_FALSE(alice.canAuthenticate(false, false));  // not established

  alice.noteRequest(1);
  EXPECT_EQ(write(alice, AuthRequest{}),
            "Proxy-Authorization: NTLM realm=\"SIP Communications Service\", "
            "targetname=\"sip.example.com\", gssapi-data=\"\"\r\n");
  EXPECT_EQ(context->state(), AUTHENTICATION_NEGOTIATING);
  EXPECT_EQ(alice.retryState(), AUTH_RETRY_IDLE);  // NTLM legs do not use up retries

  log().clear();
  alice.onChallenge(kNtlmSecondLeg);
  EXPECT_TRUE(log().contains("Unable to complete NTLM authentication - check username/password"));
  EXPECT_EQ(context->state(), AUTHENTICATION_RESPONDING);
  EXPECT_FALSE(context->responseIsReady());
  EXPECT_FALSE(alice.canAuthenticate(true, false));
}

TEST_F(SharedAuthenticationTest, EstablishedContextSignsEachRequest) {
  alice.onChallenge(kNtlmChallenge);
  alice.noteRequest(1);
  alice.onAuthenticationInfo(kNtlmEstablished);
  Authentication* context = alice.sharedContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->state(), AUTHENTICATION_ESTABLISHED);
  EXPECT_TRUE(alice.canAuthenticate(false, false));

  AuthRequest request;
  request.method = "BYE";
  request.callId = "1@192.0.2.1";
  request.cseq = 3;
  const std::string first = write(alice, request);
  const std::string second = write(alice, request);
  const std::string prefix =
      "Authorization: NTLM qop=\"auth\", realm=\"SIP Communications Service\", "
      "targetname=\"sip.example.com\", opaque=\"8E0C7B1A\", crand=\"";
  ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
  // Version 1 and the RC4 output, which the null back-end leaves zeroed.
  constexpr char kSignature[] = "01000000000000000000000000000000";
  EXPECT_EQ(first.substr(prefix.size() + 8),
            std::string("\", cnum=\"1\", response=\"") + kSignature + "\"\r\n")
      << first;
  EXPECT_EQ(second.substr(prefix.size() + 8),
            std::string("\", cnum=\"2\", response=\"") + kSignature + "\"\r\n")
      << second;
  EXPECT_EQ(context->signatureCount(), 3u);
  EXPECT_EQ(alice.lastHeader(), second);

  // Established stays established across requests; a new challenge starts over.
  alice.noteRequest(4);
  EXPECT_EQ(context->state(), AUTHENTICATION_ESTABLISHED);
  alice.onChallenge(kNtlmChallenge);
  EXPECT_EQ(context->state(), AUTHENTICATION_INITIAL);
}

TEST_F(SharedAuthenticationTest, AuthenticationInfoWithoutTargetnameIsIgnored) {
  alice.onChallenge(kNtlmChallenge);
  alice.onAuthenticationInfo("NTLM rspauth=\"01\", realm=\"SIP Communications Service\"");
  alice.onAuthenticationInfo("Digest realm=\"r\", targetname=\"t\"");
  EXPECT_EQ(alice.sharedContext()->state(), AUTHENTICATION_INITIAL);
}

TEST_F(SharedAuthenticationTest, NtlmHeaderNeedsALink) {
  carol.onChallenge(kNtlmChallenge);  // links carol
  bob.onChallenge(kNtlmChallenge);    // links bob
  alice.onChallenge(kNtlmChallenge);  // none left
  ASSERT_EQ(alice.sharedContext(), nullptr);
  EXPECT_EQ(write(alice, AuthRequest{}, false), "");
  EXPECT_STREQ(alice.lastHeader(), "");
}

}  // namespace
