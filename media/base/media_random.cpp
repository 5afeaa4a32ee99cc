// Multiply-with-carry generator over one atomic 64-bit state (z high, w low).
#include "media/base/media_random.h"

#include <atomic>
#include <mutex>

#include "platform/random.h"

namespace {

constexpr uint64_t pack(uint32_t z, uint32_t w) {
  return uint64_t{z} << 32 | w;
}

// Both halves share one word so that a draw cannot pair the z of one step with the w of another.
std::atomic<uint64_t> state{pack(media_random_initial_z, media_random_initial_w)};
std::once_flag seeded;

constexpr uint32_t kMultiplierZ = 36969;
constexpr uint32_t kMultiplierW = 18000;
// x = a * 2^16 - 1 maps onto itself, as does 0.
constexpr uint32_t kFixedZ = kMultiplierZ * 65536u - 1;  // 0x9068FFFF
// For w, 18000 * 0xffff + 0x464f is 18000 * 65536 - 1 again, so the state would never change.
constexpr uint32_t kFixedW = kMultiplierW * 65536u - 1;  // 0x464FFFFF

uint32_t draw_avoiding(uint32_t fixed_point) {
  for (;;) {
    uint32_t value = platform_random_u32();
    if (value != 0 && value != fixed_point) return value;
  }
}

}  // namespace

uint32_t media_random_seed(uint32_t seed) {
  uint32_t w = seed ^ 0xa2b67aefu;
  state.store(pack(seed, w), std::memory_order_relaxed);
  return w;
}

void media_random_seed_platform() {
  // The first call replaces whatever state is present, even one set by media_random_seed.
  std::call_once(seeded, [] {
    uint32_t z = draw_avoiding(kFixedZ);
    uint32_t w = draw_avoiding(kFixedW);
    state.store(pack(z, w), std::memory_order_relaxed);
  });
}

uint32_t media_random_next() {
  uint64_t old = state.load(std::memory_order_relaxed);
  uint32_t value = 0;
  uint64_t next = 0;
  do {
    auto z = static_cast<uint32_t>(old >> 32);
    auto w = static_cast<uint32_t>(old);
    // The product plus the carry is at most 36970 * 65535, which fits 32 bits, so nothing is lost.
    z = kMultiplierZ * (z & 0xffff) + (z >> 16);
    w = kMultiplierW * (w & 0xffff) + (w >> 16);
    // The shift drops z's upper half, and the sum wraps at 2^32.
    value = (z << 16) + w;
    next = pack(z, w);
  } while (!state.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return value;
}

uint32_t media_random_bits(int bits) {
  uint32_t value = media_random_next();
  if (bits <= 0) return 0;
  // Shifting a 32-bit one by 32 is undefined, so the full width returns here; below it, 3 bits
  // give the mask 7.
  if (bits >= 32) return value;
  return value & ((1u << bits) - 1);
}
