// shared/misc/url_split.h: splits an http or https URL into secure flag, port, host and path.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>

// Filled by url_split; the caller provides the host and path buffers.
struct url_record {
  bool secure;    // https
  uint16_t port;  // 80 or 443 unless the URL names one
  char* host;     // NUL-terminated host, as written (an IPv6 literal keeps its brackets)
  size_t host_size;
  char* path;  // percent-decoded path after the '/' that ends the host
  size_t path_size;
};

constexpr int kUrlSplitOk = 0;
constexpr int kUrlSplitNotUnderstood = 1;

// "http://" or "https://" (either case), a host up to the next '/' that may end in
// ':' and a decimal port, then '/' and the path. kUrlSplitNotUnderstood for any
// other scheme, no '/' after the host, an empty host or port, a port above 65535,
// a host of host_size characters or more, or a decoded path that does not fit.
// Only a kUrlSplitOk result has written the record.
[[nodiscard]] int url_split(url_record* url, const char* text, size_t length);
[[nodiscard]] int url_split_string(url_record* url, const char* text);
