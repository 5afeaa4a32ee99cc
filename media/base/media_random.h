// media/base/media_random.h: the codecs' pseudo-random generator (Marsaglia's
// multiply-with-carry, two 16-bit lag-1 halves), which draws RTP initial sequence numbers,
// SSRCs and timestamps and the H.263 encoder's refresh counters.
// Unseeded it starts at z = 0xbeef1234, w = 0xf1edbaed, so every process draws the same
// sequence; media_random_seed_platform seeds it once from platform/random.h so that clients
// do not share SSRCs and RTP start values.
// Threads: any thread; each step is one atomic update of the state.
#pragma once
#include <cstdint>

constexpr uint32_t media_random_initial_z = 0xbeef1234u;
constexpr uint32_t media_random_initial_w = 0xf1edbaedu;

// z = seed, w = seed XOR 0xa2b67aef; returns the new w.
uint32_t media_random_seed(uint32_t seed);
// Seeds z and w from the platform's random source the first time it is called (later calls
// do nothing), redrawing any half that would sit on its generator's fixed point
// (z: 0 or 0x9068FFFF, w: 0 or 0x464FFFFF) and so repeat one value forever.
void media_random_seed_platform();
// The next value: z = 36969 (z & 0xffff) + (z >> 16), w = 18000 (w & 0xffff) + (w >> 16),
// value = (z << 16) + w.
uint32_t media_random_next();
// The next value's `bits` low bits (all 32 for 32 and more; 0 for 0 and less, which still
// advances the state).
uint32_t media_random_bits(int bits);
