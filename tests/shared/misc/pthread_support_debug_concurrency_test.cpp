// Many debug threads hammer a few debug mutexes with nested locks, trylocks and
// condition waits; the bookkeeping must come back to zero, and under
// ThreadSanitizer the layer must show no race and leak no thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/clock.h"
#include "platform/random.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr int kThreads = 8;
constexpr int kIterations = 100'000;
constexpr int kMutexes = 4;
constexpr int kWaitEvery = 500;  // iterations between two condition waits of a thread

struct Guarded {
  platform_mutex mutex;
  platform_condition condition;
  int waiters = 0;  // threads waiting for a token (under mutex)
  int tokens = 0;   // tokens handed out and not yet taken (under mutex)
};

struct Stress {
  Guarded guarded[kMutexes];
  uint32_t seed = 0;
  // Threads not blocked in a signal-ended wait. A thread waits only when
  // another one is left to hand it a token, so the run cannot stall.
  std::atomic<int> active{kThreads};
  std::atomic<int> finished{0};
  std::atomic<int> waits_by_signal{0};
  std::atomic<int> waits_past_deadline{0};
  std::atomic<int> failures{0};
};

struct Worker {
  Stress* stress;
  int index;
};

void expect(Stress* stress, bool condition) {
  if (!condition) stress->failures.fetch_add(1);
}

// Caller holds g.mutex.
void hand_out_token(Guarded& g) {
  if (g.waiters == 0) return;
  --g.waiters;
  ++g.tokens;
  g.condition.signal();
}

void wait_for_a_token(Stress* stress, Guarded& g) {
  if (stress->active.fetch_sub(1) == 1) {  // nobody left to signal
    stress->active.fetch_add(1);
    return;
  }
  debug_pthread_mutex_lock(&g.mutex, __FILE__, __LINE__);
  ++g.waiters;
  while (g.tokens == 0)
    expect(stress, debug_pthread_cond_wait(&g.condition, &g.mutex, __FILE__, __LINE__) == 0);
  --g.tokens;
  debug_pthread_mutex_unlock(&g.mutex, __FILE__, __LINE__);
  stress->active.fetch_add(1);
  stress->waits_by_signal.fetch_add(1);
}

void wait_past_deadline(Stress* stress, Guarded& g) {
  debug_pthread_mutex_lock(&g.mutex, __FILE__, __LINE__);
  int result =
      debug_pthread_cond_timedwait(&g.condition, &g.mutex, platform_clock_ms(), __FILE__, __LINE__);
  expect(stress, result == ETIMEDOUT);
  debug_pthread_mutex_unlock(&g.mutex, __FILE__, __LINE__);
  stress->waits_past_deadline.fetch_add(1);
}

void hammer(void* raw) {
  auto* worker = static_cast<Worker*>(raw);
  Stress* stress = worker->stress;
  std::mt19937 random(stress->seed + static_cast<uint32_t>(worker->index));
  for (int iteration = 1; iteration <= kIterations; ++iteration) {
    uint32_t draw = random();
    Guarded& g = stress->guarded[draw % kMutexes];
    Guarded& other =
        stress->guarded[(draw % kMutexes + 1 + (draw >> 8) % (kMutexes - 1)) % kMutexes];
    debug_pthread_mutex_lock(&g.mutex, __FILE__, __LINE__);
    debug_pthread_mutex_lock(&g.mutex, __FILE__, __LINE__);
    expect(stress, debug_pthread_mutex_trylock(&g.mutex, __FILE__, __LINE__) == 0);
    // Only a trylock may take a second mutex: blocking would risk a deadlock.
    bool took_other = debug_pthread_mutex_trylock(&other.mutex, __FILE__, __LINE__) == 0;
    hand_out_token(g);
    if (took_other) {
      hand_out_token(other);
      expect(stress, debug_pthread_mutex_unlock(&other.mutex, __FILE__, __LINE__) == 0);
    }
    for (int level = 0; level < 3; ++level)
      expect(stress, debug_pthread_mutex_unlock(&g.mutex, __FILE__, __LINE__) == 0);
    if (iteration % kWaitEvery == 0) {
      if ((draw >> 16) & 1)
        wait_for_a_token(stress, g);
      else
        wait_past_deadline(stress, g);
    }
  }
  // Serve the threads still waiting until every thread is through its loop.
  stress->finished.fetch_add(1);
  while (stress->finished.load() < kThreads) {
    for (Guarded& g : stress->guarded) {
      debug_pthread_mutex_lock(&g.mutex, __FILE__, __LINE__);
      while (g.waiters > 0) hand_out_token(g);
      debug_pthread_mutex_unlock(&g.mutex, __FILE__, __LINE__);
    }
    platform_thread_yield();
  }
}

TEST(DebugMutexConcurrency, nested_locks_and_waits_on_many_threads_balance) {
  runtime_start_for_tests();
  Stress stress;
  const char* given = std::getenv("TB_SEED");  // TB_SEED=<n> replays a run's draws
  stress.seed =
      given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : platform_random_u32();
  std::printf("seed %u\n", stress.seed);
  const char* kNames[kMutexes] = {"&stress0", "&stress1", "&stress2", "&stress3"};
  for (int index = 0; index < kMutexes; ++index)
    ASSERT_EQ(
        debug_pthread_mutex_init(&stress.guarded[index].mutex, kNames[index], __FILE__, __LINE__),
        0);
  debug_pthread_thread_statistics before = debug_pthread_thread_counts();
  debug_pthread_statistics layer_before = debug_pthread_mutex_statistics();

  Worker workers[kThreads];
  platform_thread* threads[kThreads];
  for (int index = 0; index < kThreads; ++index) {
    workers[index] = {&stress, index};
    ASSERT_EQ(debug_pthread_create(&threads[index], debug_pthread_thread_kind::joinable, hammer,
                                   &workers[index], __FILE__, __LINE__, "hammer"),
              0);
  }
  for (platform_thread* thread : threads) platform_thread_join(thread);

  EXPECT_EQ(stress.failures.load(), 0);
  EXPECT_GT(stress.waits_by_signal.load(), 0);
  EXPECT_GT(stress.waits_past_deadline.load(), 0);
  for (Guarded& g : stress.guarded) {
    debug_pthread_mutex_state state{};
    ASSERT_TRUE(debug_pthread_mutex_query(&g.mutex, &state));
    EXPECT_EQ(state.lock_count, 0u) << state.name;
    EXPECT_EQ(state.hold_count, 0u) << state.name;
    EXPECT_EQ(state.hold_depth, 0u) << state.name;
    EXPECT_EQ(state.pending_count, 0u) << state.name;
    EXPECT_EQ(g.waiters, 0);
    EXPECT_EQ(g.tokens, 0);
    EXPECT_EQ(debug_pthread_mutex_destroy(&g.mutex, __FILE__, __LINE__), 0);
  }
  debug_pthread_thread_statistics after = debug_pthread_thread_counts();
  EXPECT_EQ(after.started, before.started + kThreads);
  EXPECT_EQ(after.finished, before.finished + kThreads);
  // Three nested calls and a trylock per iteration at least.
  EXPECT_GE(debug_pthread_mutex_statistics().lock_calls - layer_before.lock_calls,
            static_cast<uint32_t>(kThreads) * kIterations * 4);
}

}  // namespace
