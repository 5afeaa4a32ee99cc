// media/base/media_rand.h: a small random number for the media library (the DTMF generator
// varies its timing with it): a 15-bit value (0 to 32767) rounded down to a multiple of 1000.
// The generator is the classic 15-bit linear congruential one, seeded once from
// platform/random.h on first use.
// Threads: any thread; each draw advances the one shared state atomically.
#pragma once
#include <cstdint>

// 0, 1000, ..., 32000.
int32_t media_rand_1000();
// Restarts the sequence from `seed`, as the first use would with a seed of its own.
void media_rand_seed(uint32_t seed);
