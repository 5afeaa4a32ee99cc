// tests/support/eventually.h: a bounded wait for a condition that other threads
// or another process bring about.
// Threads of the test that change what a condition reads (an owner's call-ups)
// call eventually_notify(), which ends the wait at once. State another process
// keeps (a peer's record file) cannot signal us, so the condition is also
// looked at again every few milliseconds. The bound is real time: it only
// ends a broken run, no test depends on it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

struct EventuallyProgress {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t generation = 0;

  static EventuallyProgress& instance() {
    static EventuallyProgress progress;
    return progress;
  }
};

// Something a waiting condition may read has changed.
inline void eventually_notify() {
  EventuallyProgress& progress = EventuallyProgress::instance();
  {
    std::lock_guard<std::mutex> lock(progress.mutex);
    ++progress.generation;
  }
  progress.changed.notify_all();
}

// True once `done` holds; false when it still does not at a look begun after `limit_ms`.
// `done` runs without the progress lock, so it may take the test's own locks.
// A look may itself be slow (a screenshot read by OCR on a loaded machine can outlast the
// bound): one begun before the bound says nothing of the state at the bound, so the wait
// gives up only after a look that began past it.
inline bool eventually(const std::function<bool()>& done, int limit_ms = 10'000) {
  constexpr auto kRecheck = std::chrono::milliseconds(5);  // for state of another process
  EventuallyProgress& progress = EventuallyProgress::instance();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(progress.mutex);
      seen = progress.generation;
    }
    const auto began = std::chrono::steady_clock::now();
    if (done()) return true;
    if (began >= deadline) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) continue;
    std::unique_lock<std::mutex> lock(progress.mutex);
    progress.changed.wait_until(lock, std::min(deadline, now + kRecheck),
                                [&] { return progress.generation != seen; });
  }
}

// Reads `read()` until `done` holds of what it gave, or `limit_ms` has passed; the last reading
// (for a message that shows what was seen when the wait failed).
template <typename Read, typename Done>
auto eventually_read(Read read, Done done, int limit_ms = 10'000) -> decltype(read()) {
  decltype(read()) value{};
  eventually(
      [&] {
        value = read();
        return done(std::as_const(value));
      },
      limit_ms);
  return value;
}
