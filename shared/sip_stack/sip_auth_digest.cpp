// shared/sip_stack/sip_auth_digest.cpp: see sip_auth_digest.h.
#include "shared/sip_stack/sip_auth_digest.h"

#include <cstdint>

#include "shared/misc/print_engine.h"

// Computes Digest hashes by passing texts to the digest_calc functions, keeping nothing between
// calls. Callers build HA1 first, may turn it into a session key, and hand either one to
// digestResponse.
void digestMd5Hex(std::initializer_list<std::string_view> parts, char hex[digest_hex_bytes]) {
  digest_md5_hex(parts, hex);
}

void digestHa1(std::string_view user, std::string_view realm, std::string_view password,
               char ha1[digest_hex_bytes]) {
  digestMd5Hex({user, realm, password}, ha1);
}

void digestSessionHa1(std::string_view ha1, std::string_view nonce, std::string_view cnonce,
                      char sessionHa1[digest_hex_bytes]) {
  digest_session_ha1(ha1, nonce, cnonce, sessionHa1);
}

void digestResponse(std::string_view ha1, const DigestRequest& request,
                    char response[digest_hex_bytes]) {
  char bodyHash[digest_hex_bytes] = "";
  // The body is hashed only for auth-int; otherwise the hash text stays empty.
  if (request.qop == AUTH_QOP_AUTH_INT) digest_md5_hex({request.body}, bodyHash);
  char nonceCount[9] = "";
  // Eight hex digits and a NUL fill the nine bytes: a count of 10 gives "0000000a". Without qop it
  // stays empty.
  if (request.qop != AUTH_QOP_NONE) (void)print_typed_to_buffer(nonceCount, "%08x", request.nonceCount);
  const std::string_view qop = request.qop == AUTH_QOP_NONE ? std::string_view() : authQopName(request.qop);
  digest_calc_response(ha1, request.nonce, nonceCount, request.cnonce, qop, request.method, request.uri,
                       bodyHash, response);
}
