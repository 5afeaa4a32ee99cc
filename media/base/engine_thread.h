// media/base/engine_thread.h: the wake-up machinery both media engines run on. An engine
// thread waits on a wake semaphore (for at most its wait), then looks at a tick semaphore,
// whose remaining count is its backlog, and a non-real-time semaphore. The tick call-up posts
// tick then wake; a non-real-time request posts non-real-time then wake. Tests stop and join
// the thread; the product's thread never stops.
// Threads: the posts come from the timer threads and any thread; the waits and takes belong
// to the engine thread (in tests to the thread that steps the engine).
// Ownership: the semaphores are made by the first start and never freed, since a timer
// thread may still post while a test resets its engine; the record is a static of the engine.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/semaphore.h"

struct dbg_buffer;
struct os_semaphore;

struct engine_thread {
  using step_fn = void (*)(uint32_t wait_ms);

  engine_thread(const char* thread_name, const char* failure_text, step_fn step_function,
                uint32_t longest_wait_ms)
      : name(thread_name), failure(failure_text), step(step_function), wait_ms(longest_wait_ms) {}
  engine_thread(const engine_thread&) = delete;
  engine_thread& operator=(const engine_thread&) = delete;

  const char* name;     // the media thread's name
  const char* failure;  // os_exitf text when a semaphore cannot be made
  step_fn step;         // one loop of the thread
  uint32_t wait_ms;     // the longest wait of one loop
  std::atomic<os_semaphore*> wake{nullptr};
  std::atomic<os_semaphore*> tick{nullptr};
  std::atomic<os_semaphore*> nrt{nullptr};
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  platform_semaphore finished;
};

// Makes the three semaphores when they do not exist yet (a failure stops the process).
void engine_thread_make_semaphores(engine_thread* thread);
// Starts the media thread, which loops on `step` until a test stops it.
void engine_thread_start(engine_thread* thread, int time_critical, dbg_buffer* ring);
// Tick, then wake; non-real-time, then wake.
void engine_thread_post_tick(engine_thread* thread);
void engine_thread_post_nrt(engine_thread* thread);
// Waits up to `wait_ms` for a wake-up.
void engine_thread_wait(engine_thread* thread, uint32_t wait_ms);
// Takes a pending tick without waiting; `*pending` gets the ticks still pending after it.
[[nodiscard]] bool engine_thread_take_tick(engine_thread* thread, uint32_t* pending);
[[nodiscard]] bool engine_thread_take_nrt(engine_thread* thread);
// Tests: stops and joins a running thread (after `detach_tick` stopped its ticks), then
// drains the semaphores.
void engine_thread_stop_for_tests(engine_thread* thread, void (*detach_tick)());
