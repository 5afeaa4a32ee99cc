#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <string>
#include <chrono>
#include <thread>

#include "platform/random.h"
#include "platform/semaphore.h"

namespace {

struct Probe {
  std::string os_name;
  uint32_t id = 0;
  platform_semaphore done{0};
};

void record_self(void* raw) {
  auto* probe = static_cast<Probe*>(raw);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  probe->os_name = name;
  probe->id = platform_thread_current_id();
  probe->done.post();
}

TEST(Thread, long_name_is_cut_for_the_os_and_kept_whole) {
  Probe probe;
  const char* name = "a_thread_name_longer_than_fifteen";
  platform_thread* thread = platform_thread_start(name, record_self, &probe);
  ASSERT_NE(thread, nullptr);
  EXPECT_STREQ(platform_thread_name(thread), name);
  uint32_t id = platform_thread_display_id(thread);
  platform_thread_join(thread);
  EXPECT_EQ(probe.os_name, std::string(name, platform_thread_os_name_bytes));
  EXPECT_EQ(probe.id, id);
  EXPECT_NE(id, platform_thread_current_id());
}

TEST(Thread, detached_threads_run_and_free_themselves) {
  constexpr int kThreads = 16;
  Probe probes[kThreads];
  for (auto& probe : probes) ASSERT_TRUE(platform_thread_start_detached("detached", record_self, &probe));
  for (auto& probe : probes) {
    probe.done.wait();
    EXPECT_EQ(probe.os_name, "detached");
  }
}

// The record of a detached thread that leaves through pthread_exit must still be freed.
TEST(Thread, detached_thread_record_freed_after_pthread_exit) {
  uint32_t before = platform_thread_live_records();
  platform_semaphore reached(0);
  auto leave_early = [](void* raw) {
    static_cast<platform_semaphore*>(raw)->post();
    pthread_exit(nullptr);
  };
  ASSERT_TRUE(platform_thread_start_detached("exits_early", leave_early, &reached));
  reached.wait();
  // The thread unwinds on its own; give it up to ~10 s of scheduling.
  for (int spin = 0; spin < 100000 && platform_thread_live_records() != before; ++spin) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(platform_thread_live_records(), before);
}

TEST(Semaphore, concurrent_posts_and_waits_balance) {
  platform_semaphore semaphore(0);
  constexpr int kPosters = 4, kPosts = 20000;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  struct Context { platform_semaphore* semaphore; } context{&semaphore};
  auto poster = [](void* raw) {
    auto* c = static_cast<Context*>(raw);
    for (int i = 0; i < kPosts; ++i) (void)c->semaphore->post();
  };
  platform_thread* threads[kPosters];
  for (auto& thread : threads) thread = platform_thread_start("poster", poster, &context);
  std::thread taker([&] {
    while (!stop.load())
      if (semaphore.try_wait()) ++taken;
  });
  for (auto* thread : threads) platform_thread_join(thread);
  stop = true;
  taker.join();
  EXPECT_EQ(taken.load() + static_cast<int>(semaphore.count()), kPosters * kPosts);
}

TEST(Random, source_can_be_replaced_and_restored) {
  auto fixed = [](void*, void* buffer, size_t length) { std::memset(buffer, 0xAB, length); };
  platform_random_set_source(fixed, nullptr);
  EXPECT_EQ(platform_random_u32(), 0xABABABABu);
  platform_random_set_source(nullptr, nullptr);
  // 64 random bits: all equal to the fixed pattern only by a 2^-64 chance.
  uint64_t a = 0;
  platform_random_bytes(&a, sizeof a);
  EXPECT_NE(a, 0xABABABABABABABABull);
}

}  // namespace
