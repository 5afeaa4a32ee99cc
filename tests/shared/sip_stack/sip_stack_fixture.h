// tests/shared/sip_stack/sip_stack_fixture.h: a running SIP stack for tests.
// The stack is initialised with the client's sizes (5 connections, 2
// registrations, 4 workers) on the manual clock, with every call-up recorded;
// each test ends with a shutdown and a check that every assembly object and
// every capability-set record went back to its pool.
// The main thread runs on its own: a test that must know its messages were
// handled posts a barrier (a message that does nothing, whose reading is logged) and waits for
// it; queue messages are handled in order, so all before it are done.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/misc/log_output.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/timer/timer.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/runtime_start.h"
#include "platform/thread.h"

namespace sip_stack_test {

constexpr uint64_t kStartSteadyMs = 1'000'000;
// Real time only ends a test that already failed.
constexpr auto kFailureLimit = std::chrono::seconds(30);

// What the stack logged under "SIP", kept for any thread to wait on.
class LogRecorder {
 public:
  static LogRecorder& instance() {
    static LogRecorder recorder;
    return recorder;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), text));
  }
  bool contains(const std::string& text) { return count(text) > 0; }
  size_t countStartingWith(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.rfind(prefix, 0) == 0;
    }));
  }
  // Waits until `text` was logged at least `times` times.
  bool waitFor(const std::string& text, size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kFailureLimit, [&] {
      return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), text)) >= times;
    });
  }
  static int sink(void*, int32_t category, int32_t, int64_t, const char* text) {
    if (category != sip_log_category()) return 0;
    LogRecorder& recorder = instance();
    std::lock_guard lock(recorder.mutex_);
    recorder.lines_.emplace_back(text);
    recorder.changed_.notify_all();
    return 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The call-ups the stack made, in order, as texts ("closed c0020002 16").
class CallbackRecorder {
 public:
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  bool waitFor(const std::string& event, size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kFailureLimit, [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
  }

  // Called inside slot 1 before it records, when set (tests hold the main
  // thread there).
  std::function<void(ConnectionHandle)> onClosed;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

inline std::string handleText(uint32_t handle) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", handle);
  return text;
}
inline std::string closedEvent(ConnectionHandle handle, uint32_t reason) {
  return "closed " + handleText(handle) + " " + std::to_string(reason);
}
inline std::string destroyedEvent(ConnectionHandle handle) {
  return "destroyed " + handleText(handle);
}

inline CallbackRecorder* recorderOf(void* user) {
  // The user data must come first in every call-up.
  EXPECT_NE(user, nullptr);
  return static_cast<CallbackRecorder*>(user);
}

inline int onDestroyed(void* user, ConnectionHandle handle) {
  recorderOf(user)->add(destroyedEvent(handle));
  return 0;
}
inline int onClosed(void* user, ConnectionHandle handle, uint32_t reason) {
  CallbackRecorder* recorder = recorderOf(user);
  if (recorder->onClosed) recorder->onClosed(handle);
  recorder->add(closedEvent(handle, reason));
  return 0;
}
inline int onRegistrationDestroyed(void* user, RegistrationHandle handle) {
  recorderOf(user)->add("registration destroyed " + handleText(handle));
  return 0;
}

// A UDP port manager whose slot 0 listens on a free loopback port (in
// *port), ready before it is returned; null when it could not be made.
inline UdpPortManager* loopback_udp_manager(uint16_t* port) {
  UdpPortManager* manager = udp_port_manager_create(1, log_output_register_category("UDP"));
  if (manager == nullptr) return nullptr;
  *port = loopback_udp_free_port();
  if (!udp_port_manager_configure_port(manager, 0, *port, 0)) {
    udp_port_manager_destroy(manager);
    return nullptr;
  }
  udp_port_manager_close_socket(manager, 0);  // wakes the slot toward its port
  // The slot thread opens the port; a bound on real time only for a failure.
  auto deadline = std::chrono::steady_clock::now() + kFailureLimit;
  uint32_t interface = 0, address = 0;
  uint16_t open = 0;
  while ((!udp_port_manager_get_port(manager, 0, 0, &interface, &address, &open) ||
          open != *port || udp_port_manager_is_busy(manager, 0)) &&
         std::chrono::steady_clock::now() < deadline)
    platform_thread_yield();
  return manager;
}

class SipStackFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_start_for_tests();
    static bool started = [] {
      log_output_init(log_output_default_capacity);
      log_output_add_sink(&LogRecorder::sink, nullptr, 0);
      (void)sip_log_category();
      log_output_set_level_by_name("SIP", log_level_trace);
      platform_clock_use_manual(kStartSteadyMs);
      return timer_init() == 0;
    }();
    ASSERT_TRUE(started);
  }

  void SetUp() override {
    LogRecorder::instance().clear();
    capability_set_init(16, 64, 256, 480, 480, 480);
    config = SipStackConfig{};
    config.numConnections = 5;
    config.numRegistrations = 2;
    config.numWorkerThreads = 4;
    config.callbacks.destroyed = onDestroyed;
    config.callbacks.closed = onClosed;
    config.callbacks.registrationDestroyed = onRegistrationDestroyed;
    config.userData = &callbacks;
    config.sipPort = 5060;
    config.sipsPort = 5061;
    config.udpPort = 5060;
    if (startStack) {
      ASSERT_TRUE(sipStack().init(config));
    }
  }

  void TearDown() override {
    Connection::setReceivedMessageHook(nullptr);
    SipStack::setMessageObserverForTest(nullptr);
    if (sipStack().isRunning()) {
      barrier();
      EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
    }
    sipStack().shutdown();
    EXPECT_TRUE(capability_set_shutdown()) << "a capability-set record was not released";
  }

  // Returns once the main thread has handled every message posted before.
  void barrier() {
    static const std::string kListen = "QUEUE_RX: MSG_STACK_BARRIER";
    size_t seen = LogRecorder::instance().count(kListen);
    // The queue may still be full of messages the main thread is draining:
    // retry the post until it goes in.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool posted = sipStack().postBarrierForTest();
    while (!posted && std::chrono::steady_clock::now() < deadline) {
      platform_thread_yield();
      posted = sipStack().postBarrierForTest();
    }
    ASSERT_TRUE(posted);
    ASSERT_TRUE(LogRecorder::instance().waitFor(kListen, seen + 1));
  }
  // Returns once every datagram taken in so far has been handled: datagrams
  // that waited in the ring reach the main queue only as the ones before
  // them are done, so one barrier may pass them.
  void udpBarrier() {
    auto deadline = std::chrono::steady_clock::now() + kFailureLimit;
    do barrier();
    while (!sipStack().udpIntakeIdle() && std::chrono::steady_clock::now() < deadline);
  }

  // Closes a connection and waits until its slot is free.
  void closeAndWait(ConnectionHandle handle, uint32_t reason) {
    ASSERT_TRUE(sipStack().closeConnection(handle, reason));
    ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  }

  static bool everyCapabilityPoolFull() {
    for (uint32_t pool = 0; pool < capability_pool_count; ++pool) {
      capability_pool_state state = capability_set_pool_state(static_cast<capability_pool>(pool));
      if (state.free != state.total) return false;
    }
    return true;
  }

  LogRecorder& log() { return LogRecorder::instance(); }

  bool startStack = true;
  SipStackConfig config{};
  CallbackRecorder callbacks;
};

// A 200 OK with an SDP body (35 body bytes, as Python counts them).
inline constexpr char kOkWithSdp[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:a@example.com>;tag=0123456789ABCDEF\r\n"
    "To: <sip:b@example.com>;tag=x\r\n"
    "Call-ID: 1@10.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 35\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 1 1 IN IP4 10.0.0.1\r\n"
    "s=-\r\n";

inline constexpr char kInvite[] =
    "INVITE sip:b@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK2\r\n"
    "Call-ID: 2@10.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

}  // namespace sip_stack_test
