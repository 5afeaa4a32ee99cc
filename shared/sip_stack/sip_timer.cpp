/*
 * Turns timeouts into messages for the SIP main queue. Arming copies the code, handle, argument
 * and current count into user data held by the timer; the call-up copies them out and posts them.
 * The count ties both halves together: a receiver compares the posted one with the timer's present
 * one to drop outdated messages.
 */
#include "shared/sip_stack/sip_timer.h"

#include <cstring>

#include "shared/timer/msg_indication_queue.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/timer/timer.h"

namespace {

// The timer's user data.
struct SipTimerData {
  uint32_t handle;
  uint32_t code;
  uint32_t sequence;
  uint32_t argument;
};
static_assert(sizeof(SipTimerData) == 16);

}  // namespace

bool SipTimer::create() {
  destroy();
  timer_ = timer_service_create(sizeof(SipTimerData));
  if (timer_ == nullptr) {
    sipLog(log_level_error, "Failed to create timer");
    return false;
  }
  return true;
}

void SipTimer::set(uint64_t expiryMs, SipStack* stack, uint32_t handle, uint32_t code,
                   uint32_t argument) {
  if (timer_ == nullptr && !create()) return;
  timer_clear(timer_, __FILE__, __LINE__);
  // Raised before the data is filled in, so the message carries the very count that matches() will
  // compare with.
  ++count_;
  SipTimerData data{handle, code, count_, argument};
  std::memcpy(timer_user_data(timer_, nullptr), &data, sizeof data);
  timer_set(timer_, expiryMs, sipTimerFired, stack, __FILE__, __LINE__);
}

void SipTimer::clear() {
  if (timer_ != nullptr) timer_clear(timer_, __FILE__, __LINE__);
  ++count_;
}

void SipTimer::destroy() {
  if (timer_ == nullptr) return;
  timer_destroy(timer_);
  timer_ = nullptr;
  // create() does not restart the count, so without this step a message from the destroyed timer
  // would match its replacement.
  ++count_;
}

void sipTimerFired(void* stack, Timer* timer) {
  sipLog(log_level_debug, "Timer fired");
  SipTimerData data;
  std::memcpy(&data, timer_user_data(timer, nullptr), sizeof data);
  // The pointer given to set() comes back here untyped, so the stack must outlive each arming. A
  // failed post is logged and not tried again.
  MessageIndicationQueue* queue = static_cast<SipStack*>(stack)->mainQueue();
  if (queue == nullptr ||
      !queue->post<uint32_t, uint32_t>(data.code, data.handle, data.sequence, data.argument))
    sipLog(log_level_warning, "Failed to post message on msgQ");
}
