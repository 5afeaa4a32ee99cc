// The SIP stack's threads against each other: a main queue that overflows
// while the main thread is held in a call-up, timers re-armed while their old
// message waits, a soak of tunnel intake, timers and call-ups that post, and
// repeated start and stop.
#include "tests/shared/sip_stack/sip_stack_fixture.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/thread.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_timer.h"

namespace {

using namespace sip_stack_test;
using SipStackConcurrency = SipStackFixture;

constexpr uint32_t kTunnel = 3;

// Holds the main thread inside slot 1 of one connection until released.
class MainThreadLatch {
 public:
  explicit MainThreadLatch(CallbackRecorder& callbacks, ConnectionHandle holder) {
    callbacks.onClosed = [this, holder](ConnectionHandle handle) {
      if (handle != holder) return;
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kFailureLimit, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Waits until something is committed to the main queue (a timer's post).
bool waitForQueuedMessage() {
  auto deadline = std::chrono::steady_clock::now() + kFailureLimit;
  while (sipStack().mainQueue()->committedBytes() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform_thread_yield();
  }
  return true;
}

TEST_F(SipStackConcurrency, an_overflowing_queue_closes_its_connection_once_with_reason_16) {
  ConnectionHandle victim = sipStack().newConnection(kTunnel, 0);
  ConnectionHandle holder = sipStack().newConnection(kTunnel, 0);
  MainThreadLatch latch(callbacks, holder);
  ASSERT_TRUE(sipStack().closeConnection(holder, 2));
  ASSERT_TRUE(latch.waitUntilHeld());

  uint32_t posted = 0;
  while (sipStack().sendDtmf(victim, '1', 100)) ++posted;
  EXPECT_GT(posted, 100u);
  // A tunnelled message that cannot be posted gives its assembly object back.
  EXPECT_FALSE(tunneledControlMessage(victim, kInvite, sizeof kInvite - 1, 0, 0, 0, 0));
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
  EXPECT_FALSE(sipStack().sendDtmf(victim, '1', 100));  // the indication is raised again

  latch.release();
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(victim)));
  barrier();
  EXPECT_TRUE(log().contains("Got kill indication for 0"));
  EXPECT_EQ(callbacks.count(closedEvent(victim, 16)), 1u);
  EXPECT_EQ(callbacks.count(destroyedEvent(victim)), 1u);
  EXPECT_EQ(log().count("Stale connection message"), posted);
  std::vector<std::string> events = callbacks.events();
  auto closed = std::find(events.begin(), events.end(), closedEvent(victim, 16));
  ASSERT_NE(closed, events.end());
  ASSERT_NE(closed + 1, events.end());
  EXPECT_EQ(*(closed + 1), destroyedEvent(victim));
}

TEST_F(SipStackConcurrency, a_timer_re_armed_before_its_message_is_read_acts_only_on_the_new_arming) {
  ConnectionHandle timed = sipStack().newConnection(kTunnel, 0);
  ConnectionHandle holder = sipStack().newConnection(kTunnel, 0);
  MainThreadLatch latch(callbacks, holder);
  ASSERT_TRUE(sipStack().closeConnection(holder, 2));
  ASSERT_TRUE(latch.waitUntilHeld());

  platform_clock_advance_ms(sip_call_establishment_ms);  // the first arming fires
  ASSERT_TRUE(waitForQueuedMessage());
  sipStack().connectionAt(sip_handle_index(timed))->rearmCallEstablishmentTimerForTest();
  latch.release();
  barrier();
  EXPECT_EQ(callbacks.count(destroyedEvent(timed)), 0u) << "the old arming acted";
  EXPECT_FALSE(log().contains("Call Establishment Timer"));

  platform_clock_advance_ms(sip_call_establishment_ms);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(timed)));
  EXPECT_EQ(callbacks.count(closedEvent(timed, 15)), 1u);
}

// The sequence numbers of the timer messages the main thread read.
struct SeenSequences {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> sequences;
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kFailureLimit, [&] { return sequences.size() >= count; });
  }
};
SeenSequences* seen_sequences = nullptr;

void observeTimer(const SipQueueMessage& message) {
  if (message.code != SIP_TIMER_FAST_UPDATE) return;
  std::lock_guard lock(seen_sequences->mutex);
  seen_sequences->sequences.push_back(std::get<TimerFields>(message.fields).sequence);
  seen_sequences->changed.notify_all();
}

TEST_F(SipStackConcurrency, a_message_of_a_cleared_or_replaced_arming_does_not_match) {
  SeenSequences seen;
  seen_sequences = &seen;
  SipStack::setMessageObserverForTest(observeTimer);
  SipTimer timer;
  const ConnectionHandle nowhere = 0xC0000007;  // beyond the table: discarded
  auto fire = [&](size_t count) {
    platform_clock_advance_ms(10);
    EXPECT_TRUE(seen.waitFor(count));
    std::lock_guard lock(seen.mutex);
    return seen.sequences.back();
  };
  timer.set(timer_now() + 10, &sipStack(), nowhere, SIP_TIMER_FAST_UPDATE, 0);
  uint32_t current = fire(1);
  EXPECT_TRUE(timer.matches(current));

  timer.set(timer_now() + 10, &sipStack(), nowhere, SIP_TIMER_FAST_UPDATE, 0);
  uint32_t cleared = fire(2);
  timer.clear();
  EXPECT_FALSE(timer.matches(cleared));

  timer.set(timer_now() + 10, &sipStack(), nowhere, SIP_TIMER_FAST_UPDATE, 0);
  uint32_t replaced = fire(3);
  timer.set(timer_now() + 10, &sipStack(), nowhere, SIP_TIMER_FAST_UPDATE, 0);
  EXPECT_FALSE(timer.matches(replaced));
  EXPECT_TRUE(timer.matches(fire(4)));
  timer.destroy();
  SipStack::setMessageObserverForTest(nullptr);
}

TEST_F(SipStackConcurrency, ten_thousand_arm_clear_fire_cycles) {
  SeenSequences seen;
  seen_sequences = &seen;
  SipStack::setMessageObserverForTest(observeTimer);
  SipTimer timer;
  ASSERT_TRUE(timer.create());
  const ConnectionHandle nowhere = 0xC0000007;  // beyond the table: discarded
  size_t waitedFor = 0;
  size_t awaited = 0;
  for (uint32_t cycle = 0; cycle < 10'000; ++cycle) {
    timer.set(timer_now() + 1, &sipStack(), nowhere, SIP_TIMER_FAST_UPDATE, cycle);
    if (cycle % 3 == 0) {
      timer.clear();
      continue;
    }
    platform_clock_advance_ms(1);
    // Now and then the fire is awaited, so that firing and re-arming overlap
    // in every order.
    if (cycle % 64 == 1) {
      ASSERT_TRUE(seen.waitFor(++waitedFor)) << cycle;
      ++awaited;
    }
    {
      std::lock_guard lock(seen.mutex);
      waitedFor = seen.sequences.size();
    }
  }
  timer.destroy();
  barrier();
  SipStack::setMessageObserverForTest(nullptr);
  std::lock_guard lock(seen.mutex);
  EXPECT_GE(seen.sequences.size(), awaited);
  EXPECT_GT(awaited, 100u);
}

// --- Soak ---

struct Soak {
  std::mutex feedMutex;  // the feeders hold it around each intake; slot 20 takes it too
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> dispatched{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> dtmfPosted{0};
  std::atomic<uint64_t> dtmfSeen{0};
  std::atomic<uint64_t> timerArmings{0};
  std::atomic<uint64_t> timerSeen{0};
  static constexpr uint32_t kTimers = 4;
  std::atomic<bool> timerInFlight[kTimers] = {};
};
Soak* soak = nullptr;

constexpr char kAnswer[] = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";

// The dialog's stand-in: answers every message through the tunnel, and keeps
// the call from timing out while messages flow.
void dispatchThroughSlot20(Connection* connection, bool, const Rfc822State&) {
  soak->dispatched++;
  connection->rearmCallEstablishmentTimerForTest();
  connection->transmitThroughTunnel(kAnswer, sizeof kAnswer - 1);
}

int transmitThroughTunnel(void*, ConnectionHandle handle, const char*, uint32_t) {
  std::lock_guard lock(soak->feedMutex);
  soak->answered++;
  // A call-up that posts: the main thread takes it after this returns.
  if (sipStack().sendDtmf(handle, '#', 40)) soak->dtmfPosted++;
  return 0;
}

void observeSoak(const SipQueueMessage& message) {
  if (message.code == MSG_DTMF) soak->dtmfSeen++;
  if (message.code == SIP_TIMER_FAST_UPDATE) {
    auto& fields = std::get<TimerFields>(message.fields);
    soak->timerSeen++;
    soak->timerInFlight[fields.argument % Soak::kTimers].store(false);
  }
}

TEST_F(SipStackConcurrency, soak_of_intake_timers_and_posting_call_ups) {
  // The suite's soak runs until it has posted kSoakPosts messages and armed kSoakArmings
  // timers (several seconds), however slowly a loaded machine runs it; its deadline only
  // ends a hung run. TB_SIP_SOAK_SECONDS=60 runs a soak of that many seconds instead.
  constexpr uint64_t kSoakPosts = 10'000;
  constexpr uint64_t kSoakArmings = 3'000;
  constexpr auto kSoakHang = std::chrono::seconds(300);
  const char* seconds_text = std::getenv("TB_SIP_SOAK_SECONDS");
  const int seconds = seconds_text != nullptr ? std::atoi(seconds_text) : 0;
  if (seconds > 0)
    std::printf("soak: %d s\n", seconds);
  else
    std::printf("soak: %llu posts and %llu timer armings\n",
                static_cast<unsigned long long>(kSoakPosts),
                static_cast<unsigned long long>(kSoakArmings));
  Soak state;
  soak = &state;
  sipStack().shutdown();
  SipStackConfig soakConfig = config;
  soakConfig.callbacks.transmitThroughTunnel = transmitThroughTunnel;
  ASSERT_TRUE(sipStack().init(soakConfig));
  Connection::setReceivedMessageHook(dispatchThroughSlot20);
  SipStack::setMessageObserverForTest(observeSoak);
  ConnectionHandle call = sipStack().newConnection(kTunnel, 0);
  ASSERT_NE(call, sip_no_connection);

  auto feeder = [&] {
    while (!state.stop.load()) {
      std::lock_guard lock(state.feedMutex);
      if (tunneledControlMessage(call, kInvite, sizeof kInvite - 1, 1, 2, 3, 4))
        state.posted++;
      else
        state.refused++;  // every assembly object in flight: try again
    }
  };
  auto rearmer = [&] {
    SipTimer timers[Soak::kTimers];
    while (!state.stop.load()) {
      // Manual time moves on by a millisecond once the last round of timers
      // was handled, so the call's own 64 s follow the traffic.
      bool rearmed = false;
      for (uint32_t i = 0; i < Soak::kTimers; ++i) {
        if (state.timerInFlight[i].exchange(true)) continue;
        state.timerArmings++;
        rearmed = true;
        // A registration's handle: timers that pile up cannot close the call.
        timers[i].set(timer_now() + 1, &sipStack(), 0x40000007, SIP_TIMER_FAST_UPDATE, i);
      }
      if (rearmed) platform_clock_advance_ms(1);
      platform_thread_yield();
    }
    // Armings that have not fired yet fire now and are counted.
    platform_clock_advance_ms(10);
    auto deadline = std::chrono::steady_clock::now() + kFailureLimit;
    while (state.timerSeen.load() < state.timerArmings.load() &&
           std::chrono::steady_clock::now() < deadline) {
      platform_clock_advance_ms(1);
      platform_thread_yield();
    }
  };
  std::thread feeders[] = {std::thread(feeder), std::thread(feeder)};
  std::thread timerThread(rearmer);
  const auto started = std::chrono::steady_clock::now();
  if (seconds > 0) {
    while (std::chrono::steady_clock::now() < started + std::chrono::seconds(seconds))
      platform_thread_yield();
  } else {
    while (state.posted.load() < kSoakPosts || state.timerArmings.load() < kSoakArmings) {
      if (std::chrono::steady_clock::now() > started + kSoakHang) {
        ADD_FAILURE() << "hung: " << state.posted.load() << " posts, "
                      << state.timerArmings.load() << " timer armings";
        break;
      }
      platform_thread_yield();
    }
  }
  state.stop = true;
  for (std::thread& thread : feeders) thread.join();
  timerThread.join();
  barrier();
  barrier();  // the DTMF messages posted by the last call-ups

  std::printf("soak: %llu posted, %llu refused, %llu timer armings\n",
              static_cast<unsigned long long>(state.posted.load()),
              static_cast<unsigned long long>(state.refused.load()),
              static_cast<unsigned long long>(state.timerArmings.load()));
  EXPECT_GT(state.posted.load(), 0u);
  EXPECT_EQ(state.dispatched.load(), state.posted.load());
  EXPECT_EQ(state.answered.load(), state.posted.load());
  EXPECT_EQ(state.dtmfSeen.load(), state.dtmfPosted.load());
  EXPECT_EQ(state.dtmfPosted.load(), state.answered.load());
  EXPECT_EQ(state.timerSeen.load(), state.timerArmings.load());
  EXPECT_EQ(callbacks.count(destroyedEvent(call)), 0u) << "the call was closed: " << ::testing::PrintToString(callbacks.events());
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
}

// --- Start and stop ---

TEST_F(SipStackConcurrency, init_and_shutdown_a_hundred_times_leave_no_thread) {
  sipStack().shutdown();
  const uint32_t baseline = platform_thread_live_records();
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(sipStack().init(config)) << round;
    ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
    ASSERT_TRUE(tunneledControlMessage(handle, kInvite, sizeof kInvite - 1, 0, 0, 0, 0));
    capability_set_ptr set = capability_set_alloc();
    ASSERT_TRUE(sipStack().sendOptions(handle, set, 0));
    // Stopped with messages maybe still queued: the shutdown releases them.
    sipStack().shutdown();
    ASSERT_EQ(platform_thread_live_records(), baseline) << round;
  }
  EXPECT_TRUE(everyCapabilityPoolFull());
  ASSERT_TRUE(sipStack().init(config));
}

}  // namespace
