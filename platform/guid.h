// platform/guid.h: 16-byte class and type identifiers, laid out as the device layers and their
// callers exchange them (a 32-bit word, two 16-bit words, eight bytes, each word in the
// machine's order).
// Threads: plain values.
#pragma once
#include <cstdint>
#include <cstring>

struct platform_guid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};
static_assert(sizeof(platform_guid) == 16);

inline bool operator==(const platform_guid& a, const platform_guid& b) {
  return std::memcmp(&a, &b, sizeof(platform_guid)) == 0;
}
