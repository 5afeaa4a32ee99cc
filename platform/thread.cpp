#include "platform/thread.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/crash_guard.h"
#include "platform/semaphore.h"

namespace {
std::atomic<uint32_t> live_records{0};
std::atomic<const platform_crash_guard*> process_guard{nullptr};
}  // namespace

struct platform_thread {
  platform_thread() { live_records.fetch_add(1); }
  ~platform_thread() { live_records.fetch_sub(1); }

  pthread_t handle{};
  std::string name;
  platform_thread_function function = nullptr;
  void* argument = nullptr;
  bool detached = false;
  std::atomic<uint32_t> display_id{0};
  platform_semaphore* started = nullptr;  // the starter's, valid until posted
};

namespace {

void* trampoline(void* raw) {
  auto* thread = static_cast<platform_thread*>(raw);
  // The id and the OS name are set before the starter returns, so that both
  // are right from the thread's first statement on.
  thread->display_id.store(platform_thread_current_id());
  platform_thread_set_os_name(thread->name.c_str());
  platform_thread_function function = thread->function;
  void* argument = thread->argument;
  // A detached record is freed by a local owner, so that pthread_exit and
  // cancellation (which unwind through here) free it too.
  std::unique_ptr<platform_thread> owned(thread->detached ? thread : nullptr);
  thread->started->post();  // the starter may return from here on
  if (const platform_crash_guard* guard = process_guard.load())
    platform_crash_guard_run(guard, function, argument);
  else
    function(argument);
  return nullptr;
}

platform_thread* start(const char* name, platform_thread_function function, void* argument,
                       bool detached) {
  auto* thread = new (std::nothrow) platform_thread;
  if (!thread) return nullptr;
  platform_semaphore started(0);
  thread->name = name ? name : "";
  thread->function = function;
  thread->argument = argument;
  thread->detached = detached;
  thread->started = &started;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int result = pthread_create(&thread->handle, &attributes, trampoline, thread);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete thread;
    return nullptr;
  }
  started.wait();
  return thread;
}

}  // namespace

platform_thread* platform_thread_start(const char* name, platform_thread_function function,
                                       void* argument) {
  return start(name, function, argument, false);
}

bool platform_thread_start_detached(const char* name, platform_thread_function function,
                                    void* argument) {
  // The record belongs to the detached thread once it runs: not handed out.
  return start(name, function, argument, true) != nullptr;
}

void platform_thread_join(platform_thread* thread) {
  if (!thread || thread->detached) return;
  pthread_join(thread->handle, nullptr);
  delete thread;
}

void platform_thread_set_crash_guard(const platform_crash_guard* guard) {
  process_guard.store(guard);
}

const char* platform_thread_name(const platform_thread* thread) { return thread->name.c_str(); }

uint32_t platform_thread_display_id(const platform_thread* thread) {
  return thread->display_id.load();
}

uint32_t platform_thread_current_id() {
  static thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

void platform_thread_set_os_name(const char* name) {
  char os_name[platform_thread_os_name_bytes + 1] = {};
  std::strncpy(os_name, name ? name : "", platform_thread_os_name_bytes);
  pthread_setname_np(pthread_self(), os_name);
}

void platform_thread_yield() { sched_yield(); }

uint32_t platform_thread_live_records() { return live_records.load(); }
