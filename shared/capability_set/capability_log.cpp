#include "shared/capability_set/capability_log.h"

#include "shared/misc/log_output.h"

capability_reject_stats& capability_reject_counters() {
  static capability_reject_stats stats;
  return stats;
}

int32_t capability_log_category() {
  // A failed registration (log not initialised yet) is not remembered, so the
  // category is registered as soon as the log can take it.
  static std::atomic<int32_t> category{-1};
  int32_t index = category.load(std::memory_order_relaxed);
  if (index < 0) {
    index = log_output_register_category("CAPABILITIES");
    if (index >= 0) category.store(index, std::memory_order_relaxed);
  }
  return index;
}
