// Fuzzes the peer version parsers: the first byte picks the prefix and version
// buffer sizes, the rest is the text (not terminated). Every output text must
// end inside its buffer, and parse_version_number must read a terminated copy
// without reading past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "shared/capability_set/peer_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t prefix_size = data[0] & 0x7;
  const size_t version_size = data[0] >> 3;
  const size_t length = size - 1;
  std::unique_ptr<char[]> text(new char[length + 1]);  // exact size with a terminator
  std::memcpy(text.get(), data + 1, length);
  text[length] = '\0';

  std::unique_ptr<char[]> prefix(new char[prefix_size + 1]);
  std::unique_ptr<char[]> version_text(new char[version_size + 1]);
  prefix[prefix_size] = version_text[version_size] = 'x';  // guard bytes
  uint32_t product = 0, version = 0;
  parse_peer_version(text.get(), length, &product, &version, prefix.get(), prefix_size,
                     version_text.get(), version_size);
  if (prefix[prefix_size] != 'x' || version_text[version_size] != 'x') std::abort();
  if (prefix_size > 0 && strnlen(prefix.get(), prefix_size) >= prefix_size) std::abort();
  if (version_size > 0 && strnlen(version_text.get(), version_size) >= version_size) std::abort();

  // The two forms agree up to the first NUL.
  const uint32_t packed = parse_version_number(text.get());
  if (packed != parse_version_number(std::string_view(text.get(), strlen(text.get()))))
    std::abort();
  return 0;
}
