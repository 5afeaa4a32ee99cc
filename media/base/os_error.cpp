// The non-fatal and fatal error prints and the fatal path.
#include <unistd.h>

#include <atomic>

#include "media/base/dbg.h"
#include "media/base/os.h"
#include "media/base/os_internal.h"
#include "platform/thread.h"

namespace {

std::atomic<bool> exit_flag{false};
std::atomic<os_fatal_fn> crash_hook{nullptr};
std::atomic<os_fatal_fn> fatal_handler{nullptr};
// The thread that runs the fatal path; 0 while none does.
std::atomic<uint32_t> fatal_thread{0};

// The thread name, the text cut to os_message_bytes and the whole line fit in this.
constexpr int kLineBytes = os_message_bytes + 96;

void print_report(const char* kind, const char* text) {
  char line[kLineBytes];
  custom_snprintf(line, sizeof line, "*** %s: [thread %s] %s\n", kind, os_thread_name(), text);
  os_write_text(line);
}

void run_default_fatal(const char* message) {
  if (os_fatal_fn hook = crash_hook.load()) hook(message);
}

[[noreturn]] void run_fatal_path(const char* message) {
  uint32_t self = platform_thread_current_id();
  uint32_t running = 0;
  if (!fatal_thread.compare_exchange_strong(running, self)) {
    // The handler itself failed: end at once rather than recurse.
    if (running == self) _exit(os_crash_exit_code);
    // Another thread is already ending the process; its handler must not see this one
    // change anything.
    for (;;) os_sleep(1000);
  }
  if (os_fatal_fn handler = fatal_handler.load())
    handler(message);
  else
    run_default_fatal(message);
  _exit(os_crash_exit_code);
}

}  // namespace

bool os_exiting() {
  return exit_flag.load();
}

void os_set_crash_hook(os_fatal_fn hook) {
  crash_hook.store(hook);
}

void os_set_fatal_handler(os_fatal_fn handler) {
  fatal_handler.store(handler);
}

void os_errorv(const char* format, custom_args arguments) {
  char text[os_message_bytes];
  custom_vsprintf(text, sizeof text, format, arguments);
  print_report("os_errorf", text);
}

void os_exitv(const char* format, custom_args arguments) {
  exit_flag.store(true);
  char text[os_message_bytes];
  custom_vsprintf(text, sizeof text, format, arguments);
  print_report("os_exitf", text);
  os_write_text("Crashing...\n");
  dbg_trace("exit        ");
  run_fatal_path(text);
}
