// Counting semaphores with a maximum, over the platform semaphore.
#include <new>

#include "media/base/os.h"
#include "platform/semaphore.h"

struct os_semaphore {
  os_semaphore(uint32_t initial, uint32_t maximum) : semaphore(initial, maximum) {}
  platform_semaphore semaphore;
};

os_semaphore* os_semaphore_create(int32_t initial, int32_t maximum) {
  // This must come before the casts below: an initial count of -1 would turn into 4294967295.
  if (maximum < 1 || initial < 0 || initial > maximum) return nullptr;
  return new (std::nothrow)
      os_semaphore(static_cast<uint32_t>(initial), static_cast<uint32_t>(maximum));
}

int os_semaphore_wait(os_semaphore* semaphore, uint32_t timeout_ms) {
  // A null semaphore counts as taken, so the caller goes on at once instead of blocking.
  if (!semaphore) return os_semaphore_taken;
  if (timeout_ms == os_wait_forever) {
    semaphore->semaphore.wait();
    return os_semaphore_taken;
  }
  // A timeout of 0 tries once without blocking; other values wait up to that many milliseconds.
  bool taken = timeout_ms == 0 ? semaphore->semaphore.try_wait()
                               : semaphore->semaphore.wait_for_ms(timeout_ms);
  return taken ? os_semaphore_taken : os_semaphore_timed_out;
}

int os_semaphore_post(os_semaphore* semaphore) {
  if (!semaphore) return os_semaphore_taken;
  // Only a result of posted counts as success; any other is reported as being at the maximum.
  return semaphore->semaphore.post() == platform_semaphore_post_result::posted
             ? os_semaphore_taken
             : os_semaphore_at_maximum;
}

int32_t os_semaphore_count(os_semaphore* semaphore) {
  return semaphore ? static_cast<int32_t>(semaphore->semaphore.count()) : 0;
}

// The answer is a snapshot: another thread may take the last count before the caller acts, so a
// later wait can still block.
int os_semaphore_test(os_semaphore* semaphore) {
  if (!semaphore) return os_semaphore_taken;
  // Looking rather than taking and giving back: a post that came in between would meet a
  // full semaphore and be refused.
  return semaphore->semaphore.count() > 0 ? os_semaphore_taken : os_semaphore_not_signalled;
}

// No thread may still be waiting on the semaphore, since its storage goes away here. Null is
// harmless to delete.
int os_semaphore_destroy(os_semaphore* semaphore) {
  delete semaphore;
  return 0;
}
