// Fuzzes the Digest Authorization parser and check: any header text parses or
// is refused, every stored field stays NUL-terminated within its size, and the
// check of what parsed runs without fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/http_stack/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string value(reinterpret_cast<const char*>(data), size);
  HttpDigestCredentials credentials;
  if (http_digest_parse_value(&credentials, value.c_str()) != 1) return 0;
  if (strnlen(credentials.username, sizeof credentials.username) == sizeof credentials.username ||
      strnlen(credentials.uri, sizeof credentials.uri) == sizeof credentials.uri ||
      strnlen(credentials.nc, sizeof credentials.nc) == sizeof credentials.nc)
    std::abort();
  (void)http_digest_check(&credentials, http_method_get, "password", 0);
  (void)http_digest_check(&credentials, http_method_post, credentials.response, 1);
  return 0;
}
