// Fuzzes parse_ipv6_address (and parse_ipv4_address inside it) on NUL-terminated
// text: validating alone must agree with parsing.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "shared/misc/address_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::unique_ptr<char[]> text(new char[size + 1]);  // exact size with its NUL
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
  text[size] = 0;
  IpAddress address;
  if (parse_ipv6_address(&address, text.get()) != parse_ipv6_address(nullptr, text.get())) {
    std::abort();
  }
  uint32_t value;
  (void)parse_ipv4_address(&value, text.get());
  return 0;
}
