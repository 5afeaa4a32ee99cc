#include "shared/timer/timer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/time_of_day.h"

struct Timer {
  Timer* next;  // in the sorted list
  uint64_t expiry_ms;
  timer_callup callup;  // null while not armed: the call-up is the armed flag
  void* context;
  uint32_t user_data_size;
  unsigned char* user_data;  // user_data_size bytes, or null
  bool pending_callback;     // marked due; its call-up has not begun
};

namespace {

struct timer_service {
  // Plain (not a registered debug mutex), relockable: call-ups run with it
  // held and may arm, clear or destroy timers.
  platform_mutex mutex;
  platform_condition wake;
  bool wake_requested = false;  // the head changed or a refresh asked for a pass
  bool initialised = false;
  Timer* head = nullptr;
  uint64_t base_steady_ms = 0;  // the steady clock at timer_init
  // The pairing of the time base with the calendar clock.
  uint64_t pairing_ms = 0;
  time_of_day pairing_time{};
  uint32_t state = timer_state_idle;
  uint64_t wake_at_ms = 0;
  uint64_t passes = 0;
  uint64_t wait_returns = 0;
  timer_callup last_callup = nullptr;
  void* last_context = nullptr;
  uint32_t created = 0, destroyed = 0, set = 0, cleared = 0, callups = 0;
  uint32_t active = 0, max_active = 0;
};

// Never freed: the thread runs until the process ends, and owners may clear
// timers from their own static destructors.
timer_service& service() {
  static timer_service* instance = new timer_service;
  return *instance;
}

// Set once by timer_init, before the thread starts; read by any thread.
std::atomic<int32_t> timer_log_category{-1};
std::atomic<uint64_t> time_base_steady_ms{0};
// The pairing as one number, calendar ms minus timer_now at the pairing, published
// without the service lock: the wall clock is read under other modules' locks (the SIP
// stack's logger) and must wait neither for a running call-up nor for that lock.
std::atomic<int64_t> wall_clock_offset_ms{0};

template <typename... Args>
void timer_log(int32_t level, print_format<std::type_identity_t<Args>...> format,
               const Args&... arguments) {
  log_output_print_typed<Args...>(timer_log_category.load(std::memory_order_relaxed), level, format,
                                  arguments...);
}

// Saturating: an expiry near UINT64_MAX must not wrap round to a deadline in the past.
uint64_t steady_deadline_ms(uint64_t target_ms) {
  const uint64_t base_ms = time_base_steady_ms.load(std::memory_order_relaxed);
  return target_ms > UINT64_MAX - base_ms ? UINT64_MAX : base_ms + target_ms;
}

int64_t pairing_utc_ms(const timer_service& timers) {
  return timers.pairing_time.seconds * 1000 + timers.pairing_time.microseconds / 1000;
}

void pair_with_calendar(timer_service& timers) {
  timers.pairing_ms = timer_now();
  timers.pairing_time = time_of_day_get();
  wall_clock_offset_ms.store(pairing_utc_ms(timers) - static_cast<int64_t>(timers.pairing_ms),
                             std::memory_order_relaxed);
  timer_log(log_level_trace, "stored timer pairing %Lu, sec=%u, usec=%u", timers.pairing_ms,
            static_cast<uint32_t>(timers.pairing_time.seconds), timers.pairing_time.microseconds);
}

enum class unlink_result { not_armed, unlinked, missing };

// Takes an armed timer out of the list. An armed timer that is not in the list
// is reported as missing and left alone. Caller holds the mutex.
unlink_result unlink_timer(timer_service& timers, Timer* timer) {
  if (timer->callup == nullptr) return unlink_result::not_armed;
  for (Timer** link = &timers.head; *link != nullptr; link = &(*link)->next) {
    if (*link != timer) continue;
    *link = timer->next;
    timer->next = nullptr;
    timer->callup = nullptr;
    --timers.active;
    return unlink_result::unlinked;
  }
  return unlink_result::missing;
}

// After every timer whose expiry is not later, so equal expiries keep the
// order they were armed in. Returns true when the timer became the head.
bool insert_sorted(timer_service& timers, Timer* timer) {
  Timer** link = &timers.head;
  while (*link != nullptr && (*link)->expiry_ms <= timer->expiry_ms) link = &(*link)->next;
  timer->next = *link;
  *link = timer;
  if (++timers.active > timers.max_active) timers.max_active = timers.active;
  return link == &timers.head;
}

// True on the timer thread only.
thread_local bool on_timer_thread = false;

void request_wake(timer_service& timers) {
  // The thread takes its next wake time from the list after the pass, so the
  // arming of its own call-ups needs no extra pass (which would fire a timer
  // re-armed inside the early window before its new expiry).
  if (on_timer_thread) return;
  timers.wake_requested = true;
  timers.wake.signal();
}

// The time (timer_now) the thread sleeps until: the head's expiry, at once when
// it is due, and never later than the idle wake, after which it looks again (an
// expiry may lie anywhere up to UINT64_MAX).
uint64_t next_wake_ms(const timer_service& timers, uint64_t now) {
  const uint64_t idle_wake_ms = now + timer_idle_wake_ms;
  if (timers.head != nullptr && timers.head->expiry_ms <= now) {
    timer_log(log_level_trace, "waking as soon as possible, %Lu", timers.head->expiry_ms);
    return now;
  }
  const uint64_t wake_ms = timers.head != nullptr && timers.head->expiry_ms < idle_wake_ms
                               ? timers.head->expiry_ms
                               : idle_wake_ms;
  timer_log(log_level_trace, "waking at %Lu, now=%Lu", wake_ms, now);
  return wake_ms;
}

// Sleeps until the wake time on the steady clock or until someone asks for a
// pass. Spurious returns of the wait go back to sleep, so the thread never runs
// a pass without a cause.
void sleep_until(timer_service& timers, uint64_t wake_at_ms) {
  timers.state = timer_state_sleeping;
  timers.wake_at_ms = wake_at_ms;
  const uint64_t deadline_ms = steady_deadline_ms(wake_at_ms);
  while (!timers.wake_requested) {
    const platform_wait_result result = timers.wake.wait_until_ms(timers.mutex, deadline_ms);
    ++timers.wait_returns;
    if (result == platform_wait_result::timed_out) {
      timer_log(log_level_trace, "timedwait_rc=%d", ETIMEDOUT);
      break;
    }
  }
  timers.wake_requested = false;
}

// Marks the timers due within the early window. Returns how many.
uint32_t mark_due(timer_service& timers, uint64_t now) {
  uint32_t marked = 0;
  for (Timer* timer = timers.head; timer && timer->expiry_ms <= now + timer_early_window_ms;
       timer = timer->next, ++marked)
    timer->pending_callback = true;
  return marked;
}

// The first timer still marked due. A call-up earlier in the pass may have
// re-armed a timer in front of it (which clears its mark), so look past
// unmarked timers as far as the marking reached.
Timer* first_marked(const timer_service& timers, uint64_t now) {
  for (Timer* timer = timers.head; timer && timer->expiry_ms <= now + timer_early_window_ms;
       timer = timer->next)
    if (timer->pending_callback) return timer;
  return nullptr;
}

void fire_marked(timer_service& timers, uint64_t now) {
  timers.state = timer_state_iterating;
  while (Timer* timer = first_marked(timers, now)) {
    timer_callup callup = timer->callup;
    void* context = timer->context;
    timer->pending_callback = false;
    (void)unlink_timer(timers, timer);
    timer_log(log_level_debug, "call up for timer %p, context %p", timer, context);
    timers.last_callup = callup;
    timers.last_context = context;
    timers.state = timer_state_calling_up;
    // With the lock held: once timer_clear returns, the call-up is not running.
    // The call-up may destroy `timer`; it is not touched afterwards.
    callup(context, timer);
    ++timers.callups;
    timers.state = timer_state_iterating;
  }
}

void timer_thread_fn(void*) {
  on_timer_thread = true;
  timer_service& timers = service();
  platform_lock_guard guard(timers.mutex);
  uint64_t last_pairing_ms = timer_now();
  for (;;) {
    sleep_until(timers, next_wake_ms(timers, timer_now()));
    ++timers.passes;
    timers.state = timer_state_marking;
    const uint64_t now = timer_now();
    const uint32_t marked = mark_due(timers, now);
    timer_log(log_level_trace, "woken, now=%Lu, num_expired=%u", now, marked);
    fire_marked(timers, now);
    timers.state = timer_state_post_callup;
    if (now - last_pairing_ms > timer_pairing_interval_ms) {
      pair_with_calendar(timers);
      last_pairing_ms = now;
    }
    // Let other threads arm timers between passes.
    timers.mutex.unlock();
    timers.mutex.lock();
  }
}

constexpr const char* kStateNames[] = {"Idle",      "Sleeping",   "Marking",
                                       "Iterating", "Calling up", "Post call-up"};

}  // namespace

// --- Lifetime ---

int timer_init() {
  timer_service& timers = service();
  platform_lock_guard guard(timers.mutex);
  if (timers.initialised) return 0;
  timers.initialised = true;
  timer_log_category.store(log_output_register_category("TIMER"), std::memory_order_relaxed);
  time_base_steady_ms.store(platform_clock_ms(), std::memory_order_relaxed);
  pair_with_calendar(timers);
  timers.created = timers.destroyed = timers.set = timers.cleared = timers.callups = 0;
  timers.max_active = timers.active;
  platform_thread* thread = nullptr;
  return debug_pthread_create(&thread, debug_pthread_thread_kind::detached, timer_thread_fn,
                              nullptr, __FILE__, __LINE__, "timer_thread_fn");
}

Timer* timer_service_create(uint32_t user_data_size) {
  auto* timer =
      new (std::nothrow) Timer{nullptr, 0, nullptr, nullptr, user_data_size, nullptr, false};
  if (timer == nullptr) return nullptr;
  if (user_data_size > 0) {
    timer->user_data = new (std::nothrow) unsigned char[user_data_size]();
    if (timer->user_data == nullptr) {
      delete timer;
      return nullptr;
    }
  }
  timer_service& timers = service();
  {
    platform_lock_guard guard(timers.mutex);
    ++timers.created;
  }
  timer_log(log_level_debug, "timer_create %p", timer);
  return timer;
}

Timer* timer_create_simple() {
  return timer_service_create(0);
}

void timer_set(Timer* timer, uint64_t expiry_ms, timer_callup callup, void* context,
               const char* file, unsigned line) {
  if (timer == nullptr) {
    timer_log(log_level_warning, "timer_set: null timer (%s,%u)", file, line);
    return;
  }
  timer_service& timers = service();
  {
    platform_lock_guard guard(timers.mutex);
    timer_log(log_level_debug, "timer_set(%p), pending_callback=%u", timer,
              timer->pending_callback ? 1u : 0u);
    if (unlink_timer(timers, timer) == unlink_result::missing) {
      timer_log(log_level_warning, "invalid timer set for %p (%s,%u)", timer, file, line);
      return;
    }
    // A re-armed timer waits for its new expiry, even when the running pass
    // had marked it due.
    timer->pending_callback = false;
    ++timers.set;
    if (callup == nullptr) return;  // nothing to call: left disarmed
    timer->callup = callup;
    timer->context = context;
    timer->expiry_ms = expiry_ms;
    if (insert_sorted(timers, timer)) {
      timer_log(log_level_trace, "next timer changed due to set for %Lu", expiry_ms);
      request_wake(timers);
    }
  }
}

void timer_clear(Timer* timer, const char* file, unsigned line) {
  if (timer == nullptr) {
    timer_log(log_level_warning, "norvex_timer_clear: null timer (%s,%u)", file, line);
    return;
  }
  timer_service& timers = service();
  {
    platform_lock_guard guard(timers.mutex);
    timer_log(log_level_debug, "timer_clear(%p), pending_callback=%u", timer,
              timer->pending_callback ? 1u : 0u);
    if (unlink_timer(timers, timer) == unlink_result::missing) {
      timer_log(log_level_warning, "invalid timer clear for %p (%s,%u)", timer, file, line);
      return;
    }
    timer->pending_callback = false;
    ++timers.cleared;
  }
  timer_log(log_level_debug, "timer_clear(%p) finished", timer);
}

void timer_destroy(Timer* timer) {
  if (timer == nullptr) {
    timer_log(log_level_warning, "norvex_timer_destroy: null timer\n");
    return;
  }
  timer_service& timers = service();
  {
    platform_lock_guard guard(timers.mutex);
    timer_log(log_level_debug, "timer_destroy(%p), pending_callback=%u", timer,
              timer->pending_callback ? 1u : 0u);
    if (unlink_timer(timers, timer) == unlink_result::missing) {
      timer_log(log_level_warning, "invalid timer destruction for %p", timer);
      return;
    }
    ++timers.destroyed;
  }
  timer_log(log_level_debug, "timer_destroy(%p) finished", timer);
  delete[] timer->user_data;
  delete timer;
}

// --- Operations ---

void* timer_user_data(Timer* timer, uint32_t* size) {
  if (size != nullptr) *size = timer ? timer->user_data_size : 0;
  return timer ? timer->user_data : nullptr;
}

uint64_t timer_now() {
  return platform_clock_ms() - time_base_steady_ms.load(std::memory_order_relaxed);
}

int64_t timer_wall_clock_ms() {
  return wall_clock_offset_ms.load(std::memory_order_relaxed) + static_cast<int64_t>(timer_now());
}

void timer_ms_to_tm(struct tm* fields, uint64_t ms) {
  if (fields == nullptr) return;
  const time_t seconds = static_cast<time_t>(ms / 1000);
  if (gmtime_r(&seconds, fields) == nullptr) *fields = tm{};
}

void timer_refresh() {
  timer_service& timers = service();
  platform_lock_guard guard(timers.mutex);
  if (!timers.initialised) {
    timer_log(log_level_error, "refresh when not initialised");
    return;
  }
  pair_with_calendar(timers);
  timer_log(log_level_trace, "refresh");
  request_wake(timers);
}

void timer_sleep(uint64_t ms) {
  platform_sleep_ms(ms);
}

// --- Status ---

const char* timer_state_name(uint32_t state) {
  constexpr uint32_t count = sizeof kStateNames / sizeof kStateNames[0];
  return state < count ? kStateNames[state] : "<unknown>";
}

void timer_status_page(TextBuffer* page, int html) {
  if (html == 0 || page == nullptr) return;
  timer_service& timers = service();
  platform_lock_guard guard(timers.mutex);
  text_buffer_print_typed(page, "timestamp_baseline=%Lu, timeval_baseline sec=%Lu usec=%Lu<br>\n",
                          timers.pairing_ms, static_cast<uint64_t>(timers.pairing_time.seconds),
                          uint64_t{timers.pairing_time.microseconds});
  text_buffer_print_typed(page, "num_created=%u, num_destroyed=%u (%u now existing)<br>\n",
                          timers.created, timers.destroyed, timers.created - timers.destroyed);
  text_buffer_print_typed(page, "num_set=%u, num_clear=%u, num_callups=%u<br>\n", timers.set,
                          timers.cleared, timers.callups);
  text_buffer_print_typed(page, "num_active=%u, max_active=%u<br>\n", timers.active,
                          timers.max_active);
  text_buffer_print_typed(page, "state=%a, last_fn=%p, last_context=%p<br>\n",
                          timer_state_name(timers.state), timers.last_callup, timers.last_context);
}

timer_statistics timer_get_statistics() {
  timer_service& timers = service();
  platform_lock_guard guard(timers.mutex);
  return {timers.created,     timers.destroyed,    timers.set,         timers.cleared,
          timers.callups,     timers.active,       timers.max_active,  timers.state,
          timers.passes,      timers.wake_at_ms,   timers.pairing_ms,  pairing_utc_ms(timers),
          timers.last_callup, timers.last_context, timers.wait_returns};
}
