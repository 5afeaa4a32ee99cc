// The three start conditions set on three threads at once: whatever the interleaving, the
// call is placed exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "client/app/klav.h"
#include "client/call/klav_call.h"
#include "tests/client/call/klav_service_stub.h"

namespace {

constexpr int kRounds = 10000;

TEST(CallStartFlags, three_setters_on_three_threads_place_the_call_exactly_once) {
  klav_stub::install();
  klav_app& app = klav_state();
  app.connection_handle.store(-1);
  std::snprintf(app.sip_target, sizeof app.sip_target, "demo@mcu");

  // Each round: reset, release the three threads together, each after a random short spin,
  // and wait until all three have set their flag.
  std::mutex mutex;
  std::condition_variable changed;
  int round = -1;
  int finished = 0;
  std::vector<uint32_t> spins(3);
  std::mt19937 random(20261214);
  const klav_start_flag flags[3] = {klav_start_flag::tunnel_connected,
                                    klav_start_flag::bandwidth_known, klav_start_flag::sip_ready};
  std::vector<std::thread> threads;
  for (int index = 0; index < 3; ++index) {
    threads.emplace_back([&, index] {
      for (int seen = 0; seen < kRounds; ++seen) {
        uint32_t spin = 0;
        {
          std::unique_lock lock(mutex);
          ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return round >= seen; }));
          spin = spins[index];
        }
        for (volatile uint32_t count = 0; count < spin; count = count + 1) {
        }
        (void)klav_call_set_start_flag(flags[index]);
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
      }
    });
  }
  for (int next = 0; next < kRounds; ++next) {
    {
      std::unique_lock lock(mutex);
      klav_call_reset_for_tests();
      klav_stub::record().connections = 0;
      for (uint32_t& spin : spins) spin = random() % 200;
      finished = 0;
      round = next;
      changed.notify_all();
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished == 3; }));
    }
    ASSERT_EQ(klav_stub::record().connections.load(), 1u) << "round " << next;
  }
  for (std::thread& thread : threads) thread.join();
  klav_call_reset_for_tests();
  klav_services_replace(nullptr);
}

}  // namespace
