// Console output: "OUT: " lines on standard output and the output callback.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "media/base/console.h"
#include "media/base/os.h"

namespace {

std::atomic<console_output_fn> output_callback{nullptr};

// Room for "OUT: ", the longest text and the newline.
constexpr int kLineBytes = console_text_bytes + 8;

void emit(int32_t id, const char* text) {
  char line[kLineBytes];
  custom_snprintf(line, sizeof line, "OUT: %s\n", text);
  // One write per line, so that lines printed on two threads do not interleave.
  std::fwrite(line, 1, std::strlen(line), stdout);
  std::fflush(stdout);
  if (console_output_fn callback = output_callback.load(std::memory_order_acquire))
    callback(id, text);
}

}  // namespace

void console_vprintf(int32_t id, const char* format, custom_args arguments) {
  char text[console_text_bytes];
  uint32_t state = os_interrupts_disable();
  custom_vsprintf(text, sizeof text, format ? format : "", arguments);
  os_interrupts_restore(state);
  emit(id, text);
}

void console_puts(int32_t id, const char* text) {
  char kept[console_text_bytes];
  custom_strlcpy(kept, sizeof kept, text ? text : "(null)");
  emit(id, kept);
}

void console_set_output_callback(console_output_fn callback) {
  output_callback.store(callback, std::memory_order_release);
}
