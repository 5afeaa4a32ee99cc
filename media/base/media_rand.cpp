// The 15-bit generator behind media_rand_1000.
#include "media/base/media_rand.h"

#include <atomic>
#include <mutex>

#include "platform/random.h"

namespace {

std::atomic<uint32_t> state{0};
std::once_flag seeded;

uint32_t step(uint32_t value) {
  return value * 214013u + 2531011u;
}

void seed_once() {
  // Threads arriving during the first call wait here until the seed is stored, so no draw starts
  // before it.
  std::call_once(seeded, [] { state.store(platform_random_u32(), std::memory_order_relaxed); });
}

}  // namespace

int32_t media_rand_1000() {
  seed_once();
  uint32_t previous = state.load(std::memory_order_relaxed);
  uint32_t next = step(previous);
  // A failed exchange reloads previous with the current state, so next must be worked out again
  // from it.
  while (!state.compare_exchange_weak(previous, next, std::memory_order_relaxed))
    next = step(previous);
  // After seed 1 the state is 2745024, whose bits 16 to 30 hold 41, so the result is 0; 32767
  // would give 32000.
  auto value = static_cast<int32_t>((next >> 16) & 0x7fff);
  return value / 1000 * 1000;
}

void media_rand_seed(uint32_t seed) {
  seed_once();  // a later first use must not overwrite this seed
  state.store(seed, std::memory_order_relaxed);
}
