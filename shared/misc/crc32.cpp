/*
 * Computes a CRC-32 with tables built at compile time, eight bytes per round and then byte by byte
 * for the tail. The single-byte step uses the first table alone and leaves the same register as
 * the wide round would. crc32_update inverts the register on entry and exit, so a finished value
 * passed back in resumes where it stopped.
 */
#include "shared/misc/crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr size_t kSlices = 8;

// Slicing by eight: table[k][b] is the register after byte b followed by k zero
// bytes, so eight input bytes fold in with eight independent look-ups.
using crc_tables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr crc_tables make_tables() {
  crc_tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t value = byte;
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1u) ? kPolynomial : 0u);
    tables[0][byte] = value;
  }
  for (size_t slice = 1; slice < kSlices; ++slice)
    for (uint32_t byte = 0; byte < 256; ++byte) {
      uint32_t previous = tables[slice - 1][byte];
      // Feeds one more zero byte through the previous slice's register, so slices must be filled
      // in rising order.
      tables[slice][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  return tables;
}

constexpr crc_tables kTables = make_tables();

uint32_t load_le32(const uint8_t* at) {
  // Assembled by bytes, so neither host byte order nor alignment matters.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace

uint32_t crc32_register_step(uint32_t register_value, uint8_t byte) {
  return kTables[0][(register_value ^ byte) & 0xFFu] ^ (register_value >> 8);
}

uint32_t crc32_update(uint32_t crc, const void* bytes, size_t length) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  uint32_t value = ~crc;
  for (; length >= kSlices; length -= kSlices, at += kSlices) {
    // The register is four bytes wide and so mixes only with the first four input bytes. The very
    // first has seven bytes after it in the block, hence table 7.
    uint32_t low = load_le32(at) ^ value;
    uint32_t high = load_le32(at + 4);
    value = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
            kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^
            kTables[3][high & 0xFFu] ^ kTables[2][(high >> 8) & 0xFFu] ^
            kTables[1][(high >> 16) & 0xFFu] ^ kTables[0][high >> 24];
  }
  for (; length > 0; --length, ++at) value = crc32_register_step(value, *at);
  return ~value;
}
