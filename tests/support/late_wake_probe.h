// tests/support/late_wake_probe.h: how late a machine wakes a sleeping thread while a test
// measures a real-time figure.
// A loaded machine (a CI box running tests in parallel) holds threads back, so a figure
// such as "answers within 200 ms" says nothing about the product there. The probe sleeps
// `period_ms` at a time on its own thread and adds up how late it woke; a test judges its
// figure only when the probe woke about on time, and otherwise skips saying why (the
// functional checks of the test still run before). The probe never passes a test.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

class LateWakeProbe {
 public:
  explicit LateWakeProbe(int period_ms) : period_ms_(period_ms), thread_([this] { run(); }) {}
  ~LateWakeProbe() { stop(); }
  LateWakeProbe(const LateWakeProbe&) = delete;
  LateWakeProbe& operator=(const LateWakeProbe&) = delete;

  // Ends the probe; milliseconds its sleeps overran in all.
  uint64_t stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    return late_ms_.load();
  }
  // The latest single wake, in milliseconds past its time (after stop()).
  uint64_t worst_ms() const { return worst_ms_.load(); }

 private:
  void run() {
    while (!stopping_.load()) {
      const auto asked = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(period_ms_));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - asked)
                            .count();
      if (took > period_ms_) {
        const auto late = static_cast<uint64_t>(took - period_ms_);
        late_ms_.fetch_add(late);
        if (late > worst_ms_.load()) worst_ms_.store(late);
      }
    }
  }

  const int period_ms_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> late_ms_{0};
  std::atomic<uint64_t> worst_ms_{0};
  std::thread thread_;
};
