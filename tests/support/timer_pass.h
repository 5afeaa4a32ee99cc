// tests/support/timer_pass.h: waits until the timer thread has run a pass at
// the current time (a timer of the test's own, due now, has fired), so that a
// test on the manual clock can say "not yet" about a later timer.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "shared/timer/timer.h"

// False when the probe did not fire within the bound (a broken run).
inline bool timer_pass(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::atomic<bool> fired{false};
  Timer* probe = timer_create_simple();
  if (probe == nullptr) return false;
  timer_set(
      probe, timer_now(), [](void* context, Timer*) { static_cast<std::atomic<bool>*>(context)->store(true); },
      &fired, __FILE__, __LINE__);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!fired.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timer_destroy(probe);
  return fired.load();
}
