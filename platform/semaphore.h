// platform/semaphore.h: counting semaphore with an optional maximum, try and
// timed waits that follow the platform clock, and an exact readable count.
// Threads: any thread.
#pragma once
#include <cstdint>

#include "platform/mutex.h"

enum class platform_semaphore_post_result { posted, at_maximum };

class platform_semaphore {
 public:
  explicit platform_semaphore(uint32_t initial = 0, uint32_t maximum = UINT32_MAX);
  platform_semaphore(const platform_semaphore&) = delete;
  platform_semaphore& operator=(const platform_semaphore&) = delete;

  // A post that would pass the maximum leaves the count as it is.
  platform_semaphore_post_result post();
  void wait();
  [[nodiscard]] bool try_wait();
  // True when a count was taken before the platform clock passed the timeout.
  [[nodiscard]] bool wait_for_ms(uint64_t timeout_ms);
  [[nodiscard]] bool wait_until_ms(uint64_t deadline_ms);
  uint32_t count();

 private:
  platform_mutex mutex_;
  platform_condition available_;
  uint32_t count_;
  uint32_t maximum_;
};
