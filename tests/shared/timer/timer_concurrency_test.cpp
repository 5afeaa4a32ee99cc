// The timer thread against the manual clock: the tests move the clock and wait
// for the thread to act, never for real time to pass. The real-time limits in
// the waits below only end a test that has already failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "shared/timer/timer.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr uint64_t kStartSteadyMs = 1'000'000;
// Not a whole second: the wall clock must keep the milliseconds.
constexpr int64_t kStartUtcMs = 1'700'000'000'900;
constexpr auto kFailureLimit = std::chrono::seconds(20);

struct Fire {
  int id;
  uint64_t now_ms;  // timer_now() in the call-up
  uint64_t pass;    // the thread's pass count in the call-up
};

// What the call-ups did, in order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Fire> fires;

  void record(int id) {
    Fire fire{id, timer_now(), timer_get_statistics().passes};
    std::lock_guard lock(mutex);
    fires.push_back(fire);
    changed.notify_all();
  }
  // Waits until `count` call-ups were recorded; false when the limit ran out.
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kFailureLimit, [&] { return fires.size() >= count; });
  }
  std::vector<Fire> taken() {
    std::lock_guard lock(mutex);
    return fires;
  }
  std::vector<int> ids() {
    std::vector<int> result;
    for (const Fire& fire : taken()) result.push_back(fire.id);
    return result;
  }
};

// A call-up context: the recorder and the timer's id, plus what to do.
struct Action {
  Recorder* recorder;
  int id;
  enum { record_only, destroy_self, destroy_other, clear_other, rearm_other, rearm_self } kind;
  Timer* other = nullptr;
  uint64_t rearm_at_ms = 0;
  int rearms_left = 0;
  void* other_context = nullptr;
};

void act(void* context, Timer* timer) {
  auto* action = static_cast<Action*>(context);
  action->recorder->record(action->id);
  switch (action->kind) {
    case Action::record_only:
      break;
    case Action::destroy_self:
      timer_destroy(timer);
      break;
    case Action::destroy_other:
      timer_destroy(action->other);
      break;
    case Action::clear_other:
      timer_clear(action->other, __FILE__, __LINE__);
      break;
    case Action::rearm_other:
      timer_set(action->other, action->rearm_at_ms, act, action->other_context, __FILE__, __LINE__);
      break;
    case Action::rearm_self:
      if (action->rearms_left-- > 0)
        timer_set(timer, timer_now() + 1'000, act, action, __FILE__, __LINE__);
      break;
  }
}

// Waits until the thread sleeps toward `wake_at_ms` after more than
// `passes_before` passes. False when the limit ran out.
bool wait_asleep_until(uint64_t wake_at_ms, uint64_t passes_before = 0) {
  const auto give_up = std::chrono::steady_clock::now() + kFailureLimit;
  while (std::chrono::steady_clock::now() < give_up) {
    timer_statistics statistics = timer_get_statistics();
    if (statistics.state == timer_state_sleeping && statistics.wake_at_ms == wake_at_ms &&
        statistics.passes > passes_before)
      return true;
    platform_thread_yield();
  }
  return false;
}

uint64_t passes() {
  return timer_get_statistics().passes;
}

// Lets the sleeping thread look at the clock a few more times (the manual
// clock ends its waits in short real-time slices). A thread that spins runs a
// pass each time.
bool let_the_thread_look_at_the_clock() {
  const uint64_t target = timer_get_statistics().wait_returns + 5;
  const auto give_up = std::chrono::steady_clock::now() + kFailureLimit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (timer_get_statistics().wait_returns >= target) return true;
    platform_thread_yield();
  }
  return false;
}

class TimerConcurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    started = true;
    runtime_start_for_tests();
    platform_clock_use_manual(kStartSteadyMs, kStartUtcMs);
    LogCapture::instance();
    ASSERT_EQ(timer_init(), 0);
    ASSERT_EQ(timer_init(), 0);  // once only
  }
  // Every test leaves no timer armed. A refresh makes the thread run one pass
  // and go back to sleep for the idle wake, so each test starts from a thread
  // at rest whose pass count is known.
  void SetUp() override {
    ASSERT_EQ(timer_get_statistics().active, 0u);
    uint64_t before = passes();
    timer_refresh();
    ASSERT_TRUE(wait_asleep_until(timer_now() + timer_idle_wake_ms, before));
    resting_passes = passes();
  }
  uint64_t resting_passes = 0;
  Recorder recorder;
};

TEST_F(TimerConcurrency, with_no_timers_the_thread_wakes_every_10_seconds) {
  const uint64_t start = timer_now();
  platform_clock_advance_ms(timer_idle_wake_ms - 1);
  ASSERT_TRUE(let_the_thread_look_at_the_clock());
  EXPECT_EQ(passes(), resting_passes);
  platform_clock_advance_ms(1);
  ASSERT_TRUE(wait_asleep_until(start + 2 * timer_idle_wake_ms, resting_passes));
  EXPECT_EQ(passes(), resting_passes + 1);
  platform_clock_advance_ms(timer_idle_wake_ms);
  ASSERT_TRUE(wait_asleep_until(start + 3 * timer_idle_wake_ms, resting_passes + 1));
  EXPECT_EQ(passes(), resting_passes + 2);
}

TEST_F(TimerConcurrency, equal_expiries_fire_in_the_order_they_were_armed) {
  const uint64_t expiry = timer_now() + 100;
  Timer* timers[4];
  Action actions[4];
  for (int i = 0; i < 4; ++i) {
    timers[i] = timer_create_simple();
    ASSERT_NE(timers[i], nullptr);
    actions[i] = {&recorder, i, Action::record_only};
  }
  for (int i : {2, 0, 3, 1}) timer_set(timers[i], expiry, act, &actions[i], __FILE__, __LINE__);
  ASSERT_TRUE(wait_asleep_until(expiry, resting_passes));
  platform_clock_advance_ms(100);
  ASSERT_TRUE(recorder.wait_for(4));
  EXPECT_EQ(recorder.ids(), (std::vector<int>{2, 0, 3, 1}));
  for (const Fire& fire : recorder.taken()) {
    EXPECT_EQ(fire.now_ms, expiry);
    EXPECT_EQ(fire.pass, recorder.taken()[0].pass);  // one pass
  }
  for (Timer* timer : timers) timer_destroy(timer);
}

TEST_F(TimerConcurrency, a_timer_armed_for_the_past_fires_at_the_next_pass) {
  platform_clock_advance_ms(10);  // so that now - 5 is not below 0
  Timer* timer = timer_create_simple();
  Action action{&recorder, 7, Action::record_only};
  const uint64_t now = timer_now();
  timer_set(timer, now - 5, act, &action, __FILE__, __LINE__);  // becomes the head: wakes
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.taken()[0].now_ms, now);
  timer_destroy(timer);
}

TEST_F(TimerConcurrency, a_timer_30_ms_behind_fires_in_the_same_pass_and_one_60_ms_behind_waits) {
  const uint64_t first = timer_now() + 100;
  Timer* timers[3];
  Action actions[3];
  const uint64_t expiries[3] = {first, first + 30, first + 60};
  for (int i = 0; i < 3; ++i) {
    timers[i] = timer_create_simple();
    actions[i] = {&recorder, i, Action::record_only};
    timer_set(timers[i], expiries[i], act, &actions[i], __FILE__, __LINE__);
  }
  ASSERT_TRUE(wait_asleep_until(first, resting_passes));
  platform_clock_advance_ms(100);
  ASSERT_TRUE(recorder.wait_for(2));
  // The third waits for its own wake-up.
  ASSERT_TRUE(wait_asleep_until(first + 60, recorder.taken()[0].pass - 1));
  EXPECT_EQ(recorder.ids(), (std::vector<int>{0, 1}));
  platform_clock_advance_ms(60);
  ASSERT_TRUE(recorder.wait_for(3));
  std::vector<Fire> fires = recorder.taken();
  EXPECT_EQ(fires[0].now_ms, first);
  EXPECT_EQ(fires[1].now_ms, first);  // 30 ms before its expiry
  EXPECT_EQ(fires[1].pass, fires[0].pass);
  EXPECT_EQ(fires[2].now_ms, first + 60);
  EXPECT_EQ(fires[2].pass, fires[0].pass + 1);
  for (Timer* timer : timers) timer_destroy(timer);
}

TEST_F(TimerConcurrency, arming_before_the_head_shortens_the_wait_and_arming_behind_it_does_not) {
  const uint64_t now = timer_now();
  Timer* timers[3];
  Action actions[3];
  for (int i = 0; i < 3; ++i) {
    timers[i] = timer_create_simple();
    actions[i] = {&recorder, i, Action::record_only};
  }
  timer_set(timers[0], now + 500, act, &actions[0], __FILE__, __LINE__);
  ASSERT_TRUE(wait_asleep_until(now + 500, resting_passes));
  const uint64_t after_first = passes();
  timer_set(timers[1], now + 800, act, &actions[1], __FILE__, __LINE__);  // behind: no wake
  timer_set(timers[2], now + 200, act, &actions[2], __FILE__, __LINE__);  // before: wakes
  ASSERT_TRUE(wait_asleep_until(now + 200, after_first));
  EXPECT_EQ(passes(), after_first + 1);
  platform_clock_advance_ms(200);
  ASSERT_TRUE(recorder.wait_for(1));
  ASSERT_TRUE(wait_asleep_until(now + 500, after_first + 1));
  EXPECT_EQ(recorder.ids(), std::vector<int>{2});
  for (Timer* timer : timers) timer_destroy(timer);
}

TEST_F(TimerConcurrency, a_timer_that_rearms_itself_fires_every_period) {
  Timer* timer = timer_create_simple();
  Action action{&recorder, 1, Action::rearm_self};
  action.rearms_left = 4;
  const uint64_t start = timer_now();
  timer_set(timer, start + 1'000, act, &action, __FILE__, __LINE__);
  for (size_t round = 1; round <= 5; ++round) {
    ASSERT_TRUE(wait_asleep_until(start + 1'000 * round));
    platform_clock_advance_ms(1'000);
    ASSERT_TRUE(recorder.wait_for(round));
  }
  ASSERT_TRUE(wait_asleep_until(timer_now() + timer_idle_wake_ms));
  std::vector<Fire> fires = recorder.taken();
  ASSERT_EQ(fires.size(), 5u);
  for (size_t i = 0; i < fires.size(); ++i) EXPECT_EQ(fires[i].now_ms, start + 1'000 * (i + 1));
  EXPECT_EQ(timer_get_statistics().active, 0u);
  timer_destroy(timer);
}

// One pass with four due timers, whose call-ups change the others.
TEST_F(TimerConcurrency, call_ups_may_destroy_clear_and_rearm_timers_of_their_own_pass) {
  const uint64_t expiry = timer_now() + 100;
  Timer* self_destroyer = timer_create_simple();
  Timer* destroyed = timer_create_simple();
  Timer* cleared = timer_create_simple();
  Timer* rearmed = timer_create_simple();
  Timer* destroyer = timer_create_simple();
  Timer* clearer = timer_create_simple();
  Timer* rearmer = timer_create_simple();
  Action a_self{&recorder, 0, Action::destroy_self};
  Action a_destroyer{&recorder, 1, Action::destroy_other, destroyed};
  Action a_clearer{&recorder, 2, Action::clear_other, cleared};
  Action a_rearmer{&recorder, 3, Action::rearm_other, rearmed};
  Action a_plain[3] = {{&recorder, 10, Action::record_only},
                       {&recorder, 11, Action::record_only},
                       {&recorder, 12, Action::record_only}};
  // Inside the pass's 50 ms window: still it waits for its new expiry.
  a_rearmer.rearm_at_ms = expiry + 30;
  a_rearmer.other_context = &a_plain[2];
  const uint32_t destroyed_before = timer_get_statistics().destroyed;
  // All due in one pass, the victims behind the timers that change them.
  timer_set(self_destroyer, expiry, act, &a_self, __FILE__, __LINE__);
  timer_set(destroyer, expiry, act, &a_destroyer, __FILE__, __LINE__);
  timer_set(clearer, expiry, act, &a_clearer, __FILE__, __LINE__);
  timer_set(rearmer, expiry, act, &a_rearmer, __FILE__, __LINE__);
  timer_set(destroyed, expiry + 10, act, &a_plain[0], __FILE__, __LINE__);
  timer_set(cleared, expiry + 10, act, &a_plain[1], __FILE__, __LINE__);
  timer_set(rearmed, expiry + 10, act, &a_plain[2], __FILE__, __LINE__);
  ASSERT_TRUE(wait_asleep_until(expiry, resting_passes));
  platform_clock_advance_ms(100);
  ASSERT_TRUE(recorder.wait_for(4));
  // The re-armed one waits for its new expiry.
  ASSERT_TRUE(wait_asleep_until(expiry + 30, recorder.taken()[0].pass - 1));
  EXPECT_EQ(recorder.ids(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(timer_get_statistics().destroyed, destroyed_before + 2);
  EXPECT_EQ(timer_get_statistics().active, 1u);
  platform_clock_advance_ms(30);
  ASSERT_TRUE(recorder.wait_for(5));
  EXPECT_EQ(recorder.ids(), (std::vector<int>{0, 1, 2, 3, 12}));
  EXPECT_EQ(recorder.taken()[4].now_ms, expiry + 30);
  EXPECT_EQ(recorder.taken()[4].pass, recorder.taken()[0].pass + 1);
  for (Timer* timer : {cleared, rearmed, destroyer, clearer, rearmer}) timer_destroy(timer);
}

class TimerWallClockStep : public TimerConcurrency,
                           public ::testing::WithParamInterface<int64_t> {};

// The wait is on the steady clock: a wall-clock step neither delays the timer
// nor makes the thread run passes while it should sleep.
TEST_P(TimerWallClockStep, a_100_ms_timer_fires_after_100_ms_of_steady_time) {
  const int64_t step_ms = GetParam();
  Timer* timer = timer_create_simple();
  Action action{&recorder, 1, Action::record_only};
  const uint64_t expiry = timer_now() + 100;
  timer_set(timer, expiry, act, &action, __FILE__, __LINE__);
  ASSERT_TRUE(wait_asleep_until(expiry, resting_passes));

  platform_clock_step_utc_ms(step_ms);
  const uint64_t before_refresh = passes();
  timer_refresh();  // pairs again with the stepped calendar
  ASSERT_TRUE(wait_asleep_until(expiry, before_refresh));
  const uint64_t sleeping_passes = passes();
  EXPECT_EQ(timer_wall_clock_ms(), platform_clock_utc_ms());
  ASSERT_TRUE(let_the_thread_look_at_the_clock());
  EXPECT_EQ(passes(), sleeping_passes);

  platform_clock_advance_ms(99);
  ASSERT_TRUE(let_the_thread_look_at_the_clock());
  EXPECT_TRUE(recorder.taken().empty());
  EXPECT_EQ(passes(), sleeping_passes);
  platform_clock_advance_ms(1);
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.taken()[0].now_ms, expiry);
  ASSERT_TRUE(wait_asleep_until(expiry + timer_idle_wake_ms, sleeping_passes));
  EXPECT_EQ(passes(), sleeping_passes + 1);  // the firing pass alone: no spinning
  timer_destroy(timer);
}

INSTANTIATE_TEST_SUITE_P(BackAndForward, TimerWallClockStep,
                         ::testing::Values(-3'600'000, 3'600'000));

// Expiries far ahead, on the service's base: the arithmetic toward the steady clock and
// the platform's wait must saturate rather than wrap to a deadline in the past.
struct FarExpiry {
  const char* name;
  uint64_t (*expiry)(uint64_t now_ms);
};
const FarExpiry kFarExpiries[] = {
    {"UINT64_MAX", [](uint64_t) { return UINT64_MAX; }},
    {"now + 2^62", [](uint64_t now_ms) { return now_ms + (uint64_t{1} << 62); }},
};

class TimerFarExpiry : public TimerConcurrency, public ::testing::WithParamInterface<FarExpiry> {};

TEST_P(TimerFarExpiry, the_thread_sleeps_the_idle_wake_and_near_timers_still_fire_on_time) {
  const uint64_t start = timer_now();
  Timer* far = timer_create_simple();
  Timer* near = timer_create_simple();
  Action far_action{&recorder, 1, Action::record_only};
  Action near_action{&recorder, 2, Action::record_only};
  timer_set(far, GetParam().expiry(start), act, &far_action, __FILE__, __LINE__);
  // The new head wakes the thread once; then it sleeps no longer than the idle wake.
  ASSERT_TRUE(wait_asleep_until(start + timer_idle_wake_ms, resting_passes));
  ASSERT_TRUE(let_the_thread_look_at_the_clock());
  EXPECT_EQ(passes(), resting_passes + 1);
  for (uint64_t wake = 1; wake <= 2; ++wake) {  // one pass per idle wake, no more
    platform_clock_advance_ms(timer_idle_wake_ms);
    ASSERT_TRUE(wait_asleep_until(start + (wake + 1) * timer_idle_wake_ms, resting_passes));
    ASSERT_TRUE(let_the_thread_look_at_the_clock());
    EXPECT_EQ(passes(), resting_passes + 1 + wake);
  }
  // A timer 50 ms ahead lies in the early window of the pass its arming causes.
  const uint64_t now = timer_now();
  timer_set(near, now + timer_early_window_ms, act, &near_action, __FILE__, __LINE__);
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.taken()[0].now_ms, now);
  // One 100 ms ahead wakes the thread at its expiry.
  const uint64_t expiry = now + 100;
  timer_set(near, expiry, act, &near_action, __FILE__, __LINE__);
  ASSERT_TRUE(wait_asleep_until(expiry, resting_passes));
  platform_clock_advance_ms(99);
  ASSERT_TRUE(let_the_thread_look_at_the_clock());
  EXPECT_EQ(recorder.taken().size(), 1u);
  platform_clock_advance_ms(1);
  ASSERT_TRUE(recorder.wait_for(2));
  EXPECT_EQ(recorder.taken()[1].now_ms, expiry);
  EXPECT_EQ(recorder.ids(), (std::vector<int>{2, 2}));  // never the far one
  ASSERT_TRUE(wait_asleep_until(expiry + timer_idle_wake_ms, resting_passes));
  timer_destroy(near);
  timer_destroy(far);
}

INSTANTIATE_TEST_SUITE_P(Expiries, TimerFarExpiry, ::testing::ValuesIn(kFarExpiries),
                         [](const ::testing::TestParamInfo<FarExpiry>& info) {
                           return info.index == 0 ? std::string("uint64_max")
                                                  : std::string("now_plus_2_pow_62");
                         });

// The same on the real clock, in a process of its own whose timer service runs on it. A
// thread that spins runs millions of passes a second, so a short stretch of real time with
// only the far timer armed shows it; that stretch is the one real-time wait here, since
// no event can stand in for "nothing happens". Any word on the standard error (a
// sanitizer's report included) fails it.
[[noreturn]] void exit_with(int code, const char* why) {
  if (why) std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::_Exit(code);
}

// Waits (bounded) until the thread has begun a pass after `passes_before`.
void wait_for_a_pass_after(uint64_t passes_before) {
  const auto give_up = std::chrono::steady_clock::now() + kFailureLimit;
  while (passes() <= passes_before) {
    if (std::chrono::steady_clock::now() > give_up) exit_with(2, "the thread ran no pass");
    platform_thread_yield();
  }
}

void far_and_near_on_the_real_clock(uint64_t (*far_expiry)(uint64_t)) {
  runtime_start_for_tests();
  if (timer_init() != 0) exit_with(3, "timer_init failed");
  static std::atomic<uint64_t> fired_at{0};
  Timer* far = timer_create_simple();
  Timer* near = timer_create_simple();
  uint64_t before = passes();
  timer_set(
      far, far_expiry(timer_now()), [](void*, Timer*) { exit_with(4, "the far timer fired"); },
      nullptr, __FILE__, __LINE__);
  wait_for_a_pass_after(before);  // the one for the new head
  before = passes();
  platform_sleep_ms(200);
  const uint64_t ran = passes() - before;
  if (ran > 1) {  // one, should the machine stall past the idle wake
    std::fprintf(stderr, "%llu passes in 200 ms with a far timer armed\n",
                 static_cast<unsigned long long>(ran));
    exit_with(5, nullptr);
  }
  const uint64_t expiry = timer_now() + 100;
  timer_set(
      near, expiry, [](void*, Timer*) { fired_at.store(timer_now()); }, nullptr, __FILE__,
      __LINE__);
  const auto give_up = std::chrono::steady_clock::now() + kFailureLimit;
  while (fired_at.load() == 0) {
    if (std::chrono::steady_clock::now() > give_up) exit_with(6, "the near timer never fired");
    platform_thread_yield();
  }
  if (fired_at.load() + timer_early_window_ms < expiry) exit_with(7, "the near timer fired early");
  exit_with(0, nullptr);
}

TEST(TimerRealClock, far_expiries_cost_no_passes_and_a_near_timer_fires_on_time) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FarExpiry& far : kFarExpiries) {
    SCOPED_TRACE(far.name);
    EXPECT_EXIT(far_and_near_on_the_real_clock(far.expiry), ::testing::ExitedWithCode(0), "^$");
  }
}

TEST_F(TimerConcurrency, wall_clock_keeps_the_milliseconds_of_its_pairing) {
  // Pairing at a calendar time between two whole seconds shows a wall clock cut
  // to whole seconds. The thread pairs again on its idle wakes (over 1 s apart).
  if (platform_clock_utc_ms() % 1000 == 0) platform_clock_advance_ms(1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(timer_wall_clock_ms(), platform_clock_utc_ms());
    const uint64_t before = passes();
    const uint64_t paired_before = timer_get_statistics().pairing_ms;
    platform_clock_advance_ms(timer_idle_wake_ms);
    ASSERT_TRUE(wait_asleep_until(timer_now() + timer_idle_wake_ms, before));
    EXPECT_GT(timer_get_statistics().pairing_ms, paired_before);
    EXPECT_EQ(timer_wall_clock_ms(), platform_clock_utc_ms());
  }
}

// The SIP stack's logger reads the wall clock under its own mutex, and owners read it
// while a call-up runs with the service lock held: the read must wait for neither. The
// call-up here lasts until the read is done (or, in a broken build, until a bound far
// past the one the test waits for the read).
struct LongCallUp {
  std::atomic<bool> running{false};
  std::atomic<bool> read_done{false};
  std::atomic<bool> outlived_the_read{false};
  int64_t read_ms = 0;
};

TEST_F(TimerConcurrency, the_wall_clock_reads_without_waiting_for_a_running_call_up) {
  LongCallUp scene;
  Timer* timer = timer_create_simple();
  timer_set(
      timer, timer_now(),
      [](void* context, Timer*) {
        auto* self = static_cast<LongCallUp*>(context);
        self->running.store(true);
        eventually_notify();
        self->outlived_the_read.store(
            eventually([self] { return self->read_done.load(); }, 2 * 20'000));
        self->running.store(false);
      },
      &scene, __FILE__, __LINE__);
  ASSERT_TRUE(eventually([&] { return scene.running.load(); }));
  platform_thread* reader = platform_thread_start(
      "wall clock reader",
      [](void* context) {
        auto* self = static_cast<LongCallUp*>(context);
        self->read_ms = timer_wall_clock_ms();
        self->read_done.store(true);
        eventually_notify();
      },
      &scene);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(eventually([&] { return scene.read_done.load(); }, 20'000));
  platform_thread_join(reader);
  EXPECT_EQ(scene.read_ms, platform_clock_utc_ms());
  EXPECT_TRUE(eventually([&] { return !scene.running.load(); }, 2 * 20'000));
  EXPECT_TRUE(scene.outlived_the_read.load());  // the read came while the call-up ran
  timer_destroy(timer);
}

TEST_F(TimerConcurrency, clearing_an_unarmed_timer_is_silent_and_null_timers_warn) {
  LogCapture::instance().clear();
  Timer* timer = timer_create_simple();
  const uint32_t cleared_before = timer_get_statistics().cleared;
  timer_clear(timer, __FILE__, __LINE__);
  EXPECT_EQ(timer_get_statistics().cleared, cleared_before + 1);
  timer_clear(nullptr, "caller.cpp", 12);
  timer_destroy(nullptr);
  timer_destroy(timer);
  EXPECT_EQ(LogCapture::instance().texts(log_level_warning),
            (std::vector<std::string>{"norvex_timer_clear: null timer (caller.cpp,12)",
                                      "norvex_timer_destroy: null timer\n"}));
}

TEST_F(TimerConcurrency, a_cleared_timer_does_not_fire) {
  Timer* timer = timer_create_simple();
  Action action{&recorder, 1, Action::record_only};
  const uint64_t expiry = timer_now() + 100;
  timer_set(timer, expiry, act, &action, __FILE__, __LINE__);
  ASSERT_TRUE(wait_asleep_until(expiry, resting_passes));
  timer_clear(timer, __FILE__, __LINE__);
  EXPECT_EQ(timer_get_statistics().active, 0u);
  const uint64_t before = passes();
  platform_clock_advance_ms(100);
  ASSERT_TRUE(wait_asleep_until(expiry + timer_idle_wake_ms, before));
  EXPECT_TRUE(recorder.taken().empty());
  timer_destroy(timer);
}

TEST_F(TimerConcurrency, user_data_comes_zeroed_with_its_size) {
  Timer* with_data = timer_service_create(24);
  ASSERT_NE(with_data, nullptr);
  uint32_t size = 0;
  auto* bytes = static_cast<unsigned char*>(timer_user_data(with_data, &size));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 24u);
  for (uint32_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], 0);
  Timer* without = timer_create_simple();
  EXPECT_EQ(timer_user_data(without, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(timer_user_data(without, nullptr), nullptr);
  timer_destroy(with_data);
  timer_destroy(without);
}

TEST_F(TimerConcurrency, the_status_page_shows_the_counters) {
  TextBuffer empty_page{nullptr, 0, 0};
  timer_status_page(&empty_page, 0);
  EXPECT_EQ(empty_page.length, 0);

  Timer* timer = timer_create_simple();
  timer_destroy(timer);
  char storage[1024];
  TextBuffer page = text_buffer_over(storage);
  timer_status_page(&page, 1);
  const timer_statistics s = timer_get_statistics();
  char expected[1024];
  // glibc's printf as the oracle; "%p" of the print engine is "0x" and
  // uppercase hex, and the thread is asleep, so nothing changes meanwhile.
  std::snprintf(expected, sizeof expected,
                "timestamp_baseline=%llu, timeval_baseline sec=%lld usec=%lld<br>\n"
                "num_created=%u, num_destroyed=%u (%u now existing)<br>\n"
                "num_set=%u, num_clear=%u, num_callups=%u<br>\n"
                "num_active=%u, max_active=%u<br>\n"
                "state=Sleeping, last_fn=0x%lX, last_context=0x%lX<br>\n",
                static_cast<unsigned long long>(s.pairing_ms),
                static_cast<long long>(s.pairing_utc_ms / 1000),
                static_cast<long long>(s.pairing_utc_ms % 1000 * 1000), s.created, s.destroyed,
                s.created - s.destroyed, s.set, s.cleared, s.callups, s.active, s.max_active,
                reinterpret_cast<unsigned long>(s.last_callup),
                reinterpret_cast<unsigned long>(s.last_context));
  EXPECT_STREQ(storage, expected);
}

// Threads arm, clear, re-arm and destroy timers while the clock moves; every
// timer that stays armed fires once, and the counts come back to zero.
struct Worker {
  uint32_t seed;
  Recorder* recorder;
};

void churn(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  std::mt19937 random(worker->seed);
  Action action{worker->recorder, -1, Action::record_only};
  std::vector<Timer*> timers;
  for (int round = 0; round < 400; ++round) {
    switch (random() % 4) {
      case 0:
        timers.push_back(timer_create_simple());
        [[fallthrough]];
      case 1:
        if (!timers.empty())
          timer_set(timers[random() % timers.size()], timer_now() + random() % 200, act, &action,
                    __FILE__, __LINE__);
        break;
      case 2:
        if (!timers.empty()) timer_clear(timers[random() % timers.size()], __FILE__, __LINE__);
        break;
      case 3:
        if (!timers.empty()) {
          size_t index = random() % timers.size();
          timer_destroy(timers[index]);
          timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(index));
        }
        break;
    }
  }
  for (Timer* timer : timers) timer_destroy(timer);
}

TEST_F(TimerConcurrency, racing_owners_leave_no_timer_behind) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  const timer_statistics before = timer_get_statistics();
  Worker workers[3];
  platform_thread* threads[3];
  for (uint32_t i = 0; i < 3; ++i) {
    workers[i] = {seed + i, &recorder};
    threads[i] = platform_thread_start("timer churn", churn, &workers[i]);
    ASSERT_NE(threads[i], nullptr);
  }
  for (int step = 0; step < 100; ++step) platform_clock_advance_ms(7);
  for (platform_thread* thread : threads) platform_thread_join(thread);
  const timer_statistics after = timer_get_statistics();
  EXPECT_EQ(after.active, 0u);
  EXPECT_EQ(after.created - before.created, after.destroyed - before.destroyed);
}

}  // namespace
