// shared/misc/digest_calc.cpp: see digest_calc.h.
#include "shared/misc/digest_calc.h"

#include <strings.h>

namespace {

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  // Comparing the sizes first rules out prefix matches, such as "auth" against "auth-int", and
  // keeps strncasecmp inside both views, which need not end in a NUL.
  return text.size() == word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

}  // namespace

void digest_to_hex(const uint8_t digest[md5_digest_bytes], char hex[digest_hex_bytes]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < md5_digest_bytes; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  // This is index 32, so the caller's array needs room for 33 characters.
  hex[2 * md5_digest_bytes] = '\0';
}

void digest_md5_hex(std::initializer_list<std::string_view> parts, char hex[digest_hex_bytes]) {
  Md5Context context;
  md5_init(&context);
  bool first = true;
  for (std::string_view part : parts) {
    // The separator depends on position, not content, so an empty part still leaves its colon:
    // "a", "" and "b" hash as "a::b".
    if (!first) md5_update(&context, ":", 1);
    md5_update(&context, part.data(), part.size());
    first = false;
  }
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &context);
  digest_to_hex(digest, hex);
}

void digest_session_ha1(std::string_view ha1_hex, std::string_view nonce, std::string_view cnonce,
                        char session_ha1[digest_hex_bytes]) {
  digest_md5_hex({ha1_hex, nonce, cnonce}, session_ha1);
}

bool digest_is_md5_sess(std::string_view algorithm) { return equals_ignoring_case(algorithm, "md5-sess"); }

void digest_calc_ha1(std::string_view algorithm, std::string_view username, std::string_view realm,
                     std::string_view password, std::string_view nonce, std::string_view cnonce,
                     char ha1[digest_hex_bytes]) {
  digest_md5_hex({username, realm, password}, ha1);
  if (!digest_is_md5_sess(algorithm)) return;
  char plain[digest_hex_bytes];
  for (size_t i = 0; i < digest_hex_bytes; ++i) plain[i] = ha1[i];
  // The length leaves out the NUL, so the session key covers just the 32 hex digits.
  digest_session_ha1(std::string_view(plain, digest_hex_bytes - 1), nonce, cnonce, ha1);
}

void digest_calc_ha1_from_hash(std::string_view algorithm, std::string_view ha1_hex, std::string_view nonce,
                               std::string_view cnonce, char ha1[digest_hex_bytes]) {
  // Cutting to 32 characters keeps the copy below and its NUL within the 33-byte output; a
  // 10-character text ends with its NUL at ha1[10].
  const std::string_view given = ha1_hex.substr(0, digest_hex_bytes - 1);
  if (digest_is_md5_sess(algorithm)) {
    // A stored hash replaces only the username, realm and password step; the session key still
    // depends on both nonces.
    digest_session_ha1(given, nonce, cnonce, ha1);
    return;
  }
  size_t i = 0;
  for (; i < given.size(); ++i) ha1[i] = given[i];
  ha1[i] = '\0';
}

void digest_calc_response(std::string_view ha1_hex, std::string_view nonce, std::string_view nc,
                          std::string_view cnonce, std::string_view qop, std::string_view method,
                          std::string_view uri, std::string_view entity_hash_hex,
                          char response[digest_hex_bytes]) {
  char ha2[digest_hex_bytes];
  // Any other qop, the empty one included, leaves the entity hash out of HA2.
  if (equals_ignoring_case(qop, "auth-int"))
    digest_md5_hex({method, uri, entity_hash_hex.substr(0, digest_hex_bytes - 1)}, ha2);
  else
    digest_md5_hex({method, uri}, ha2);
  // Without a qop, nc and cnonce are ignored. Otherwise qop is hashed in the caller's spelling,
  // although the test for auth-int above ignores case, so "AUTH-INT" and "auth-int" give different
  // responses.
  if (qop.empty())
    digest_md5_hex({ha1_hex, nonce, ha2}, response);
  else
    digest_md5_hex({ha1_hex, nonce, nc, cnonce, qop, ha2}, response);
}
