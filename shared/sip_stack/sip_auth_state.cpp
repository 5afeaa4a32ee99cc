// shared/sip_stack/sip_auth_state.cpp: see sip_auth_state.h.
#include "shared/sip_stack/sip_auth_state.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/random.h"
#include "shared/misc/base64.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_transport.h"

namespace {

// Takes in challenges, decides whether a request may carry credentials, and writes the matching
// header. onChallenge stores Digest material in the AuthState itself, while NTLM material goes
// into an Authentication context that other states with the same credentials may share.
// noteRequest and mayRetry limit repeated Digest attempts; for NTLM, noteRequest moves the shared
// exchange forward instead. writeHeader depends on what the last challenge left behind, and builds
// its text in lastHeaderText before appending it to the caller's buffer.
template <size_t N>
void copyText(char (&field)[N], const char* text) {
  (void)copy_string_bounded(field, N, text != nullptr ? text : "");
}

// True when `field` holds what copyText would store from `source`.
template <size_t N>
bool storedEquals(const char (&field)[N], const char* source) {
  if (source == nullptr) source = "";
  // Only the part that fits is compared. With N = 65, a 70-character password is checked on its
  // first 64 characters, so setting it again does not count as a change.
  const size_t length = strnlen(source, N - 1);
  // The NUL check rejects a longer stored text: "alice2" does not equal "alice".
  return std::strncmp(field, source, length) == 0 && field[length] == '\0';
}

// A random word of two 16-bit halves, each below 65535.
uint32_t randomWord() {
  // The remainder is at most 65534 (0xfffe), so each half fits 16 bits and the OR below cannot mix
  // them: 0x1234 and 0xabcd give 0x1234abcd.
  const uint32_t high = platform_random_u32() % 65535;
  const uint32_t low = platform_random_u32() % 65535;
  return high << 16 | low;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr shortens the count when the text is shorter than the prefix, so a short or empty text
  // compares unequal instead of being read past its end.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void AuthState::init(SipStack* stack) {
  // With the link null, the release inside reset has nothing to give back.
  link = nullptr;
  reset();
  stackValue = stack;
}

void AuthState::reset() {
  // The reference goes back before the assignment below overwrites the pointer; otherwise the
  // context's count would never drop to 0 and its slot would stay taken.
  Authentication::release(&link);
  // The stack pointer is carried across the assignment, which would null it.
  SipStack* stack = stackValue;
  *this = AuthState{};
  stackValue = stack;
}

void AuthState::resetAs(bool proxy) {
  // The reset comes first because it clears the proxy flag too.
  reset();
  setProxy(proxy);
}

bool AuthState::setCredentials(const char* user, const char* password) {
  if (storedEquals(userText, user) && storedEquals(passwordText, password)) return false;
  copyText(userText, user);
  copyText(passwordText, password);
  return true;
}

void AuthState::noteChallengeTime() {
  // Whole seconds, rounded down: 5999 ms gives 5.
  challengeSeconds = static_cast<uint32_t>(platform_clock_utc_ms() / 1000);
}

void AuthState::onChallenge(const char* value) {
  noteChallengeTime();
  if (value == nullptr) return;
  AuthChallenge challenge;
  // Parsing into a local object means a bad value leaves the nonce, realm and scheme untouched.
  if (!parseAuthenticateHeader(value, &challenge)) return;
  if (challenge.scheme == AUTH_SCHEME_BASIC) {
    // Basic would hand the password in clear to whoever challenged (there is
    // no TLS under us), and a Basic challenge after a Digest one is the shape
    // of a downgrade. It is refused like an unknown scheme; the Digest
    // material already held stays, but this challenge goes unanswered.
    sipLog(log_level_warning,
           "Authentication challenge refused - Basic would send the password in clear");
    ++refusedChallenges;
    // This flag blocks both canAuthenticate and writeHeader until applyChallenge or a reset clears
    // it.
    lastChallengeRefused = 1;
    return;
  }
  applyChallenge(challenge);
}

void AuthState::applyChallenge(const AuthChallenge& challenge) {
  lastChallengeRefused = 0;
  // The count belongs to one nonce. formatDigest increments before use, so the first header after
  // a challenge carries nc=00000001.
  nonceCountValue = 0;
  // The MD5-sess key was hashed from the previous nonce, so it must be made again.
  forgetSessionKey();
  copyText(realm, challenge.realm);
  hasRealm = challenge.hasRealm;
  schemeValue = challenge.scheme;
  copyText(opaque, challenge.opaque);
  hasOpaque = challenge.hasOpaque;
  // Nonce, qop and algorithm change only with a Digest challenge. Older values may remain under
  // another scheme, so schemeValue must be consulted before they are used.
  if (challenge.scheme == AUTH_SCHEME_DIGEST) {
    copyText(nonce, challenge.nonce);
    qopValue = authSelectQop(challenge.qopOffers);
    algorithm = challenge.algorithm;
  } else if (challenge.scheme == AUTH_SCHEME_NTLM) {
    applyNtlmChallenge(challenge);
  }
}

Authentication* AuthState::linkSharedContext() {
  if (link != nullptr) return link;
  if (Authentication* found = findSharedAuthentication(*this)) {
    // A found context already has a holder, so this link adds its own reference. A newly opened
    // one starts with a count of 1, which is this link's; acquiring it as well would keep it from
    // ever being reset.
    found->acquire();
    link = found;
  } else {
    link = openSharedAuthentication(*this);
  }
  return link;
}

void AuthState::applyNtlmChallenge(const AuthChallenge& challenge) {
  Authentication* context = linkSharedContext();
  // No context means no stack, no user name, no free slot or refused credentials. The scheme is
  // already NTLM, but canAuthenticate stays false while the link is null.
  if (context == nullptr) return;
  // These fields belong to the shared context, so the new realm and target apply to each state
  // linked to it, not just to this one.
  copyText(context->realm, challenge.realm);
  context->hasRealm = challenge.hasRealm;
  copyText(context->opaque, challenge.opaque);
  context->hasOpaque = challenge.hasOpaque;
  context->qopOffers = challenge.qopOffers;
  context->version = challenge.version;
  copyText(context->targetname, challenge.targetname);

  // The exchange state tells which leg this challenge belongs to, since a server's challenge
  // header is parsed the same way for both.
  switch (context->exchangeState) {
    case AUTHENTICATION_NEGOTIATING:
    case AUTHENTICATION_RESPONDING: {
      // The second leg: the server's challenge turns into our answer.
      const int32_t length =
          NTLM_createResponseData(&context->credentials, challenge.gssapiData, context->gssapi,
                                  static_cast<int32_t>(sizeof context->gssapi));
      if (length >= 0) {
        // isReady needs this flag in the negotiating and responding states; it lets the next
        // request carry the answer.
        context->responseReady = 1;
      } else {
        sipLog(log_level_warning,
               "Unable to complete NTLM authentication - check username/password");
        context->responseReady = 0;
        context->gssapi[0] = '\0';
        // Responding with no answer ready makes isReady false, so requests stop carrying NTLM
        // credentials. A later challenge enters this same case and tries again.
        context->exchangeState = AUTHENTICATION_RESPONDING;
      }
      break;
    }
    case AUTHENTICATION_INITIAL:
    case AUTHENTICATION_ESTABLISHED: {
      // A new exchange: the next request carries the first leg.
      context->exchangeState = AUTHENTICATION_INITIAL;
      context->responseReady = 0;
      context->gssapi[0] = '\0';
      const int32_t result = NTLM_createRequestData(&context->credentials, nullptr, context->gssapi,
                                                    static_cast<int32_t>(sizeof context->gssapi));
      if (result < 0) {
        sipLog(log_level_warning, "NTLM_createRequestData %i error in authentication header",
               result);
        // The initial state would count as ready as soon as a realm is known. Moving to responding
        // with responseReady 0 keeps canAuthenticate false after the failure.
        context->exchangeState = AUTHENTICATION_RESPONDING;
      }
      break;
    }
  }
}

void AuthState::onAuthenticationInfo(const char* value) {
  noteChallengeTime();
  if (value == nullptr) return;
  AuthChallenge info;
  if (!parseAuthenticateHeader(value, &info)) return;
  // Realm and target name are both part of the text that formatNtlm signs, so a value lacking
  // either cannot establish the context.
  if (info.scheme != AUTH_SCHEME_NTLM || !info.hasRealm || !info.hasTargetname) return;
  Authentication* context = linkSharedContext();
  if (context == nullptr) return;
  copyText(context->realm, info.realm);
  context->hasRealm = info.hasRealm;
  copyText(context->opaque, info.opaque);
  context->hasOpaque = info.hasOpaque;
  context->qopOffers = info.qopOffers;
  copyText(context->targetname, info.targetname);
  // From here formatNtlm signs each request instead of sending gssapi-data.
  context->exchangeState = AUTHENTICATION_ESTABLISHED;
}

bool AuthState::canAuthenticate(bool forRequest, bool allowShared) {
  if (userText[0] == '\0') return false;
  if (lastChallengeRefused != 0) return false;
  // A state never challenged itself can join a context opened by another one with the same user
  // and password. This call therefore may take a reference and switch the scheme to NTLM.
  if (allowShared && link == nullptr) {
    if (Authentication* found = findSharedAuthentication(*this)) {
      found->acquire();
      link = found;
      schemeValue = AUTH_SCHEME_NTLM;
    }
  }
  switch (schemeValue) {
    case AUTH_SCHEME_NTLM:
      // Without forRequest only an established context will do; with it, a pending leg of the
      // exchange is enough.
      return link != nullptr && link->isReady(forRequest);
    case AUTH_SCHEME_DIGEST:
      // Both texts go into the hash, so a Digest answer needs a realm and a nonce that is not
      // empty.
      return hasRealm != 0 && nonce[0] != '\0';
    default:
      return false;
  }
}

void AuthState::noteRequest(uint32_t cseq) {
  // A repeated call with the same CSeq changes nothing; otherwise one request could move the NTLM
  // exchange on by two legs.
  if (cseq == lastNotedCSeq) return;
  lastNotedCSeq = cseq;
  // Only schemes other than NTLM use the retry state. NTLM takes several round trips by design,
  // and its progress is kept in exchangeState.
  if (schemeValue != AUTH_SCHEME_NTLM) {
    retry = AUTH_RETRY_CREDENTIALS_SENT;
    return;
  }
  if (link == nullptr) return;
  switch (link->exchangeState) {
    case AUTHENTICATION_INITIAL:
      link->exchangeState = AUTHENTICATION_NEGOTIATING;
      break;
    case AUTHENTICATION_ESTABLISHED:
      break;
    // Negotiating moves to responding, and responding stays there. The first leg thus goes initial
    // to negotiating, the second negotiating to responding.
    default:
      link->exchangeState = AUTHENTICATION_RESPONDING;
      break;
  }
}

void AuthState::noteFinalResponse() {
  retry = AUTH_RETRY_IDLE;
  // Grants one further attempt for a later challenge, such as one sent when the nonce has expired.
  retryAllowance = 1;
  hasOpaque = 0;
}

bool AuthState::mayRetry(uint32_t cseq) {
  // The request with this CSeq has already been noted, so asking again uses up no allowance.
  if (cseq == lastNotedCSeq) return true;
  switch (retry) {
    case AUTH_RETRY_IDLE:
      return true;
    case AUTH_RETRY_CREDENTIALS_SENT: {
      // The allowance is spent on reading. After a reset it is 0, so a challenge to the first
      // credentials sent is final. After a noteFinalResponse it is 1: the next challenge may be
      // answered once, and another straight after it may not.
      const bool allowed = retryAllowance != 0;
      retryAllowance = 0;
      return allowed;
    }
    default:
      return false;
  }
}

bool AuthState::realmMatches(const char* value) const {
  if (value == nullptr) return false;
  AuthChallenge challenge;
  if (!parseAuthenticateHeader(value, &challenge)) return false;
  // The comparison is exact, including case. The parsed challenge is local, so nothing stored
  // changes.
  return std::strcmp(challenge.realm, realm) == 0;
}

void AuthState::digestResponse(std::string_view method, std::string_view uri,
                               std::string_view cnonceText, uint32_t nonceCount,
                               std::string_view body, char out[digest_hex_bytes]) {
  char ha1[digest_hex_bytes];
  digestHa1(userText, realm, passwordText, ha1);
  if (algorithm == AUTH_ALGORITHM_MD5_SESS) {
    // The session key is made once per challenge, from the cnonce of the
    // first request that answers it.
    if (sessionHa1[0] == '\0') digestSessionHa1(ha1, nonce, cnonceText, sessionHa1);
    // The session key takes HA1's place. Later requests bring a new cnonce for the response, yet
    // still use the key made from the first one.
    std::memcpy(ha1, sessionHa1, sizeof ha1);
  }
  DigestRequest request;
  request.method = method;
  request.uri = uri;
  request.nonce = nonce;
  request.cnonce = cnonceText;
  request.nonceCount = nonceCount;
  request.qop = qopValue;
  request.body = body;
  ::digestResponse(ha1, request, out);
}

void AuthState::setDigestUri(const Transit* transit) {
  // A null transit gives an empty text, which has neither prefix, so the branch below can use
  // transit without checking it.
  const std::string_view text = transit != nullptr ? transit->uriText : "";
  if (startsWith(text, "sip:") || startsWith(text, "sips:")) {
    copyText(digestUri, transit->uriText);
    return;
  }
  // The same scheme as the Request-URI the server hashes.
  const char* scheme = "sip";
  if (transit != nullptr && transit->route != nullptr)
    scheme = schemeName(transit->route->transport, SipTextCase::lower);
  (void)print_typed_to_buffer(digestUri, "%s:%s", scheme, text);
}

const char* AuthState::headerName() const {
  return proxyFlag ? "Proxy-Authorization" : "Authorization";
}

void AuthState::formatDigest(TextBuffer* header, const AuthRequest& request) {
  // Incremented before hashing, because the nc in the header must be the number the response was
  // computed with.
  ++nonceCountValue;
  (void)print_typed_to_buffer(cnonce, "%08x%08x", randomWord(), randomWord());
  // Must come before digestResponse, which hashes digestUri; the header then repeats the same
  // text.
  setDigestUri(request.transit);
  digestResponse(request.method != nullptr ? request.method : "", digestUri, cnonce,
                 nonceCountValue, request.body, response);

  (void)text_buffer_print_typed(header,
                                "%s: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", "
                                "uri=\"%s\", response=\"%s\"",
                                headerName(), userText, realm, nonce, digestUri, response);
  // The algorithm is named only when the challenge named one.
  if (algorithm != AUTH_ALGORITHM_NOT_GIVEN)
    (void)text_buffer_print_typed(header, ", algorithm=%s",
                                  algorithm == AUTH_ALGORITHM_MD5_SESS ? "MD5-sess" : "MD5");
  // Uses the same cnonce and count as the hash above, since the server needs both to repeat the
  // computation.
  if (qopValue != AUTH_QOP_NONE)
    (void)text_buffer_print_typed(header, ", qop=%s, nc=%08x, cnonce=\"%s\"", authQopName(qopValue),
                                  nonceCountValue, cnonce);
  if (hasOpaque) (void)text_buffer_print_typed(header, ", opaque=\"%s\"", opaque);
  (void)text_buffer_puts(header, "\r\n");
}

void AuthState::formatBasic(TextBuffer* header) {
  // Holds the longest pair exactly: 256 characters, a colon, 64 characters and a NUL make 322
  // bytes.
  char credentials[auth_user_bytes + auth_password_bytes];
  const int32_t length = print_typed_to_buffer(credentials, "%s:%s", userText, passwordText);
  // Four characters per started group of three bytes, and a NUL.
  char encoded[(sizeof credentials + 2) / 3 * 4 + 1];
  // The array has (322 + 2) / 3 * 4 + 1 = 433 bytes; one is held back from the encoder for the
  // NUL.
  const ptrdiff_t written =
      base64_encode(encoded, sizeof encoded - 1, reinterpret_cast<const uint8_t*>(credentials),
                    static_cast<size_t>(length));
  encoded[written > 0 ? written : 0] = '\0';
  (void)text_buffer_print_typed(header, "%s: Basic %s\r\n", headerName(), encoded);
}

bool AuthState::formatNtlm(TextBuffer* header, const AuthRequest& request) {
  if (link == nullptr) return false;
  Authentication& context = *link;
  (void)text_buffer_print_typed(header, "%s: NTLM ", headerName());
  const AuthQop contextQop = authSelectQop(context.qopOffers);
  if (contextQop != AUTH_QOP_NONE)
    (void)text_buffer_print_typed(header, "qop=\"%s\", ", authQopName(contextQop));
  (void)text_buffer_print_typed(header, "realm=\"%s\", targetname=\"%s\", ", context.realm,
                                context.targetname);
  if (context.hasOpaque) (void)text_buffer_print_typed(header, "opaque=\"%s\", ", context.opaque);

  // During the handshake the header carries the context's gssapi-data and no signature; on the
  // first leg that data is what NTLM_createRequestData produced.
  if (context.exchangeState != AUTHENTICATION_ESTABLISHED) {
    (void)text_buffer_print_typed(header, "gssapi-data=\"%s\"\r\n", context.gssapi);
    return true;
  }
  // Eight hex digits and a NUL. The same value goes into the signed text and the header.
  char crand[9];
  (void)print_typed_to_buffer(crand, "%08x", randomWord());
  // Every part is bounded by its field (Call-ID, URIs and tags by the
  // dialog's), so the text fits.
  char signing[4096];
  TextBuffer text = text_buffer_over(signing);
  (void)text_buffer_print_typed(&text, "<NTLM><%s><%u><%s><%s><%s><%u><%s><%s><%s><%s>", crand,
                                context.cnum, context.realm, context.targetname,
                                request.callId != nullptr ? request.callId : "", request.cseq,
                                request.method != nullptr ? request.method : "",
                                request.fromUri != nullptr ? request.fromUri : "",
                                request.localTag != nullptr ? request.localTag : "",
                                request.remoteTag != nullptr ? request.remoteTag : "");
  // -1 marks a request and signs as "<>", while a response code of 200 signs as "<200>". The empty
  // brackets keep the field's place.
  if (request.responseCode == -1)
    (void)text_buffer_puts(&text, "<>");
  else
    (void)text_buffer_print_typed(&text, "<%d>", request.responseCode);
  // Unlike the code above, an expiry of 0 adds no field at all.
  if (request.expires != 0) (void)text_buffer_print_typed(&text, "<%u>", request.expires);

  char signature[ntlm_signature_bytes] = {};
  if (NTLM_signMessage(&context.credentials, signing, signature) < 0) signature[0] = '\0';
  (void)text_buffer_print_typed(header, "crand=\"%s\", cnum=\"%u\", response=\"%s\"\r\n", crand,
                                context.cnum, signature);
  // Raised only after the signed text and the header have both used the old value, which must
  // agree. The counter sits in the shared context, so linked states draw from one sequence.
  ++context.cnum;
  return true;
}

bool AuthState::writeHeader(TextBuffer* buffer, const AuthRequest& request) {
  // The header is made in the last-header storage, then appended: what the
  // ACK repeats is exactly what the request carried.
  TextBuffer header = text_buffer_over(lastHeaderText);
  // Cleared at once, so a scheme that writes nothing leaves lastHeader empty instead of showing
  // the previous request's header.
  lastHeaderText[0] = '\0';
  // A refused challenge is not answered with the credentials of an older one.
  bool written = lastChallengeRefused == 0;
  // After a refusal the switch sees scheme none and takes the default branch, whatever scheme is
  // still stored.
  switch (written ? schemeValue : AUTH_SCHEME_NONE) {
    case AUTH_SCHEME_DIGEST:
      formatDigest(&header, request);
      break;
    case AUTH_SCHEME_NTLM:
      written = formatNtlm(&header, request);
      break;
    default:
      written = false;
      break;
  }
  if (!written || text_buffer_room(&header) == 0) {
    // Nothing written, or a header that filled the storage and may be cut.
    lastHeaderText[0] = '\0';
    // Counts already raised by formatDigest or formatNtlm are not taken back, so the next header
    // skips a number.
    return false;
  }
  const size_t length = static_cast<size_t>(header.length);
  // With no buffer the result is false, yet the finished header stays available through
  // lastHeader.
  if (buffer == nullptr) return false;
  // A short append returns false, while lastHeaderText still holds the whole header.
  return text_buffer_append(buffer, lastHeaderText, length) == length;
}
