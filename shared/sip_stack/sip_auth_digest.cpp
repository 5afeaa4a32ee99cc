// shared/sip_stack/sip_auth_digest.cpp: see sip_auth_digest.h.
#include "shared/sip_stack/sip_auth_digest.h"

#include <cstdint>

#include "shared/misc/md5.h"
#include "shared/misc/print_engine.h"

namespace {

void hexOf(const uint8_t digest[md5_digest_bytes], char hex[digest_hex_bytes]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < md5_digest_bytes; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  hex[2 * md5_digest_bytes] = '\0';
}

}  // namespace

void digestMd5Hex(std::initializer_list<std::string_view> parts, char hex[digest_hex_bytes]) {
  Md5Context context;
  md5_init(&context);
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) md5_update(&context, ":", 1);
    md5_update(&context, part.data(), part.size());
    first = false;
  }
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &context);
  hexOf(digest, hex);
}

void digestHa1(std::string_view user, std::string_view realm, std::string_view password,
               char ha1[digest_hex_bytes]) {
  digestMd5Hex({user, realm, password}, ha1);
}

void digestSessionHa1(std::string_view ha1, std::string_view nonce, std::string_view cnonce,
                      char sessionHa1[digest_hex_bytes]) {
  digestMd5Hex({ha1, nonce, cnonce}, sessionHa1);
}

void digestResponse(std::string_view ha1, const DigestRequest& request,
                    char response[digest_hex_bytes]) {
  char ha2[digest_hex_bytes];
  if (request.qop == AUTH_QOP_AUTH_INT) {
    char bodyHash[digest_hex_bytes];
    digestMd5Hex({request.body}, bodyHash);
    digestMd5Hex({request.method, request.uri, bodyHash}, ha2);
  } else {
    digestMd5Hex({request.method, request.uri}, ha2);
  }
  if (request.qop == AUTH_QOP_NONE) {
    digestMd5Hex({ha1, request.nonce, ha2}, response);
    return;
  }
  char nonceCount[9];
  (void)print_typed_to_buffer(nonceCount, "%08x", request.nonceCount);
  digestMd5Hex({ha1, request.nonce, nonceCount, request.cnonce, authQopName(request.qop), ha2},
               response);
}
