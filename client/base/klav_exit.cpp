// The exit code and the mutex watchdog.
#include "client/base/klav_exit.h"

#include <atomic>

#include "client/base/klav_log.h"
#include "platform/clock.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"

namespace {

// Bits 0-7: the code errors set; bit 8: held at 2 by the watchdog.
constexpr uint32_t kHeld = 0x100;
constexpr uint32_t kCodeMask = 0xFF;
// Both facts share one word: 0x101 is an error noted during a hold, read as 2 while bit 8 is set
// and as 1 once it is cleared.
std::atomic<uint32_t> exit_state{0};

// Kept as a pointer and read again on each pass of the endless thread, so the record must outlive
// it; null is allowed.
const klav_watchdog_ops* watchdog_ops = nullptr;

void set_held(bool held) {
  if (held)
    exit_state.fetch_or(kHeld);
  else
    exit_state.fetch_and(~kHeld);
}

// Sends the page on at each line end or when the buffer is full; a piece without a newline stays
// in the buffer for the next call.
int32_t page_print(TextBuffer* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int32_t written = text_buffer_vprintf(buffer, format, arguments);
  va_end(arguments);
  bool full = buffer->length >= buffer->size - 1;
  bool line_end = buffer->length > 0 && buffer->data[buffer->length - 1] == '\n';
  if (full || line_end) app_log_flush_text(buffer);
  return written;
}

void watchdog_thread(void*) {
  for (;;) {
    klav_watchdog_pass(watchdog_ops);
    platform_sleep_ms(klav_watchdog_period_ms);
  }
}

}  // namespace

int klav_exit_code() {
  uint32_t state = exit_state.load();
  return (state & kHeld) ? klav_exit_mutex_held : static_cast<int>(state & kCodeMask);
}

void klav_exit_note_error() {
  uint32_t state = exit_state.load();
  // A failed exchange reloads `state`, so a hold set or cleared meanwhile is kept: 0x100 becomes
  // 0x101. A code already set ends the loop untouched.
  while ((state & kCodeMask) == klav_exit_normal &&
         !exit_state.compare_exchange_weak(state, state | klav_exit_error)) {
  }
}

bool klav_exit_held() {
  return (exit_state.load() & kHeld) != 0;
}

bool klav_watchdog_pass(const klav_watchdog_ops* ops) {
  if (debug_pthread_report_long_locks(klav_watchdog_limit_ms, 1)) {
    app_log_error("Mutex locked for over 5 seconds");
    char storage[512];
    TextBuffer page = text_buffer_over(storage, sizeof storage);
    debug_pthread_mutex_status_page(&page, page_print, 0, 0);
    // Whatever page_print still held back, a last line without its newline; an empty buffer writes
    // nothing.
    app_log_flush_text(&page);
    if (ops && ops->profiler_report) ops->profiler_report();
    set_held(true);
    return true;
  }
  // Only a pass that follows a hold logs the recovery; ordinary passes stay silent.
  if (klav_exit_held()) {
    app_log_info("Recovered from mutex lock");
    set_held(false);
  }
  return false;
}

void klav_exit_recover_at_shutdown() {
  if (!klav_exit_held()) return;
  // Still locked: the hold stays, and klav_exit_code goes on giving 2.
  if (debug_pthread_report_long_locks(klav_watchdog_limit_ms, 0)) return;
  app_log_info("Recovered from mutex lock");
  set_held(false);
}

bool klav_watchdog_start(const klav_watchdog_ops* ops) {
  // Set before the thread exists, since its first pass reads it at once, without a lock.
  watchdog_ops = ops;
  platform_thread* thread = nullptr;
  return debug_pthread_create(&thread, debug_pthread_thread_kind::detached, watchdog_thread,
                              nullptr, __FILE__, __LINE__, "kwe_mutex_watchdog") == 0;
}

void klav_exit_reset_for_tests() {
  exit_state.store(0);
}
