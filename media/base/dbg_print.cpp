// The debug prints, the two debug flags and the debug print hook.
#include <atomic>
#include <cstdio>

#include "media/base/dbg.h"

namespace {
// Debug text is formatted into a stack buffer and goes straight to stdout. The flags and the hook
// are independent atomics which that path does not consult, so a caller that wants prints gated or
// passed to the hook must do so itself.
std::atomic<uint8_t> print_enable{0};
std::atomic<uint8_t> flag2{0};
std::atomic<dbg_hook_fn> print_hook{nullptr};
}  // namespace

void dbg_printv(const char* format, custom_args arguments) {
  char text[dbg_message_bytes];
  custom_vsprintf(text, sizeof text, format, arguments);
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void dbg_set_print_enable(uint8_t flag) {
  print_enable.store(flag);
}
bool dbg_print_enabled() {
  return print_enable.load() != 0;
}
void dbg_set_flag2(uint8_t flag) {
  flag2.store(flag);
}
bool dbg_flag2() {
  return flag2.load() != 0;
}

void dbg_set_hook(dbg_hook_fn hook) {
  print_hook.store(hook);
}

// The pointer is loaded once, so the null test and the call see the same hook even if another
// thread replaces it in between.
void dbg_hook_call(int level, const char* text) {
  if (dbg_hook_fn hook = print_hook.load()) hook(level, text);
}
