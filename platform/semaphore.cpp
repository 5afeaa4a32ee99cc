/*
 * Keeps a count under one mutex, with a condition that posts signal and blocked waits sleep on.
 * Waiters test the count again after each wake-up, since another thread may have taken it first.
 * The relative timed wait becomes an absolute platform-clock deadline, so repeated wake-ups do not
 * extend it.
 */
#include "platform/semaphore.h"

#include "platform/clock.h"

platform_semaphore::platform_semaphore(uint32_t initial, uint32_t maximum)
    : count_(initial < maximum ? initial : maximum), maximum_(maximum) {}

platform_semaphore_post_result platform_semaphore::post() {
  platform_lock_guard guard(mutex_);
  if (count_ >= maximum_) return platform_semaphore_post_result::at_maximum;
  ++count_;
  available_.signal();
  return platform_semaphore_post_result::posted;
}

void platform_semaphore::wait() {
  platform_lock_guard guard(mutex_);
  while (count_ == 0) available_.wait(mutex_);
  --count_;
}

bool platform_semaphore::try_wait() {
  platform_lock_guard guard(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool platform_semaphore::wait_until_ms(uint64_t deadline_ms) {
  platform_lock_guard guard(mutex_);
  while (count_ == 0) {
    // A count that arrives just as the wait times out is still taken.
    if (available_.wait_until_ms(mutex_, deadline_ms) == platform_wait_result::timed_out &&
        count_ == 0)
      return false;
  }
  --count_;
  return true;
}

bool platform_semaphore::wait_for_ms(uint64_t timeout_ms) {
  return wait_until_ms(platform_clock_ms() + timeout_ms);
}

uint32_t platform_semaphore::count() {
  platform_lock_guard guard(mutex_);
  return count_;
}
