// tests/support/timer_pass.h: waits until the timer thread has run a pass at
// the current time (a timer of the test's own, due now, has fired), so that a
// test on the manual clock can say "not yet" about a later timer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "shared/timer/timer.h"

// False when the probe did not fire within the bound (a broken run).
inline bool timer_pass(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  struct Probe {
    std::mutex mutex;
    std::condition_variable fired_changed;
    bool fired = false;
  } probe_state;
  Timer* probe = timer_create_simple();
  if (probe == nullptr) return false;
  timer_set(
      probe, timer_now(),
      [](void* context, Timer*) {
        auto* state = static_cast<Probe*>(context);
        // Notified under the lock: the waiter cannot return, and end the
        // state's life, before this call-up is done with it.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->fired = true;
        state->fired_changed.notify_all();
      },
      &probe_state, __FILE__, __LINE__);
  bool fired;
  {
    std::unique_lock<std::mutex> lock(probe_state.mutex);
    fired = probe_state.fired_changed.wait_for(lock, bound, [&] { return probe_state.fired; });
  }
  timer_destroy(probe);
  return fired;
}
