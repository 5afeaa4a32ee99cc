// Fuzzes url_split: the first two bytes pick the host and path buffer sizes, the
// rest is the URL. A split URL must leave both buffers NUL-terminated in bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/misc/url_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const size_t host_size = data[0] % 64;
  const size_t path_size = data[1];
  const size_t length = size - 2;
  std::unique_ptr<char[]> text(new char[length]);  // exact size
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(data[2 + i]);
  std::unique_ptr<char[]> host(new char[host_size]);
  std::unique_ptr<char[]> path(new char[path_size]);
  url_record url{false, 0, host.get(), host_size, path.get(), path_size};
  if (url_split(&url, text.get(), length) != kUrlSplitOk) return 0;
  if (strnlen(host.get(), host_size) >= host_size || strnlen(path.get(), path_size) >= path_size) {
    std::abort();
  }
  return 0;
}
