// tests/client/app_log_sink_once.h: the client's log sink on the log output, added once per
// program (a forked child inherits it). Sinks cannot be taken away again, and a second copy
// would write every line of the client's log twice for the suites that follow.
#pragma once
#include "client/base/klav_log.h"
#include "shared/misc/log_output.h"

inline void app_log_sink_add_once() {
  static const bool added = [] {
    log_output_add_sink(app_log_sink, nullptr, 0);
    return true;
  }();
  (void)added;
}
