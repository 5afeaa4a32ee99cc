// The audio engine's base: its mutex and allocator as as_init stores them, the media clock's
// reads, and the log lines with the traced object's budget and the error reports.
#include "media/base/as_base.h"

#include <atomic>

#include "media/base/media_clock.h"
#include "media/base/os.h"

namespace {

constexpr int32_t kTracedNone = -1;
constexpr int32_t kTracedLevel = 3;

std::atomic<os_mutex*> engine_mutex{nullptr};
std::atomic<mmgr_fxns*> allocator{nullptr};
std::atomic<as_log_fn> log_callback{nullptr};
std::atomic<as_error_fn> error_callback{nullptr};
std::atomic<int32_t> trace_level{as_trace_level_initial};
std::atomic<int32_t> traced_id{kTracedNone};
std::atomic<int32_t> traced_budget{0};

// Whether a line of `id` at `level` goes out, and at which level (`*send`). A line of the
// traced object below the threshold spends one message of the budget, whether or not a
// call-up is set.
bool level_to_send(int32_t id, int32_t level, int32_t* send) {
  *send = level;
  if (static_cast<uint32_t>(level) >= static_cast<uint32_t>(trace_level.load())) return true;
  if (id != traced_id.load()) return false;
  int32_t budget = traced_budget.load();
  // Lines of the traced object on several threads each spend their own message.
  while (budget != 0 && !traced_budget.compare_exchange_weak(budget, budget - 1)) {
  }
  *send = kTracedLevel;
  return budget != 0;
}

}  // namespace

// --- Lock and allocator ---

os_mutex* as_mutex() {
  return engine_mutex.load(std::memory_order_acquire);
}

os_mutex* as_base_exchange_mutex(os_mutex* mutex) {
  return engine_mutex.exchange(mutex, std::memory_order_acq_rel);
}

mmgr_fxns* as_mem_allocator() {
  return allocator.load();
}

void as_mem_set_allocator(mmgr_fxns* table) {
  allocator.store(table);
}

void as_base_default_allocator(mmgr_fxns* table) {
  mmgr_fxns* expected = nullptr;
  allocator.compare_exchange_strong(expected, table);
}

// --- Time ---

uint32_t as_system_time() {
  return static_cast<uint32_t>(clock_8khz_now());
}

uint32_t as_get_time() {
  return static_cast<uint32_t>(clock_90khz_now());
}

// --- Log ---

void as_set_log_callback(as_log_fn callback) {
  log_callback.store(callback);
}

void as_set_trace_level(int32_t level) {
  trace_level.store(level);
}

void as_set_error_callback(as_error_fn callback) {
  error_callback.store(callback);
}

void as_log_text(int32_t id, int32_t level, const char* text) {
  int32_t send = 0;
  if (!level_to_send(id, level, &send)) return;
  if (as_log_fn callback = log_callback.load()) callback(id, send, text);
}

void as_logv(int32_t id, int32_t level, const char* format, custom_args arguments) {
  int32_t send = 0;
  if (!level_to_send(id, level, &send)) return;
  as_log_fn callback = log_callback.load();
  if (!callback) return;
  char text[as_log_line_bytes];  // each call its own, so any thread may log
  custom_vsprintf(text, sizeof text, format, arguments);
  callback(id, send, text);
}

void as_set_traced_object(int32_t id, int32_t count) {
  traced_id.store(id);
  traced_budget.store(count);
  as_log(0, 3, "Traced object id =%d, nr messages =%d, as_trace_level = %d", id, count,
         trace_level.load());
}

void as_report_error(int32_t id, int32_t code) {
  if (as_error_fn callback = error_callback.load()) callback(id, code);
}

void as_log_reset_for_tests() {
  log_callback.store(nullptr);
  error_callback.store(nullptr);
  trace_level.store(as_trace_level_initial);
  traced_id.store(kTracedNone);
  traced_budget.store(0);
}
