// tests/support/runtime_start.h: brings up the runtime layers the way the
// application does at start-up (list module, debug mutex layer, thread layer),
// once per test process. Inline, because the test-support library is linked
// after the product libraries.
#pragma once
#include <mutex>

#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"

inline void runtime_start_for_tests() {
  static std::once_flag once;
  std::call_once(once, [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
  });
}
