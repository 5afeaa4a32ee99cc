// shared/misc/digest_calc.h: the RFC 2617 HTTP Digest computation shared by the
// SIP stack's client side and the embedded HTTP server: MD5 written as 32
// lower-case hex digits, HA1 (MD5 and MD5-sess), and the request digest (qop
// none, auth and auth-int). Everything works on texts and keeps no state.
// Threads: any.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/md5.h"

// 32 hex digits and a NUL.
constexpr size_t digest_hex_bytes = 2 * md5_digest_bytes + 1;

// The 16 digest bytes as 32 lower-case hex digits and a NUL.
void digest_to_hex(const uint8_t digest[md5_digest_bytes], char hex[digest_hex_bytes]);

// The MD5 of the parts joined by ":", as lower-case hex.
void digest_md5_hex(std::initializer_list<std::string_view> parts, char hex[digest_hex_bytes]);

// The MD5-sess session key: MD5(HA1 hex text ":" nonce ":" cnonce). Hashing the
// hex text (not the 16 raw bytes) is what RFC 2617 and every common client do.
void digest_session_ha1(std::string_view ha1_hex, std::string_view nonce, std::string_view cnonce,
                        char session_ha1[digest_hex_bytes]);

// True when `algorithm` names MD5-sess (case ignored).
bool digest_is_md5_sess(std::string_view algorithm);

// HA1 = MD5(username ":" realm ":" password); for "md5-sess" the session key
// over that HA1's hex text.
void digest_calc_ha1(std::string_view algorithm, std::string_view username, std::string_view realm,
                     std::string_view password, std::string_view nonce, std::string_view cnonce,
                     char ha1[digest_hex_bytes]);

// HA1 from a stored HA1 hex text: its first 32 characters (fewer when it is
// shorter), or for "md5-sess" the session key over them.
void digest_calc_ha1_from_hash(std::string_view algorithm, std::string_view ha1_hex, std::string_view nonce,
                               std::string_view cnonce, char ha1[digest_hex_bytes]);

// HA2 = MD5(method ":" uri), with ":" entity hash appended for qop "auth-int"
// (case ignored); response = MD5(HA1 ":" nonce ":" nc ":" cnonce ":" qop ":"
// HA2) when qop is not empty, else MD5(HA1 ":" nonce ":" HA2).
void digest_calc_response(std::string_view ha1_hex, std::string_view nonce, std::string_view nc,
                          std::string_view cnonce, std::string_view qop, std::string_view method,
                          std::string_view uri, std::string_view entity_hash_hex,
                          char response[digest_hex_bytes]);
