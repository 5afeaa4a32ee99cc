// fuzz/sip_fuzz_stack.h: starts the running stack the SIP intake fuzzers feed.
// Called once per process, from the first input.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "shared/include/sip_stack.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"

// A small stack with `connections` connections and one worker; aborts when
// it cannot start, since no input could then be fuzzed.
inline void sip_fuzz_stack_start(uint32_t connections) {
  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  SipStackConfig config{};
  config.numConnections = connections;
  config.numRegistrations = 2;
  config.numWorkerThreads = 1;
  config.sipPort = 5060;
  config.sipsPort = 5061;
  config.udpPort = 5060;
  if (!sipStack().init(config)) std::abort();
}
