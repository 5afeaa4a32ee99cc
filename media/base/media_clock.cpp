// The media clocks over the platform's monotonic microsecond count.
#include "media/base/media_clock.h"

#include <atomic>
#include <mutex>

#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "platform/clock.h"

namespace {

// One origin. A restart (tests only) links a fresh record in front of the old ones rather than
// freeing them, so that a reader still holding an old record never touches freed memory.
struct clock_origin {
  std::once_flag taken;
  uint64_t counter = 0;  // performance-counter value at the origin
  clock_origin* previous = nullptr;
};

clock_origin first_origin;
std::atomic<clock_origin*> current_origin{&first_origin};

// Added to the raw 90 kHz count; two's complement, so a reference behind the raw count works.
std::atomic<uint64_t> offset_90khz{0};

uint64_t origin_counter() {
  clock_origin* origin = current_origin.load(std::memory_order_acquire);
  std::call_once(origin->taken, [origin] { origin->counter = perf_counter_now(); });
  return origin->counter;
}

// counts x rate / frequency, truncated, without overflowing for any 64-bit count.
uint64_t scale_counts(uint64_t counts, uint64_t rate) {
  return counts / perf_counter_frequency * rate +
         counts % perf_counter_frequency * rate / perf_counter_frequency;
}

uint64_t since_origin(uint64_t rate) {
  uint64_t origin = origin_counter();
  return scale_counts(perf_counter_now() - origin, rate);
}

}  // namespace

uint64_t perf_counter_now() {
  return platform_clock_us();
}

uint64_t perf_elapsed_10us(uint64_t start) {
  return scale_counts(perf_counter_now() - start, 100'000);
}

uint64_t clock_8khz_now() {
  return since_origin(clock_rate_8khz);
}

uint64_t clock_ms_now() {
  return since_origin(1'000);
}

uint64_t clock_us_now() {
  return since_origin(1'000'000);
}

uint64_t clock_90khz_raw() {
  return since_origin(clock_rate_90khz);
}

uint64_t clock_90khz_now() {
  return offset_90khz.load(std::memory_order_acquire) + clock_90khz_raw();
}

void clock_90khz_resync(uint64_t reference) {
  // One raw reading for both the comparison and the new offset, so the clock lands exactly
  // on the reference.
  uint64_t raw = clock_90khz_raw();
  uint64_t now = offset_90khz.load(std::memory_order_acquire) + raw;
  int64_t difference = static_cast<int64_t>(reference - now);
  if (difference >= -clock_90khz_resync_threshold && difference <= clock_90khz_resync_threshold)
    return;
  offset_90khz.store(reference - raw, std::memory_order_release);
}

uint32_t timer_elapsed_ms(uint32_t start) {
  return os_time_ms() - start;
}

void clock_origin_restart_for_tests() {
  auto* fresh = new clock_origin;
  fresh->previous = current_origin.load(std::memory_order_acquire);
  current_origin.store(fresh, std::memory_order_release);
  offset_90khz.store(0, std::memory_order_release);
}

void timer_set_sysclock(int32_t delta) { vs_log(0, 0, "timer_set_sysclock large delta %d\n", delta); }
