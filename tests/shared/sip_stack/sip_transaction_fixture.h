// tests/shared/sip_stack/sip_transaction_fixture.h: a fake transaction owner
// on a running stack and the manual clock.
//
// The owner keeps its transactions on its own lists under a handle that no
// connection has (index 0x7FFF: the main thread discards its messages), and its
// send call-ups record the clock time of every send. Timer messages are
// forwarded by the stack's main-thread observer to this thread, which hands
// each to the transaction its argument (the transaction id) names, as a
// dialog does. The clock moves in steps of 100 ms; after each step the test
// waits until the timer thread has fired everything due and the main thread
// has passed every message on, then acts on the forwarded messages. Every
// expiry of a transaction is a multiple of 500 ms from its start, so the times
// recorded are exact.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/timer/timer.h"
#include "tests/shared/sip_stack/sip_stack_fixture.h"

namespace sip_transaction_test {

using sip_stack_test::SipStackFixture;

constexpr uint32_t kOwnerHandle = 0xC0017FFF;
constexpr uint64_t kStepMs = 100;

struct ForwardedTimer {
  uint32_t code;
  uint32_t sequence;
  uint32_t transactionId;
};

// Filled on the SIP main thread, emptied on the test thread.
inline std::mutex forwarded_mutex;
inline std::deque<ForwardedTimer> forwarded;

inline void forwardTimers(const SipQueueMessage& message) {
  if (sip_message_top_byte(message.code) != 0x34000000 || message.destination != kOwnerHandle)
    return;
  const auto* fields = std::get_if<TimerFields>(&message.fields);
  if (fields == nullptr) return;
  std::lock_guard lock(forwarded_mutex);
  forwarded.push_back({message.code, fields->sequence, fields->argument});
}

inline std::string flagsText(const TransactionEvent& event) {
  std::string text;
  auto add = [&](uint8_t flag, const char* name) {
    if (!flag) return;
    if (!text.empty()) text += '+';
    text += name;
  };
  add(event.request, "request");
  add(event.final, "final");
  add(event.success, "success");
  add(event.terminated, "terminated");
  add(event.error, "error");
  add(event.repeat, "repeat");
  return text.empty() ? "none" : text;
}

struct ServerSend {
  uint64_t atMs;
  uint32_t code;
  bool carriesSdp;
  bool sdpIsOffer;
  bool operator==(const ServerSend&) const = default;
  friend void PrintTo(const ServerSend& send, std::ostream* out) {
    *out << send.code << (send.carriesSdp ? " sdp" : "") << (send.sdpIsOffer ? " offer" : "")
         << " at " << send.atMs;
  }
};

// What a dialog does with its transactions, reduced to recording.
class FakeOwner {
 public:
  uint64_t now() const { return platform_clock_ms() - originMs; }

  static bool clientSend(void* user, uint32_t, uint32_t handle, uint8_t startFlag, int32_t,
                         const char*, uint32_t, bool, const InfoPayload&) {
    auto* owner = static_cast<FakeOwner*>(user);
    EXPECT_EQ(handle, kOwnerHandle);
    owner->clientSends.push_back(owner->now());
    owner->startFlags.push_back(startFlag);
    return true;
  }

  // As the dialog: a response with SDP waits until the owner is ready, and
  // 100 Trying goes out in its place.
  static bool serverSend(void* user, uint32_t code, const char*, bool carriesSdp, bool sdpIsOffer,
                         uint32_t handle, uint32_t, const char*, uint32_t, const ResponseHeaders&) {
    auto* owner = static_cast<FakeOwner*>(user);
    EXPECT_EQ(handle, kOwnerHandle);
    if (carriesSdp && !owner->readyToAnswer) {
      owner->serverSends.push_back({owner->now(), 100, false, false});
      return false;
    }
    owner->serverSends.push_back({owner->now(), code, carriesSdp, sdpIsOffer});
    return true;
  }

  // An event of a timer, with the time it came.
  struct TimedEvent {
    uint64_t atMs;
    std::string flags;
    bool operator==(const TimedEvent&) const = default;
    friend void PrintTo(const TimedEvent& event, std::ostream* out) {
      *out << event.flags << " at " << event.atMs;
    }
  };

  uint64_t originMs = platform_clock_ms();
  bool readyToAnswer = true;
  ClientTransactionList clients;
  ServerTransactionList servers;
  std::vector<uint64_t> clientSends;
  std::vector<uint8_t> startFlags;
  std::vector<ServerSend> serverSends;
  std::vector<TimedEvent> timerEvents;
  // The generation of every timer message handed on, by code.
  std::vector<ForwardedTimer> handled;
};

class TransactionFixture : public SipStackFixture {
 protected:
  void SetUp() override {
    SipStackFixture::SetUp();
    {
      std::lock_guard lock(forwarded_mutex);
      forwarded.clear();
    }
    SipStack::setMessageObserverForTest(forwardTimers);
    owner.originMs = platform_clock_ms();
  }

  void TearDown() override {
    while (ClientTransaction* transaction = owner.clients.head) freeClientTransaction(&transaction);
    while (ServerTransaction* transaction = owner.servers.head) freeServerTransaction(&transaction);
    if (sipStack().isRunning()) {
      EXPECT_EQ(responseBufferBlocksInUse(), 0u);
      EXPECT_EQ(sipStack().transactionPoolSet()->freeClient(), 20u);
      EXPECT_EQ(sipStack().transactionPoolSet()->freeServer(), 20u);
    }
    SipStackFixture::TearDown();
  }

  ClientTransaction* newClient() {
    ClientTransaction* transaction = allocateClientTransaction(&owner.clients, &sipStack());
    EXPECT_NE(transaction, nullptr);
    return transaction;
  }
  ServerTransaction* newServer() {
    ServerTransaction* transaction = allocateServerTransaction(&owner.servers, &sipStack());
    EXPECT_NE(transaction, nullptr);
    return transaction;
  }

  static SipTransport transportOf(uint32_t kind) {
    SipTransport transport;
    initSipTransport(&transport);
    transportFromKind(&transport, kind);
    return transport;
  }

  ClientTransaction* startClient(uint32_t type, uint32_t kind) {
    ClientTransaction* transaction = newClient();
    if (transaction == nullptr) return nullptr;
    EXPECT_TRUE(transaction->start(type, transportOf(kind), kOwnerHandle, 1, FakeOwner::clientSend,
                                   &owner, 1, ROUTE_READY, false));
    return transaction;
  }
  ServerTransaction* startServer(uint32_t type, uint32_t kind) {
    ServerTransaction* transaction = newServer();
    if (transaction == nullptr) return nullptr;
    EXPECT_TRUE(transaction->start(type, transportOf(kind), kOwnerHandle, 1, "z9hG4bKfar",
                                   FakeOwner::serverSend, &owner, 1, ROUTE_READY));
    return transaction;
  }

  // --- The clock ---

  // True once the timer thread sleeps toward a time still ahead and has
  // looked at the clock twice since without running a pass (a wake-up asked
  // for in between would have made it run one).
  static bool timerThreadAtRest() {
    const auto giveUp = std::chrono::steady_clock::now() + sip_stack_test::kFailureLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      timer_statistics before = timer_get_statistics();
      if (before.state != timer_state_sleeping || before.wake_at_ms <= timer_now()) {
        platform_thread_yield();
        continue;
      }
      timer_statistics after = timer_get_statistics();
      while (after.wait_returns < before.wait_returns + 2 &&
             std::chrono::steady_clock::now() < giveUp) {
        platform_thread_yield();
        after = timer_get_statistics();
      }
      if (after.state == timer_state_sleeping && after.passes == before.passes &&
          after.wake_at_ms > timer_now())
        return true;
    }
    return false;
  }

  // Hands every timer message due by now to its transaction, including those
  // of timers armed on the way (a 0 ms timer D or K fires at once).
  void settle() {
    for (;;) {
      ASSERT_TRUE(timerThreadAtRest());
      barrier();
      std::deque<ForwardedTimer> taken;
      {
        std::lock_guard lock(forwarded_mutex);
        taken.swap(forwarded);
      }
      if (taken.empty()) return;
      for (const ForwardedTimer& message : taken) deliver(message);
    }
  }

  void deliver(const ForwardedTimer& message) {
    owner.handled.push_back(message);
    TransactionEvent event{};
    for (ClientTransaction* t = owner.clients.head; t != nullptr; t = t->nextInList()) {
      if (t->transactionId() != message.transactionId) continue;
      t->onTimer(message.code, message.sequence, &event);
      record(event);
      return;
    }
    for (ServerTransaction* t = owner.servers.head; t != nullptr; t = t->nextInList()) {
      if (t->transactionId() != message.transactionId) continue;
      t->onTimer(message.code, message.sequence, &event);
      record(event);
      return;
    }
  }

  void record(const TransactionEvent& event) {
    std::string flags = flagsText(event);
    if (flags != "none") owner.timerEvents.push_back({owner.now(), flags});
  }

  // Moves the clock to `atMs` after the owner's origin, one step at a time.
  void runUntil(uint64_t atMs) {
    settle();
    while (owner.now() < atMs) {
      platform_clock_advance_ms(kStepMs);
      settle();
    }
  }

  FakeOwner owner;
};

}  // namespace sip_transaction_test
