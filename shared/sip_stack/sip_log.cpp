#include "shared/sip_stack/sip_log.h"

#include "shared/misc/log_output.h"

sip_reject_stats& sip_reject_counters() {
  static sip_reject_stats stats;
  return stats;
}

int32_t sip_log_category() {
  // A failed registration (log not initialised yet) is not remembered, so the
  // category is registered as soon as the log can take it.
  static std::atomic<int32_t> category{-1};
  int32_t index = category.load(std::memory_order_relaxed);
  if (index < 0) {
    index = log_output_register_category("SIP");
    if (index >= 0) category.store(index, std::memory_order_relaxed);
  }
  return index;
}
