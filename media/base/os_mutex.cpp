// Named recursive mutexes whose lock count records the holder.
#include <atomic>
#include <new>
#include <string>

#include "media/base/os.h"
#include "platform/mutex.h"
#include "platform/thread.h"

struct os_mutex {
  platform_mutex lock;
  // Written only by the holder, inside the lock; read by any thread to check an unlock.
  std::atomic<int32_t> count{0};
  std::atomic<uint32_t> holder{0};  // platform_thread_current_id of the holder, 0 when free
  std::string name;
};

os_mutex* os_mutex_create(const char* name) {
  auto* mutex = new (std::nothrow) os_mutex;
  if (mutex) mutex->name = name ? name : "";
  return mutex;
}

void os_mutex_lock(os_mutex* mutex) {
  if (!mutex) return;
  mutex->lock.lock();
  if (mutex->count.load(std::memory_order_relaxed) == 0)
    mutex->holder.store(platform_thread_current_id(), std::memory_order_relaxed);
  mutex->count.fetch_add(1, std::memory_order_relaxed);
}

void os_mutex_lock2(os_mutex* mutex) {
  os_mutex_lock(mutex);
}

void os_mutex_unlock(os_mutex* mutex) {
  if (!mutex) return;
  int32_t count = mutex->count.load(std::memory_order_relaxed);
  if (count <= 0) os_exitf("os_mutex_unlock mutex=%s count=%d\n", mutex->name.c_str(), count);
  // A thread sees its own last store to `holder`, so a thread that released the mutex can
  // never read itself as the holder again.
  uint32_t self = platform_thread_current_id();
  uint32_t holder = mutex->holder.load(std::memory_order_relaxed);
  if (holder != self)
    os_exitf("os_mutex_unlock mutex=%s count=%d held by %08X, not by %08X\n", mutex->name.c_str(),
             count, holder, self);
  if (count == 1) mutex->holder.store(0, std::memory_order_relaxed);
  mutex->count.store(count - 1, std::memory_order_relaxed);
  mutex->lock.unlock();
}

void os_mutex_unlock_nocheck(os_mutex* mutex) {
  os_mutex_unlock(mutex);
}

void os_mutex_destroy(os_mutex* mutex) {
  if (!mutex) return;
  int32_t count = mutex->count.load(std::memory_order_relaxed);
  if (count > 0) {
    os_errorf("os_mutex_destroy mutex=%s count=%d: still held, not freed\n", mutex->name.c_str(),
              count);
    return;
  }
  delete mutex;
}

int32_t os_mutex_count(const os_mutex* mutex) {
  return mutex ? mutex->count.load(std::memory_order_relaxed) : 0;
}

bool os_mutex_held_by_caller(const os_mutex* mutex) {
  // The holder word is written only by a thread inside the lock, and a thread always sees its
  // own last write: reading its own id here means it holds the mutex now.
  return mutex && mutex->count.load(std::memory_order_relaxed) > 0 &&
         mutex->holder.load(std::memory_order_relaxed) == platform_thread_current_id();
}
