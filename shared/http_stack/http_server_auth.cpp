// shared/http_stack/http_server_auth.cpp: Basic and Digest credentials of a
// request, and the Digest check (RFC 2617).
#include <strings.h>

#include <cstring>
#include <string_view>

#include "shared/http_stack/http_server.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/base64.h"
#include "shared/misc/digest_calc.h"
#include "shared/misc/log_output.h"
#include "shared/misc/text_convert.h"

namespace {

// The category comes from http_log_category(), which registers it on first use, so the parsing
// here can log without a running server.
#define AUTH_LOG(level, ...) log_output_print_typed(http_log_category(), level, __VA_ARGS__)

constexpr size_t kBasicBytes = 255;
constexpr size_t kPasswordBytes = 128;

// The fields a Digest parameter name selects; others are read and ignored.
struct digest_field {
  const char* name;
  size_t offset;
  size_t size;
};
// The member name itself becomes the text matched on the wire, so renaming a member of
// HttpDigestCredentials changes which parameter is accepted. Each member listed must be a char
// array, because its sizeof serves as the capacity.
#define DIGEST_FIELD(field) {#field, offsetof(HttpDigestCredentials, field), sizeof(HttpDigestCredentials::field)}
constexpr digest_field kDigestFields[] = {
    DIGEST_FIELD(nc),    DIGEST_FIELD(qop),      DIGEST_FIELD(uri),      DIGEST_FIELD(nonce),    DIGEST_FIELD(realm),
    DIGEST_FIELD(cnonce), DIGEST_FIELD(username), DIGEST_FIELD(response), DIGEST_FIELD(algorithm),
};
#undef DIGEST_FIELD

// The length check is what keeps a prefix such as "non" from selecting nonce; name points into the
// header and has no terminator of its own. Letter case is ignored.
const digest_field* field_named(const char* name, size_t length) {
  for (const digest_field& field : kDigestFields)
    if (std::strlen(field.name) == length && strncasecmp(field.name, name, length) == 0) return &field;
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Returns 1 for a missing header as well as for Basic and Digest, told apart by *scheme; another
// scheme returns 0 and leaves *scheme unwritten. Only Basic sets credentials to text, pointing
// into the header value; Digest is parsed separately by http_server_parse_digest.
int http_server_get_authorization(HTTP_SERVER_OPERATION* operation, uint32_t* scheme, const char** credentials) {
  const char* value = http_server_get_header(operation, "Authorization");
  *credentials = "";
  if (value == nullptr) {
    *scheme = http_auth_none;
    return 1;
  }
  const size_t length = std::strlen(value);
  if (length >= 7 && strncasecmp(value, "Basic ", 6) == 0) {
    *scheme = http_auth_basic;
    const char* text = value + 5;
    while (is_blank(*text)) ++text;
    *credentials = text;
    return 1;
  }
  if (length >= 8 && strncasecmp(value, "Digest ", 7) == 0) {
    *scheme = http_auth_digest;
    return 1;
  }
  return 0;
}

// Splits at the first colon, so a password may contain colons but a user name may not: "u1:a:b"
// gives user "u1" and password "a:b". Neither output is written unless both parts fit.
int http_server_decode_basic(const char* credentials, char* user, size_t user_size, char* password,
                             size_t password_size) {
  uint8_t decoded[kBasicBytes];
  const ptrdiff_t length = base64_decode(decoded, sizeof decoded, credentials, std::strlen(credentials));
  if (length < 0) return 0;
  const void* colon = std::memchr(decoded, ':', static_cast<size_t>(length));
  if (colon == nullptr) return 0;
  const size_t user_length = static_cast<size_t>(static_cast<const uint8_t*>(colon) - decoded);
  const size_t password_length = static_cast<size_t>(length) - user_length - 1;
  // Equality is refused too, since each buffer needs a byte for the terminator: a 4-byte user name
  // needs a user_size of at least 5.
  if (user_length >= user_size || password_length >= password_size) return 0;
  std::memcpy(user, decoded, user_length);
  user[user_length] = '\0';
  std::memcpy(password, decoded + user_length + 1, password_length);
  password[password_length] = '\0';
  return 1;
}

int http_digest_parse_value(HttpDigestCredentials* credentials, const char* value) {
  // Clearing first leaves the parameters a header omits as empty strings. After a return of 0 the
  // record may still hold the parameters read before the failure.
  std::memset(credentials, 0, sizeof *credentials);
  if (value == nullptr || std::strlen(value) <= 6 || strncasecmp(value, "Digest ", 7) != 0) return 0;
  const char* cursor = value + 7;
  for (;;) {
    while (is_blank(*cursor)) ++cursor;
    if (*cursor == '\0') {
      credentials->not_msie = 1;
      return 1;
    }
    const char* name = cursor;
    while (*cursor != '\0' && *cursor != '=') ++cursor;
    if (*cursor == '\0') return 0;
    const size_t name_length = static_cast<size_t>(cursor - name);
    AUTH_LOG(log_level_debug, "have digest element name \"%*.*s\"", static_cast<int32_t>(name_length),
             static_cast<int32_t>(name_length), name);
    ++cursor;
    while (is_blank(*cursor)) ++cursor;
    if (*cursor == '\0') return 0;
    const char* start;
    const char* end;
    if (*cursor == '"') {
      start = cursor + 1;
      // Inside quotes a comma is data, so only the closing quote ends the value; a missing one
      // fails the whole header.
      end = std::strchr(start, '"');
      if (end == nullptr) return 0;
      cursor = end + 1;
    } else {
      // An unquoted value runs to the next comma or to the header's end
      // (RFC 7616 lets the last parameter, such as nc, go unquoted).
      start = cursor;
      end = std::strchr(start, ',');
      if (end == nullptr) end = start + std::strlen(start);
      while (end > start && is_blank(end[-1])) --end;
      cursor = *end == ',' ? end + 1 : start + std::strlen(start);
    }
    const size_t length = static_cast<size_t>(end - start);
    const digest_field* field = field_named(name, name_length);
    if (field != nullptr) {
      // The terminator needs a byte, so a value exactly as long as the field is refused as well.
      // Failing here, instead of cutting the value, keeps a shortened nonce or uri out of the
      // hash.
      if (length >= field->size) {
        AUTH_LOG(log_level_warning, "value too long for digest element %*.*s", static_cast<int32_t>(name_length),
                 static_cast<int32_t>(name_length), name);
        return 0;
      }
      char* target = reinterpret_cast<char*>(credentials) + field->offset;
      std::memcpy(target, start, length);
      target[length] = '\0';
      AUTH_LOG(log_level_debug, "decoded digest \"%*.*s\" value \"%s\"", static_cast<int32_t>(name_length),
               static_cast<int32_t>(name_length), name, static_cast<const char*>(target));
    } else {
      AUTH_LOG(log_level_debug, "ignored digest \"%*.*s\" value \"%*.*s\"", static_cast<int32_t>(name_length),
               static_cast<int32_t>(name_length), name, static_cast<int32_t>(length), static_cast<int32_t>(length),
               start);
    }
    while (*cursor == ',' || is_blank(*cursor)) ++cursor;
  }
}

int http_server_parse_digest(HttpDigestCredentials* credentials, HTTP_SERVER_OPERATION* operation) {
  return http_digest_parse_value(credentials, http_server_get_header(operation, "Authorization"));
}

// Recomputes the response from the parsed fields and compares it with the one the client sent.
// password_utf8 is the plain password or, with password_is_ha1, a ready-made hash, in which case
// username and realm take no part in the calculation.
int http_digest_check(const HttpDigestCredentials* credentials, uint32_t method, const char* password_utf8,
                      int password_is_ha1) {
  static constexpr const char* kMethodTexts[] = {nullptr, "GET", "POST", "HEAD"};
  // Must come before the table lookup: kMethodTexts is indexed by the method value, so a new
  // method needs both a table entry and a wider range here.
  if (method < http_method_get || method > http_method_head) return 0;
  const char* method_text = kMethodTexts[method];
  char ha1[digest_hex_bytes];
  if (password_is_ha1)
    digest_calc_ha1_from_hash(credentials->algorithm, password_utf8, credentials->nonce, credentials->cnonce, ha1);
  else
    digest_calc_ha1(credentials->algorithm, credentials->username, credentials->realm, password_utf8,
                    credentials->nonce, credentials->cnonce, ha1);
  char expected[digest_hex_bytes];
  digest_calc_response(ha1, credentials->nonce, credentials->nc, credentials->cnonce, credentials->qop, method_text,
                       credentials->uri, "", expected);
  // Both sides are hexadecimal text, so letter case carries no meaning.
  return strcasecmp(expected, credentials->response) == 0 ? 1 : 0;
}

int http_server_check_digest(const HttpDigestCredentials* credentials, HTTP_SERVER_OPERATION* operation,
                             const char32_t* password, int password_is_ha1) {
  char utf8[kPasswordBytes + 1];
  (void)ucs4_to_utf8(utf8, sizeof utf8, password);
  return http_digest_check(credentials, http_server_get_method(operation), utf8, password_is_ha1);
}
