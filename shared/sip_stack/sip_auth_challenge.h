// shared/sip_stack/sip_auth_challenge.h: reading a WWW-Authenticate,
// Proxy-Authenticate or Authentication-Info value (Digest, Basic or NTLM) into
// an AuthChallenge. The values come from the network: every field is bounded
// and a value that could break the header we write back is refused.
// Threads: any; the parse keeps no state but the refusal counter (an atomic).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum AuthScheme : uint32_t {
  AUTH_SCHEME_NTLM = 0,
  AUTH_SCHEME_BASIC = 1,
  AUTH_SCHEME_DIGEST = 2,
  AUTH_SCHEME_NONE = 3,
};

enum AuthAlgorithm : uint32_t {
  AUTH_ALGORITHM_NOT_GIVEN = 0,
  AUTH_ALGORITHM_MD5 = 1,
  AUTH_ALGORITHM_MD5_SESS = 2,
};

// The qop a request uses (one of them); a challenge offers a set of bits.
enum AuthQop : uint8_t {
  AUTH_QOP_NONE = 0,
  AUTH_QOP_AUTH = 1,
  AUTH_QOP_AUTH_INT = 2,
};
constexpr uint8_t auth_qop_offers_auth = 0x01;
constexpr uint8_t auth_qop_offers_auth_int = 0x02;

// Field sizes in bytes, the terminating NUL included.
constexpr size_t auth_realm_bytes = 129;
constexpr size_t auth_opaque_bytes = 257;
constexpr size_t auth_targetname_bytes = 129;
constexpr size_t auth_nonce_bytes = 129;
constexpr size_t auth_gssapi_data_bytes = 513;

struct AuthChallenge {
  AuthScheme scheme = AUTH_SCHEME_NONE;
  char realm[auth_realm_bytes] = {};
  uint8_t hasRealm = 0;
  char opaque[auth_opaque_bytes] = {};
  uint8_t hasOpaque = 0;
  char targetname[auth_targetname_bytes] = {};
  uint8_t hasTargetname = 0;
  char nonce[auth_nonce_bytes] = {};
  AuthAlgorithm algorithm = AUTH_ALGORITHM_NOT_GIVEN;
  uint8_t qopOffers = 0;  // auth_qop_offers_* bits
  uint8_t version = 0;
  char gssapiData[auth_gssapi_data_bytes] = {};
};

// Reads `value` into `challenge` (which starts from a fresh AuthChallenge).
// False, with a warning "Authentication header parsing failed - ..." and the
// refusal counted, for a malformed value; false without a message for a
// scheme other than Digest, Basic and NTLM. On false the challenge may hold
// part of the value and must not be used.
[[nodiscard]] bool parseAuthenticateHeader(std::string_view value, AuthChallenge* challenge);

// The qop a request answers an offer with: auth when offered, else auth-int,
// else none.
AuthQop authSelectQop(uint8_t qopOffers);
// "auth", "auth-int", or "" for none.
const char* authQopName(AuthQop qop);

// Values refused with a warning, counted so that tests can assert each drop.
// Counts only grow.
std::atomic<uint32_t>& authChallengeRefusals();
