// The semaphores and the stoppable thread of the media engines.
#include "media/base/engine_thread.h"

#include <algorithm>

#include "media/base/os.h"

namespace {

constexpr int32_t kSemaphoreMaximum = 99999;

void post(std::atomic<os_semaphore*>& semaphore) {
  // At the maximum the backlog is already far beyond any load that matters.
  (void)os_semaphore_post(semaphore.load(std::memory_order_acquire));
}

bool take_without_waiting(std::atomic<os_semaphore*>& semaphore) {
  return os_semaphore_wait(semaphore.load(std::memory_order_acquire), 0) == os_semaphore_taken;
}

void thread_main(void* argument) {
  auto* thread = static_cast<engine_thread*>(argument);
  while (!thread->stop_requested.load(std::memory_order_acquire)) thread->step(thread->wait_ms);
  thread->finished.post();
}

}  // namespace

void engine_thread_make_semaphores(engine_thread* thread) {
  for (std::atomic<os_semaphore*>* semaphore : {&thread->wake, &thread->tick, &thread->nrt}) {
    if (semaphore->load()) continue;
    os_semaphore* made = os_semaphore_create(0, kSemaphoreMaximum);
    if (!made) os_exitf(custom_runtime_format{thread->failure});
    semaphore->store(made, std::memory_order_release);
  }
}

void engine_thread_start(engine_thread* thread, int time_critical, dbg_buffer* ring) {
  thread->stop_requested.store(false);
  thread->running.store(true);
  (void)os_thread_create(thread->name, thread_main, thread, time_critical, 0, ring);
}

void engine_thread_post_tick(engine_thread* thread) {
  post(thread->tick);
  post(thread->wake);
}

void engine_thread_post_nrt(engine_thread* thread) {
  post(thread->nrt);
  post(thread->wake);
}

void engine_thread_wait(engine_thread* thread, uint32_t wait_ms) {
  (void)os_semaphore_wait(thread->wake.load(std::memory_order_acquire), wait_ms);
}

bool engine_thread_take_tick(engine_thread* thread, uint32_t* pending) {
  if (!take_without_waiting(thread->tick)) return false;
  // What is still pending after this tick is how far the thread lags behind.
  int32_t count = os_semaphore_count(thread->tick.load(std::memory_order_acquire));
  *pending = static_cast<uint32_t>(std::max(count, 0));
  return true;
}

bool engine_thread_take_nrt(engine_thread* thread) {
  return take_without_waiting(thread->nrt);
}

void engine_thread_stop_for_tests(engine_thread* thread, void (*detach_tick)()) {
  if (thread->running.exchange(false)) {
    detach_tick();
    thread->stop_requested.store(true, std::memory_order_release);
    post(thread->wake);
    thread->finished.wait();
  }
  // Drained rather than freed (see the header). A null semaphore would answer every wait.
  for (std::atomic<os_semaphore*>* semaphore : {&thread->wake, &thread->tick, &thread->nrt})
    while (semaphore->load() && take_without_waiting(*semaphore)) {
    }
}
