// shared/misc/cp437.cpp: code page 437 lookups (see cp437.h).
#include "shared/misc/cp437.h"

#include <array>
#include <cstdio>

namespace {

// Translates single characters between code page 437 and Unicode through two tables filled at
// compile time from one list of pairs. Since both directions come from that list, a new pair is
// entered once. Zero marks a missing entry, which works because no pair contains 0. Both lookups
// end in report, which passes the value through and sets the optional failure flag.
struct shared_character {
  uint8_t cp437;
  uint8_t latin1;
};

// Every byte from 0x80 up whose code page 437 character is also a Latin-1 one.
constexpr shared_character kSharedCharacters[] = {
    {0x80, 0xC7}, {0x81, 0xFC}, {0x82, 0xE9}, {0x83, 0xE2}, {0x84, 0xE4}, {0x85, 0xE0},
    {0x86, 0xE5}, {0x87, 0xE7}, {0x88, 0xEA}, {0x89, 0xEB}, {0x8A, 0xE8}, {0x8B, 0xEF},
    {0x8C, 0xEE}, {0x8D, 0xEC}, {0x8E, 0xC4}, {0x8F, 0xC5}, {0x90, 0xC9}, {0x91, 0xE6},
    {0x92, 0xC6}, {0x93, 0xF4}, {0x94, 0xF6}, {0x95, 0xF2}, {0x96, 0xFB}, {0x97, 0xF9},
    {0x98, 0xFF}, {0x99, 0xD6}, {0x9A, 0xDC}, {0x9B, 0xA2}, {0x9C, 0xA3}, {0x9D, 0xA5},
    {0xA0, 0xE1}, {0xA1, 0xED}, {0xA2, 0xF3}, {0xA3, 0xFA}, {0xA4, 0xF1}, {0xA5, 0xD1},
    {0xA6, 0xAA}, {0xA7, 0xBA}, {0xA8, 0xBF}, {0xAA, 0xAC}, {0xAB, 0xBD}, {0xAC, 0xBC},
    {0xAD, 0xA1}, {0xAE, 0xAB}, {0xAF, 0xBB}, {0xE1, 0xDF}, {0xE6, 0xB5}, {0xF1, 0xB1},
    {0xF6, 0xF7}, {0xF8, 0xB0}, {0xFA, 0xB7}, {0xFD, 0xB2}, {0xFF, 0xA0},
};
// The build stops when a pair is dropped or added without changing this count.
static_assert(std::size(kSharedCharacters) == 53);

struct lookup_tables {
  std::array<uint8_t, 256> to_cp437{};   // by Latin-1 code point; 0 when not shared
  std::array<uint8_t, 256> to_latin1{};  // by code page 437 byte; 0 when not shared
};

constexpr lookup_tables make_tables() {
  lookup_tables tables;
  for (const shared_character& character : kSharedCharacters) {
    // The pair {0x81, 0xFC} puts 0x81 at index 0xFC here and 0xFC at index 0x81 in the other
    // table.
    tables.to_cp437[character.latin1] = character.cp437;
    tables.to_latin1[character.cp437] = character.latin1;
  }
  return tables;
}
constexpr lookup_tables kTables = make_tables();

uint8_t report(uint8_t value, bool ok, bool* failed) {
  if (failed != nullptr) *failed = !ok;
  return value;
}

}  // namespace

uint8_t cp437_from_unicode(char32_t code_point, bool* failed) {
  std::printf("looking up unicode = %u\n", static_cast<unsigned>(code_point));
  // Must precede the table access, which has 256 entries. U+20AC answers '?' here, while 'A' is in
  // range but unlisted and answers 0 below.
  if (code_point > 0xFF) return report('?', false, failed);
  const uint8_t byte = kTables.to_cp437[code_point];
  return report(byte, byte != 0, failed);
}

char32_t cp437_to_unicode(uint8_t byte, bool* failed) {
  std::printf("looking up ascii = %u\n", static_cast<unsigned>(byte));
  const uint8_t code_point = kTables.to_latin1[byte];
  // Latin-1 values equal the first 256 Unicode code points, so widening the byte finishes the
  // conversion: 0x9C gives U+00A3.
  return report(code_point, code_point != 0, failed);
}
