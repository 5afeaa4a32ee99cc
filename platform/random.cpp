/*
 * Fills buffers with random bytes from getrandom, or from a replacement source kept with its
 * context in two atomics shared by all threads.
 */
#include "platform/random.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace {
std::atomic<platform_random_source> test_source{nullptr};
std::atomic<void*> test_context{nullptr};
}  // namespace

void platform_random_set_source(platform_random_source source, void* context) {
  // Stored before the source, so a thread that loads the new source finds this context or a later
  // one.
  test_context.store(context);
  test_source.store(source);
}

void platform_random_bytes(void* buffer, size_t length) {
  if (platform_random_source source = test_source.load()) {
    source(test_context.load(), buffer, length);
    return;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t got = getrandom(bytes, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's source there is nothing safe to fall back to.
      std::perror("getrandom");
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues with the rest.
    bytes += got;
    length -= static_cast<size_t>(got);
  }
}

uint32_t platform_random_u32() {
  uint32_t value = 0;
  platform_random_bytes(&value, sizeof value);
  return value;
}
