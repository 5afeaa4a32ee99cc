// fuzz/sip_fuzz_stack.h: starts the running stack the SIP fuzzers feed, and
// waits for its main thread. Called once per process, from the first input.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/clock.h"
#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "tests/support/timer_pass.h"

inline std::atomic<uint32_t> sip_fuzz_barriers_seen{0};

inline void sip_fuzz_observe(const SipQueueMessage& message) {
  if (message.code == MSG_STACK_BARRIER) sip_fuzz_barriers_seen.fetch_add(1);
}

// A small stack with `connections` connections and one worker, the given
// call-ups (none when null) and the capability-set pools an incoming offer
// needs; aborts when it cannot start, since no input could then be fuzzed.
// Any call of the process before this one sets up the clock and timers.
inline void sip_fuzz_stack_start(uint32_t connections, const SipCallbacks* callbacks = nullptr) {
  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  capability_set_init(16, 64, 256, 480, 480, 480);
  SipStackConfig config{};
  config.numConnections = connections;
  config.numRegistrations = 2;
  config.numWorkerThreads = 1;
  config.sipPort = 5060;
  config.sipsPort = 5061;
  config.udpPort = 5060;
  if (callbacks != nullptr) config.callbacks = *callbacks;
  SipStack::setMessageObserverForTest(sip_fuzz_observe);
  if (!sipStack().init(config)) std::abort();
}

// Returns once the main thread has handled everything posted before.
inline void sip_fuzz_barrier() {
  const uint32_t before = sip_fuzz_barriers_seen.load();
  while (!sipStack().postBarrierForTest()) std::this_thread::yield();
  while (sip_fuzz_barriers_seen.load() == before) std::this_thread::yield();
}

// Moves the manual clock and returns once every timer due by the new time has
// fired and the main thread has handled what it posted. The timer thread
// fires due timers in order of expiry (equal ones in the order they were
// armed), so a probe armed at the new time fires after all of them, however
// late the thread gets to run. A timer armed while the main thread handles
// them acts at a later move. A probe that never fires is a hung timer thread.
inline void sip_fuzz_advance(uint64_t ms) {
  platform_clock_advance_ms(ms);
  if (!timer_pass(std::chrono::seconds(30))) std::abort();
  sip_fuzz_barrier();
}

// Reads a fuzzer's input a byte at a time; 0 once it is used up.
struct sip_fuzz_input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};
