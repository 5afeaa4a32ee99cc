// shared/sip_stack/sip_auth_state.h: how a dialog or registration answers one
// kind of challenge (401 from a server, or 407 from a proxy): the credentials,
// the last challenge taken in, the retry discipline and the Authorization (or
// Proxy-Authorization) header of each request, in Digest or NTLM. Basic
// challenges are refused: answering one would send the password in clear.
//
// Per request the owner calls canAuthenticate, then, when the request carries
// credentials, noteRequest (CSeq) and writeHeader; per challenge onChallenge,
// mayRetry (CSeq + 1) and canAuthenticate; per final response other than 401
// and 407 noteFinalResponse. Request parsing hands Authentication-Info values
// to onAuthenticationInfo.
//
// Threads: the SIP main thread only.
// Ownership: the stack is borrowed; the link to a shared NTLM context is a
// counted reference that reset gives back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/sip_stack/sip_auth_challenge.h"
#include "shared/sip_stack/sip_auth_digest.h"
#include "shared/sip_stack/sip_authentication.h"

class SipStack;
struct TextBuffer;
struct Transit;

// The digest URI holds the whole transit URI text behind its scheme: a
// shortened URI would never match the Request-URI the server hashes.
constexpr size_t auth_digest_uri_bytes = 5 + 256 + 1;  // "sips:" + URI text + NUL
constexpr size_t auth_cnonce_bytes = 17;               // 16 hex digits
constexpr size_t auth_last_header_bytes = 2048;

enum AuthRetryState : uint32_t {
  AUTH_RETRY_IDLE = 0,
  AUTH_RETRY_CREDENTIALS_SENT = 2,
};

// What the header of one request is computed over.
struct AuthRequest {
  const char* method = "";
  const char* callId = "";
  uint32_t cseq = 0;
  const char* fromUri = "";
  const char* localTag = "";
  const char* remoteTag = "";
  uint32_t expires = 0;              // signed only when not 0
  const Transit* transit = nullptr;  // gives the digest URI
  std::string_view body;             // hashed with qop auth-int
  int32_t responseCode = -1;         // -1: the request answers no response
};

class AuthState {
 public:
  // Binds the stack (null: no shared NTLM contexts), no link, reset.
  void init(SipStack* stack);
  // Scheme none, every text and flag (the proxy flag and the credentials
  // too) cleared, counts 0, retry idle, the link given back. The stack stays.
  void reset();
  void resetAs(bool proxy);
  void setProxy(bool proxy) { proxyFlag = proxy ? 1 : 0; }

  // False when both equal the stored ones; else stores them (cut to 256 and
  // 64 characters) and returns true.
  bool setCredentials(const char* user, const char* password);
  void setLocalAddress(uint32_t address) { localAddressValue = address; }

  // A WWW-Authenticate or Proxy-Authenticate value. One that does not parse
  // leaves the state as it was (but for the challenge time). A Basic one is
  // refused (logged and counted): what was held stays, but canAuthenticate is
  // false until a challenge that can be answered comes.
  void onChallenge(const char* value);
  // The value of an Authentication-Info header of a received message.
  void onAuthenticationInfo(const char* value);

  [[nodiscard]] bool canAuthenticate(bool forRequest, bool allowShared);
  void noteRequest(uint32_t cseq);
  void noteFinalResponse();
  [[nodiscard]] bool mayRetry(uint32_t cseq);

  // Appends the header of the state's scheme to `buffer` and keeps its text as
  // the last header. False when nothing was written (no scheme, the latest
  // challenge refused, or NTLM without a link) or the buffer cut the header.
  [[nodiscard]] bool writeHeader(TextBuffer* buffer, const AuthRequest& request);
  // The last header written, empty when none.
  const char* lastHeader() const { return lastHeaderText; }

  // The Digest response of one request under the last challenge (the
  // MD5-sess session key is made from the first cnonce after it and kept).
  void digestResponse(std::string_view method, std::string_view uri, std::string_view cnonce,
                      uint32_t nonceCount, std::string_view body, char response[digest_hex_bytes]);

  // The Basic header of the stored credentials. No challenge selects it (a
  // Basic challenge is refused); it stays for a caller that chooses it itself.
  void formatBasic(TextBuffer* header);
  // Basic challenges refused since init or reset.
  uint32_t refusedChallengeCount() const { return refusedChallenges; }

  // Parses a challenge and compares its realm with the stored one.
  [[nodiscard]] bool realmMatches(const char* value) const;
  void forgetSessionKey() { sessionHa1[0] = '\0'; }
  // Seconds since 1970 when the last challenge or Authentication-Info came.
  uint32_t challengeTime() const { return challengeSeconds; }

  AuthScheme scheme() const { return schemeValue; }
  bool isProxy() const { return proxyFlag != 0; }
  const char* user() const { return userText; }
  const char* password() const { return passwordText; }
  uint32_t localAddress() const { return localAddressValue; }
  SipStack* stack() const { return stackValue; }
  Authentication* sharedContext() const { return link; }
  uint32_t nonceCount() const { return nonceCountValue; }
  AuthQop qop() const { return qopValue; }
  AuthRetryState retryState() const { return retry; }
  const char* lastResponse() const { return response; }

 private:
  void applyChallenge(const AuthChallenge& challenge);
  void applyNtlmChallenge(const AuthChallenge& challenge);
  // The link, found among the stack's contexts (acquired) or opened.
  Authentication* linkSharedContext();
  void setDigestUri(const Transit* transit);
  const char* headerName() const;
  void formatDigest(TextBuffer* header, const AuthRequest& request);
  bool formatNtlm(TextBuffer* header, const AuthRequest& request);
  void noteChallengeTime();

  SipStack* stackValue = nullptr;
  AuthScheme schemeValue = AUTH_SCHEME_NONE;
  uint8_t proxyFlag = 0;
  char userText[auth_user_bytes] = {};
  char passwordText[auth_password_bytes] = {};
  uint32_t localAddressValue = 0;  // IPv4, host order: the NTLM workstation name
  char nonce[auth_nonce_bytes] = {};
  char cnonce[auth_cnonce_bytes] = {};
  char realm[auth_realm_bytes] = {};
  char digestUri[auth_digest_uri_bytes] = {};
  char opaque[auth_opaque_bytes] = {};
  uint8_t hasOpaque = 0;
  uint8_t hasRealm = 0;
  char response[digest_hex_bytes] = {};
  char sessionHa1[digest_hex_bytes] = {};  // empty until the first header after a challenge
  char lastHeaderText[auth_last_header_bytes] = {};
  AuthQop qopValue = AUTH_QOP_NONE;
  AuthAlgorithm algorithm = AUTH_ALGORITHM_NOT_GIVEN;
  uint32_t nonceCountValue = 0;
  uint32_t challengeSeconds = 0;
  uint32_t lastNotedCSeq = 0;
  AuthRetryState retry = AUTH_RETRY_IDLE;
  uint8_t retryAllowance = 0;
  uint8_t lastChallengeRefused = 0;  // the latest challenge was one we do not answer
  uint32_t refusedChallenges = 0;
  Authentication* link = nullptr;
};
