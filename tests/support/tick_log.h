// tests/support/tick_log.h: what a tick thread's callback saw on the real clock (how many
// ticks, and how late each came behind its due time), shared by the short run in the tests
// and the long run in the benchmarks. Inline, so that a benchmark can use it without the
// test-support library.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/base/media_clock.h"
#include "media/base/tick_schedule.h"

// The first tick due after `now_ms`.
inline uint64_t tick_log_next_tick_after(uint64_t period, uint64_t now_ms) {
  uint64_t tick = now_ms * 10'000 / period;
  while (tick_schedule_due_ms(period, tick) <= now_ms) ++tick;
  return tick;
}

// Written only on the timer's thread; read after it is joined (the count at any time).
struct TickLog {
  uint64_t period = 0;
  uint64_t first_tick = 0;
  std::atomic<uint64_t> count{0};
  std::vector<int64_t> lateness_us;

  // Reserves room for `expected_ticks` so that the timer thread rarely allocates.
  void reset(uint64_t schedule_period, uint64_t first, size_t expected_ticks) {
    period = schedule_period;
    first_tick = first;
    count.store(0);
    lateness_us.clear();
    lateness_us.reserve(expected_ticks + 16);
  }
  void on_tick() {
    uint64_t tick = first_tick + count.load(std::memory_order_relaxed);
    int64_t due_us = static_cast<int64_t>(tick_schedule_due_ms(period, tick) * 1000);
    lateness_us.push_back(static_cast<int64_t>(clock_us_now()) - due_us);
    count.fetch_add(1, std::memory_order_release);
  }
  // How many ticks from the first on are due by `now_ms`.
  uint64_t ticks_due_by(uint64_t now_ms) const {
    return tick_log_next_tick_after(period, now_ms) - first_tick;
  }
};

// The value `per_mille` of the way up the sorted values (1000: the largest); 0 for none.
inline int64_t tick_log_percentile(std::vector<int64_t> values, int per_mille) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1, values.size() * per_mille / 1000);
  return values[index];
}
