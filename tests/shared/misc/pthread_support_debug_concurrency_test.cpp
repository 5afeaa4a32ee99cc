// Many debug threads hammer a few debug mutexes with nested locks, trylocks and
// condition waits; the bookkeeping must come back to zero, and under
// ThreadSanitizer the layer must show no race and leak no thread. The mutex
// status page, printed through a writer that logs, must not stop the layer while
// the log's mutex is held elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/clock.h"
#include "platform/random.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/output_routing.h"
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

// --- The status page printed into the log, as the watchdog does ---

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

struct PageScene {
  platform_mutex bystander;
  int32_t category = -1;
  std::atomic<bool> holding{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> unlocked{false};
  std::atomic<uint32_t> page_thread{0};
  std::atomic<bool> printing{false};
  std::atomic<bool> page_done{false};
  std::atomic<bool> bystander_done{false};
  std::atomic<int> bystander_lock_result{-1};
};
PageScene* page_scene = nullptr;

void set_and_notify(std::atomic<bool>& flag) {
  flag.store(true);
  eventually_notify();
}

// The watchdog's line writer: each completed line goes to the log and the buffer is emptied.
int32_t log_each_line(TextBuffer* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int32_t result = text_buffer_vprintf(buffer, format, arguments);
  va_end(arguments);
  if (buffer->length > 0 && buffer->data[buffer->length - 1] == '\n') {
    buffer->data[buffer->length - 1] = '\0';
    set_and_notify(page_scene->printing);
    log_output_printf(page_scene->category, log_level_error, "page: %s", buffer->data);
    buffer->length = 0;
  }
  return result;
}

// Holds "&log_output_mutex" until told to let go.
void hold_the_log(void*) {
  log_output_lock();
  set_and_notify(page_scene->holding);
  eventually([] { return page_scene->let_go.load(); });
  log_output_unlock();
  set_and_notify(page_scene->unlocked);
}

void write_the_page(void*) {
  page_scene->page_thread.store(platform_thread_current_id());
  char storage[512];
  TextBuffer buffer = text_buffer_over(storage);
  debug_pthread_mutex_status_page(&buffer, log_each_line, 1, 0);
  set_and_notify(page_scene->page_done);
}

// True when the current-locks table lists the page's thread waiting for the log's mutex.
bool page_waits_for_the_log() {
  char storage[4096];
  TextBuffer buffer = text_buffer_over(storage);
  debug_pthread_current_locks_page(&buffer, nullptr, 0);
  std::string table(storage, static_cast<size_t>(buffer.length));
  size_t row = table.find(hex8(page_scene->page_thread.load()) + " ");
  if (row == std::string::npos) return false;
  return table.compare(row + 26, 19, "&log_output_mutex  ") == 0;
}

// A thread with no business with the log locks an unrelated debug mutex while the page waits.
void lock_the_bystander(void*) {
  eventually(page_waits_for_the_log);
  page_scene->bystander_lock_result.store(
      debug_pthread_mutex_lock(&page_scene->bystander, __FILE__, __LINE__));
  debug_pthread_mutex_unlock(&page_scene->bystander, __FILE__, __LINE__);
  set_and_notify(page_scene->bystander_done);
}

// A deadlocked layer cannot be left for the next test: every debug mutex would block.
void expect_or_stop(bool done, const char* what) {
  if (done) return;
  ADD_FAILURE() << what << " did not happen: the debug layer is deadlocked";
  std::fflush(stdout);
  std::_Exit(1);
}

TEST(DebugMutexConcurrency, status_page_logging_each_line_while_the_log_is_held_completes) {
  runtime_start_for_tests();
  LogCapture& capture = LogCapture::instance();
  PageScene scene;
  page_scene = &scene;
  scene.category = log_output_register_category("PAGETEST");
  ASSERT_EQ(debug_pthread_mutex_init(&scene.bystander, "&page_bystander", __FILE__, __LINE__), 0);
  capture.clear();

  platform_thread* holder = platform_thread_start("holder", hold_the_log, nullptr);
  ASSERT_NE(holder, nullptr);
  expect_or_stop(eventually([&] { return scene.holding.load(); }), "the holder's lock");
  platform_thread* page = platform_thread_start("page", write_the_page, nullptr);
  ASSERT_NE(page, nullptr);
  // The page reaches its first line and waits for the log's mutex; meanwhile the layer
  // still serves everyone else.
  expect_or_stop(eventually([&] { return scene.printing.load(); }), "the page's first line");
  platform_thread* bystander = platform_thread_start("bystander", lock_the_bystander, nullptr);
  ASSERT_NE(bystander, nullptr);
  expect_or_stop(eventually([&] { return scene.bystander_done.load(); }),
                 "the bystander's lock while the page waits");
  EXPECT_EQ(scene.bystander_lock_result.load(), 0);
  EXPECT_FALSE(scene.page_done.load());  // it was waiting for the log all along

  set_and_notify(scene.let_go);
  expect_or_stop(eventually([&] { return scene.unlocked.load(); }), "the holder's unlock");
  expect_or_stop(eventually([&] { return scene.page_done.load(); }), "the page's end");
  platform_thread_join(holder);
  platform_thread_join(page);
  platform_thread_join(bystander);

  // Every row reached the log, the bystander's among them.
  EXPECT_TRUE(capture.contains("page: Mutex hash list lengths:"));
  EXPECT_TRUE(capture.contains("mutex \"page_bystander\", lock_count=0"));
  EXPECT_TRUE(capture.contains("mutex \"log_output_mutex\""));
  debug_pthread_mutex_state state{};
  ASSERT_TRUE(debug_pthread_mutex_query(&scene.bystander, &state));
  EXPECT_EQ(state.lock_count, 0u);
  EXPECT_EQ(debug_pthread_mutex_destroy(&scene.bystander, __FILE__, __LINE__), 0);
  page_scene = nullptr;
}

// --- Destroy while a thread waits on a condition with the mutex ---

struct WaitScene {
  platform_mutex mutex;
  platform_condition condition;
  bool woken = false;  // under mutex
};

void wait_until_woken(void* raw) {
  auto* scene = static_cast<WaitScene*>(raw);
  debug_pthread_mutex_lock(&scene->mutex, __FILE__, __LINE__);
  while (!scene->woken)
    debug_pthread_cond_wait(&scene->condition, &scene->mutex, __FILE__, __LINE__);
  debug_pthread_mutex_unlock(&scene->mutex, __FILE__, __LINE__);
}

// The waiter gave its lock count back for the wait: the count alone would let the mutex go,
// and the waiter would write freed memory when it woke.
TEST(DebugMutexConcurrencyDeath, destroy_during_a_condition_wait_exits_1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime_start_for_tests();
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        auto* scene = new WaitScene;
        debug_pthread_mutex_init(&scene->mutex, "&awaited", "src/owner.cpp", 60);
        platform_thread* waiter = platform_thread_start("waiter", wait_until_woken, scene);
        debug_pthread_mutex_state state{};
        do {
          platform_thread_yield();
          (void)debug_pthread_mutex_query(&scene->mutex, &state);
        } while (state.condition_waiters == 0);
        if (state.lock_count != 0 || waiter == nullptr) std::_Exit(2);
        debug_pthread_mutex_destroy(&scene->mutex, "src/owner.cpp", 61);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1),
      "^src/owner.cpp:61 - invalid mutex destroy 0x[0-9A-Fa-f]+ - lock count = 0, "
      "condition waiters = 1\n$");
}

TEST(DebugMutexConcurrency, a_woken_waiter_no_longer_counts_and_the_mutex_may_go) {
  runtime_start_for_tests();
  WaitScene scene;
  ASSERT_EQ(debug_pthread_mutex_init(&scene.mutex, "&awaited", __FILE__, __LINE__), 0);
  platform_thread* waiter = platform_thread_start("waiter", wait_until_woken, &scene);
  ASSERT_NE(waiter, nullptr);
  debug_pthread_mutex_state state{};
  do {
    platform_thread_yield();
    ASSERT_TRUE(debug_pthread_mutex_query(&scene.mutex, &state));
  } while (state.condition_waiters == 0);
  EXPECT_EQ(state.condition_waiters, 1u);
  debug_pthread_mutex_lock(&scene.mutex, __FILE__, __LINE__);
  scene.woken = true;
  scene.condition.signal();
  debug_pthread_mutex_unlock(&scene.mutex, __FILE__, __LINE__);
  platform_thread_join(waiter);
  ASSERT_TRUE(debug_pthread_mutex_query(&scene.mutex, &state));
  EXPECT_EQ(state.condition_waiters, 0u);
  EXPECT_EQ(state.lock_count, 0u);
  EXPECT_EQ(debug_pthread_mutex_destroy(&scene.mutex, __FILE__, __LINE__), 0);
}

}  // namespace
