// shared/sip_stack/sip_auth_digest.h: the RFC 2617 Digest computation (MD5 and
// MD5-sess, qop none, auth and auth-int) on texts, without any state: the
// AuthState that answers a challenge supplies the texts and keeps the session
// key. Hex digests are 32 lower-case digits and a NUL.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "shared/misc/digest_calc.h"
#include "shared/sip_stack/sip_auth_challenge.h"

// The MD5 of the parts joined by ":", as lower-case hex (digest_md5_hex).
void digestMd5Hex(std::initializer_list<std::string_view> parts, char hex[digest_hex_bytes]);

// HA1 = MD5(user ":" realm ":" password).
void digestHa1(std::string_view user, std::string_view realm, std::string_view password,
               char ha1[digest_hex_bytes]);
// The MD5-sess session key: MD5(HA1 ":" nonce ":" cnonce).
void digestSessionHa1(std::string_view ha1, std::string_view nonce, std::string_view cnonce,
                      char sessionHa1[digest_hex_bytes]);

// What a request's response depends on besides HA1.
struct DigestRequest {
  std::string_view method;
  std::string_view uri;
  std::string_view nonce;
  std::string_view cnonce;
  uint32_t nonceCount = 0;  // written as "%08x"
  AuthQop qop = AUTH_QOP_NONE;
  std::string_view body;  // hashed with auth-int; empty when the request has none
};

// HA2 = MD5(method ":" uri), with auth-int MD5(method ":" uri ":" MD5(body));
// without qop MD5(HA1 ":" nonce ":" HA2), else
// MD5(HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2).
void digestResponse(std::string_view ha1, const DigestRequest& request,
                    char response[digest_hex_bytes]);
