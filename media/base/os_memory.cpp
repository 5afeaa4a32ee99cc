// Aligned memory, time, sleeping and console input and output of the OS layer.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "media/base/os.h"
#include "media/base/os_internal.h"
#include "platform/clock.h"
#include "platform/mutex.h"

// The one output routine used here, so the flush covers each line the OS layer prints.
void os_write_text(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void* os_aligned_malloc(size_t size, uint32_t) {
  // Without this check the rounding sum could wrap past SIZE_MAX and yield a block far smaller
  // than asked for.
  if (size > SIZE_MAX - (os_alignment_bytes - 1)) return nullptr;
  // aligned_alloc wants a multiple of the alignment, and the mask works only for a power of two.
  // Were the alignment 16, 17 would become 32.
  size_t rounded = (size + os_alignment_bytes - 1) & ~(os_alignment_bytes - 1);
  if (rounded == 0) rounded = os_alignment_bytes;  // a real block even for 0 bytes
  return std::aligned_alloc(os_alignment_bytes, rounded);
}

void os_aligned_free(void* block) {
  std::free(block);
}

void os_sleep(uint32_t milliseconds) {
  platform_sleep_ms(milliseconds);
}

uint32_t os_time_ms() {
  // The cut to 32 bits wraps after about 49.7 days, so take elapsed time as the unsigned
  // difference of two readings.
  return static_cast<uint32_t>(platform_clock_ms());
}

int os_getch() {
  constexpr uint32_t kPollMs = 10;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&input, 1, 0);
    // A signal that interrupts poll is not an error; the loop sleeps and looks again.
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0) {
      unsigned char byte = 0;
      ssize_t got = read(STDIN_FILENO, &byte, 1);
      if (got == 1) return byte;
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) return -1;  // closed or broken
    }
    os_sleep(kPollMs);
  }
}

namespace {
platform_mutex injected_mutex;
std::deque<int> injected_keys;
}  // namespace

int os_console_key() {
  {
    // Injected keys come first, in the order they were added. The lock is dropped before the
    // terminal is looked at.
    platform_lock_guard guard(injected_mutex);
    if (!injected_keys.empty()) {
      int key = injected_keys.front();
      injected_keys.pop_front();
      return key;
    }
  }
  // Input from a pipe or file is left unread here, unlike in os_getch.
  if (!isatty(STDIN_FILENO)) return -1;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0 || (input.revents & POLLIN) == 0) return -1;
  unsigned char byte = 0;
  return read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
}

void os_console_key_inject_for_tests(int key) {
  platform_lock_guard guard(injected_mutex);
  injected_keys.push_back(key);
}

void os_printv(const char* format, custom_args arguments) {
  char text[os_message_bytes];
  custom_vsprintf(text, sizeof text, format, arguments);
  char line[os_message_bytes + 16];
  custom_snprintf(line, sizeof line, "os_printf:%s\n", text);
  os_write_text(line);
}
