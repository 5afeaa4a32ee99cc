// platform/mutex.h: recursive mutex and condition variable over POSIX threads.
// Every mutex of the program lets its holder lock it again, so there is only the
// recursive kind. Condition waits follow the platform clock (platform/clock.h):
// with the manual clock, advancing it ends a timed wait whose deadline passed.
// Threads: any thread.
#pragma once
#include <cstdint>
#include <pthread.h>

class platform_mutex {
 public:
  platform_mutex();
  ~platform_mutex();
  platform_mutex(const platform_mutex&) = delete;
  platform_mutex& operator=(const platform_mutex&) = delete;

  void lock();
  void unlock();
  [[nodiscard]] bool try_lock();
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// RAII holder, usable with any type that has lock() and unlock().
template <typename Mutex>
class platform_lock_guard {
 public:
  explicit platform_lock_guard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~platform_lock_guard() { mutex_.unlock(); }
  platform_lock_guard(const platform_lock_guard&) = delete;
  platform_lock_guard& operator=(const platform_lock_guard&) = delete;

 private:
  Mutex& mutex_;
};

enum class platform_wait_result { signalled, timed_out };

class platform_condition {
 public:
  platform_condition();
  ~platform_condition();
  platform_condition(const platform_condition&) = delete;
  platform_condition& operator=(const platform_condition&) = delete;

  // The mutex must be held exactly once by the caller: a wait releases one level.
  void wait(platform_mutex& mutex);
  // Waits until signalled or until the platform clock reaches deadline_ms. May
  // return `signalled` spuriously: callers re-check their predicate.
  platform_wait_result wait_until_ms(platform_mutex& mutex, uint64_t deadline_ms);
  platform_wait_result wait_for_ms(platform_mutex& mutex, uint64_t timeout_ms);
  void signal();
  void broadcast();

 private:
  pthread_cond_t condition_;
};
