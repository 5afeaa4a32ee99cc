// shared/sip_stack/sip_timer.h: the SIP stack's timeouts. A SipTimer is one
// timer of the timer service that, when it fires, only posts MSG_TIMER {code,
// destination handle; sequence, argument} to the SIP main thread, which acts on
// it like on any other message. Each arming raises the timer's count and the
// message carries it, so a message of an arming that was replaced or cleared
// after it fired is recognised (matches() false) and ignored.
// Threads: one owner thread sets, clears and destroys a timer (the SIP main
// thread, or the initialising thread for the clean-up timer's first arming);
// sipTimerFired runs on the timer thread with the service lock held and posts.
// Lock order: timer service lock -> queue "&mutex" -> log mutex.
#pragma once
#include <cstdint>

class SipStack;
class MessageIndicationQueue;
struct Timer;

class SipTimer {
 public:
  SipTimer() = default;
  ~SipTimer() { destroy(); }
  SipTimer(const SipTimer&) = delete;
  SipTimer& operator=(const SipTimer&) = delete;

  // Replaces any timer with a new one; false, with "Failed to create timer"
  // and no timer, when it cannot be had.
  [[nodiscard]] bool create();
  // Arms the timer for `expiryMs` on the timer service's clock (timer_now()),
  // creating it first when there is none. Any earlier arming is cleared first
  // (waiting out a call-up that is running), so the call-up never reads user
  // data half written.
  void set(uint64_t expiryMs, SipStack* stack, uint32_t handle, uint32_t code,
           uint32_t argument);
  // Disarms and raises the count, so a message already posted is stale.
  void clear();
  void destroy();

  uint32_t count() const { return count_; }
  // True when a MSG_TIMER sequence belongs to the current arming.
  bool matches(uint32_t sequence) const { return timer_ != nullptr && sequence == count_; }

 private:
  Timer* timer_ = nullptr;
  uint32_t count_ = 0;
};

// The timer service call-up; `stack` is the SipStack.
void sipTimerFired(void* stack, Timer* timer);
