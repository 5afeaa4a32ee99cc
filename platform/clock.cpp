// The real clocks (CLOCK_MONOTONIC, CLOCK_REALTIME) and the manual test clock.
#include "platform/clock.h"

#include <atomic>
#include <ctime>
#include <time.h>

namespace {

// The manual clock is kept in microseconds so that media tick tests can move it
// by fractions of a millisecond.
std::atomic<bool> manual_mode{false};
std::atomic<uint64_t> manual_monotonic_us{0};
std::atomic<int64_t> manual_utc_offset_ms{0};  // utc = offset + monotonic_ms

// How long a waiter sleeps in real time before it looks at the manual clock again.
constexpr uint64_t kManualSliceNs = 1'000'000;

uint64_t real_monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// value * factor, or UINT64_MAX where that does not fit: a deadline far ahead must stay far
// ahead, not wrap round to one in the past (which would make every wait return at once).
uint64_t saturating_multiply(uint64_t value, uint64_t factor) {
  return value > UINT64_MAX / factor ? UINT64_MAX : value * factor;
}

}  // namespace

uint64_t platform_clock_us() {
  if (manual_mode.load(std::memory_order_acquire)) return manual_monotonic_us.load();
  return real_monotonic_us();
}

uint64_t platform_clock_ms() { return platform_clock_us() / 1000u; }

int64_t platform_clock_utc_ms() {
  if (manual_mode.load(std::memory_order_acquire))
    return manual_utc_offset_ms.load() + static_cast<int64_t>(manual_monotonic_us.load() / 1000u);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void platform_clock_use_manual(uint64_t monotonic_ms, int64_t utc_ms) {
  manual_monotonic_us.store(monotonic_ms * 1000u);
  manual_utc_offset_ms.store(utc_ms - static_cast<int64_t>(monotonic_ms));
  manual_mode.store(true, std::memory_order_release);
}

void platform_clock_advance_us(uint64_t microseconds) { manual_monotonic_us.fetch_add(microseconds); }

void platform_clock_advance_ms(uint64_t milliseconds) { platform_clock_advance_us(milliseconds * 1000u); }

void platform_clock_step_utc_ms(int64_t delta_ms) { manual_utc_offset_ms.fetch_add(delta_ms); }

void platform_clock_use_real() { manual_mode.store(false, std::memory_order_release); }

bool platform_clock_is_manual() { return manual_mode.load(std::memory_order_acquire); }

uint64_t platform_clock_wait_slice_ns(uint64_t deadline_ms) {
  if (platform_clock_is_manual()) return kManualSliceNs;
  uint64_t now_us = real_monotonic_us();
  uint64_t deadline_us = saturating_multiply(deadline_ms, 1000u);
  return deadline_us > now_us ? saturating_multiply(deadline_us - now_us, 1000u) : 0;
}

void platform_clock_sleep_until_ms(uint64_t deadline_ms) {
  for (;;) {
    if (platform_clock_ms() >= deadline_ms) return;
    uint64_t slice_ns = platform_clock_wait_slice_ns(deadline_ms);
    if (slice_ns == 0) return;
    timespec pause{static_cast<time_t>(slice_ns / 1'000'000'000u),
                   static_cast<long>(slice_ns % 1'000'000'000u)};
    nanosleep(&pause, nullptr);
  }
}

void platform_sleep_ms(uint64_t milliseconds) {
  platform_clock_sleep_until_ms(platform_clock_ms() + milliseconds);
}
