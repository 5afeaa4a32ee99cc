// audio/as_helpers.h: small shared pieces of the audio side: the 128-entry sine table with its
// nearest and interpolated lookups (DTMF generation and filter tables), clearing and copying
// in whole 16-byte units (silent ticks), and the audio side's random-number wrappers.
// Threads: any thread; the table is constant, the random wrappers share media_rand's state.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int as_sine_table_entries = 128;
// Half a turn: entry i = 32768 x sin(pi x i / 128) truncated, entry 64 = 32767, with four
// entries one off that rule (36, 43, 111, 118) as the tone generators were tuned with.
extern const int16_t as_sine_table[as_sine_table_entries];

// The 16-bit angle a (65536 = one turn): bits 8-14 index the table, bit 15 is the sign.
// Nearest entry: index ((a + 127) >> 8) & 127, negated when bit 15 of a + 127 is set.
int16_t as_sine_lookup(uint32_t angle);
// Linear interpolation between entries n = (a >> 8) & 127 and n + 1 (wrapping) by a & 255,
// rounded, negated in the second half-turn; kept to 16 bits.
int16_t as_sine(uint32_t angle);

// Clear or copy bytes / 16 units of 16 bytes; a remainder below 16 is left alone. Return the
// unit count.
size_t block16_clear(void* buffer, size_t bytes);
size_t block16_copy(const void* source, void* destination, size_t bytes);

// media_rand_1000 (0, 1000, ..., 32000); as_random16 is its low 16 bits.
int32_t as_random();
int32_t as_random_2();
uint16_t as_random16();
