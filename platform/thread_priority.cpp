#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>

namespace {
// Low in the real-time range: above every normal thread, below the system's own real-time
// helpers, which keep the machine responsive should a media thread spin.
constexpr int kTimeCriticalPriority = 10;
}  // namespace

platform_priority_result platform_thread_raise_to_time_critical() {
  sched_param parameters{};
  parameters.sched_priority = kTimeCriticalPriority;
  int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
  if (result == 0) return platform_priority_result::raised;
  return result == EPERM ? platform_priority_result::not_permitted
                         : platform_priority_result::failed;
}
