// audio/as_helpers.cpp: see as_helpers.h.
#include "audio/as_helpers.h"

#include <cstring>

#include "media/base/media_rand.h"

// Turns 16-bit angles into sine values from half a wave, clears or copies memory in 16-byte
// blocks, and passes on media_rand_1000. Both lookups take the size from the table and the sign
// from bit 15, and wrap the index at 128 because the second half-turn repeats the first, negated.
const int16_t as_sine_table[as_sine_table_entries] = {
    0,     804,   1607,  2410,  3211,  4011,  4808,  5602,  6392,  7179,  7961,  8739,  9512,
    10278, 11039, 11793, 12539, 13278, 14010, 14732, 15446, 16151, 16846, 17530, 18204, 18868,
    19519, 20159, 20787, 21403, 22005, 22594, 23170, 23732, 24279, 24812, 25329, 25832, 26319,
    26790, 27245, 27684, 28106, 28510, 28898, 29269, 29621, 29956, 30273, 30572, 30852, 31114,
    31357, 31581, 31785, 31971, 32138, 32285, 32413, 32521, 32610, 32679, 32728, 32758, 32767,
    32758, 32728, 32679, 32610, 32521, 32413, 32285, 32138, 31971, 31785, 31581, 31357, 31114,
    30852, 30572, 30273, 29956, 29621, 29269, 28898, 28511, 28106, 27684, 27245, 26790, 26319,
    25832, 25330, 24812, 24279, 23732, 23170, 22594, 22005, 21403, 20787, 20159, 19519, 18868,
    18204, 17530, 16846, 16151, 15446, 14732, 14010, 13279, 12539, 11793, 11039, 10278, 9512,
    8739,  7962,  7179,  6392,  5602,  4808,  4011,  3211,  2410,  1607,  804};

int16_t as_sine_lookup(uint32_t angle) {
  // The sum may pass 65535: 65500 + 127 = 65627 has index 0 and bit 15 clear, which is the start
  // of the next turn.
  const uint32_t rounded = (angle & 0xffff) + 127;
  const int32_t value = as_sine_table[(rounded >> 8) & 127];
  return static_cast<int16_t>((rounded & 0x8000) ? -value : value);
}

int16_t as_sine(uint32_t angle) {
  const uint32_t index = (angle >> 8) & 127;
  const int32_t fraction = static_cast<int32_t>(angle & 255);
  // Past entry 127 the partner is entry 0: angle 0x7f80 gives (128 x 804 + 128 x 0 + 127) >> 8 =
  // 402.
  const int32_t value = ((256 - fraction) * as_sine_table[index] +
                         fraction * as_sine_table[(index + 1) & 127] + 127) >>
                        8;
  return static_cast<int16_t>((angle & 0x8000) ? -value : value);
}

size_t block16_clear(void* buffer, size_t bytes) {
  const size_t units = bytes / 16;
  if (units) std::memset(buffer, 0, units * 16);
  return units;
}

size_t block16_copy(const void* source, void* destination, size_t bytes) {
  const size_t units = bytes / 16;
  // memmove lets the two ranges overlap; a size of 37 moves 32 bytes and returns 2.
  if (units) std::memmove(destination, source, units * 16);
  return units;
}

int32_t as_random() {
  return media_rand_1000();
}

int32_t as_random_2() {
  return media_rand_1000();
}

uint16_t as_random16() {
  return static_cast<uint16_t>(media_rand_1000());
}
