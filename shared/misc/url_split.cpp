// shared/misc/url_split.cpp: URL splitting (see url_split.h).
#include "shared/misc/url_split.h"

#include <cstring>
#include <string_view>

#include "shared/misc/percent_decode.h"
#include "shared/misc/string_search.h"

namespace {

// port is the default for a URL that names none.
struct url_scheme {
  std::string_view name;
  bool secure;
  uint16_t port;
};
constexpr url_scheme kSchemes[] = {{"http", false, 80}, {"https", true, 443}};

const url_scheme* find_scheme(std::string_view name) {
  for (const url_scheme& scheme : kSchemes) {
    if (string_equals_nocase(name, scheme.name)) return &scheme;
  }
  return nullptr;
}

// Splits "host[:port]"; a colon inside an IPv6 literal's brackets is not a port.
bool split_authority(std::string_view authority, std::string_view* host, uint16_t* port) {
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  // In "[::1]" the last colon (index 2) lies before the bracket (4), so there is no port; in
  // "[::1]:8080" it lies after. The brackets stay part of the host.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
    *host = authority;
    return !host->empty();
  }
  const std::string_view digits = authority.substr(colon + 1);
  // A colon with nothing after it is refused rather than read as the default port.
  if (digits.empty()) return false;
  uint32_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return false;
    value = value * 10 + static_cast<uint32_t>(digit - '0');
    // Checked after each digit, so value stays at or below 655359 and cannot overflow however many
    // digits follow.
    if (value > UINT16_MAX) return false;
  }
  *host = authority.substr(0, colon);
  *port = static_cast<uint16_t>(value);
  return !host->empty();
}

}  // namespace

int url_split(url_record* url, const char* text, size_t length) {
  const std::string_view url_text(text, length);
  const size_t separator = url_text.find("://");
  if (separator == std::string_view::npos) return kUrlSplitNotUnderstood;
  const url_scheme* scheme = find_scheme(url_text.substr(0, separator));
  if (scheme == nullptr) return kUrlSplitNotUnderstood;

  const std::string_view rest = url_text.substr(separator + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return kUrlSplitNotUnderstood;
  std::string_view host;
  // Starts as the scheme's default, which split_authority leaves alone when no port is given.
  uint16_t port = scheme->port;
  if (!split_authority(rest.substr(0, slash), &host, &port)) return kUrlSplitNotUnderstood;
  // Equality fails too, since the host needs one more byte for its NUL.
  if (host.size() >= url->host_size) return kUrlSplitNotUnderstood;

  const std::string_view path = rest.substr(slash + 1);
  // Decoded before the other fields are stored, so a refused path leaves host, secure and port as
  // they were.
  if (!percent_decode(url->path, url->path_size, path.data(), path.size())) {
    return kUrlSplitNotUnderstood;
  }
  std::memcpy(url->host, host.data(), host.size());
  url->host[host.size()] = 0;
  url->secure = scheme->secure;
  url->port = port;
  return kUrlSplitOk;
}

int url_split_string(url_record* url, const char* text) {
  return url_split(url, text, std::strlen(text));
}
