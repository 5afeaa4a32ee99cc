// The call road's call-ups into the rooms above it.
#include "client/call/klav_call_ups.h"

#include <atomic>

#include "client/base/klav_log.h"

namespace {

// Holds only the pointer, so the table must outlive its readers. The release store pairs with the
// acquire loads: a thread that sees the pointer also sees the entries filled in before it was
// installed.
std::atomic<const klav_call_ups*> installed{nullptr};

}  // namespace

void klav_call_ups_install(const klav_call_ups* table) {
  installed.store(table, std::memory_order_release);
}

void klav_call_up_start_performance_monitoring(uint32_t low_threshold, uint32_t high_threshold) {
  const klav_call_ups* table = installed.load(std::memory_order_acquire);
  if (table && table->start_performance_monitoring) {
    table->start_performance_monitoring(low_threshold, high_threshold);
    return;
  }
  app_log_warning("The call runs without the performance monitor");
}

bool klav_call_up_main_window_call_up() {
  const klav_call_ups* table = installed.load(std::memory_order_acquire);
  // A missing table or an empty entry reads as "not up".
  return table && table->main_window_call_up && table->main_window_call_up();
}
