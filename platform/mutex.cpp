/*
 * Wraps POSIX recursive mutexes and condition variables, and aborts the process with a message on
 * stderr when an initialisation, lock, unlock or wait returns an error it does not expect. Timed
 * waits take deadlines in platform-clock milliseconds. Each one sleeps for at most one slice
 * obtained from the platform clock, measured on CLOCK_MONOTONIC, then compares the platform clock
 * with the deadline to choose its result.
 */
#include "platform/mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/clock.h"

namespace {
// The pthread calls return their error number instead of setting errno, so the result itself is
// printed.
void check(int result, const char* what) {
  if (result != 0) {
    std::fprintf(stderr, "platform: %s failed (%d)\n", what, result);
    std::abort();
  }
}
}  // namespace

platform_mutex::platform_mutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  check(pthread_mutex_init(&mutex_, &attributes), "pthread_mutex_init");
  pthread_mutexattr_destroy(&attributes);
}

platform_mutex::~platform_mutex() { pthread_mutex_destroy(&mutex_); }

void platform_mutex::lock() { check(pthread_mutex_lock(&mutex_), "pthread_mutex_lock"); }

void platform_mutex::unlock() { check(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock"); }

// Any nonzero result gives false and nothing aborts here. A thread that already holds the mutex
// gets true and owes one more unlock().
bool platform_mutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

platform_condition::platform_condition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Deadlines are on the steady clock, so a wall-clock step never moves them.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  check(pthread_cond_init(&condition_, &attributes), "pthread_cond_init");
  pthread_condattr_destroy(&attributes);
}

platform_condition::~platform_condition() { pthread_cond_destroy(&condition_); }

void platform_condition::wait(platform_mutex& mutex) {
  check(pthread_cond_wait(&condition_, mutex.native()), "pthread_cond_wait");
}

platform_wait_result platform_condition::wait_until_ms(platform_mutex& mutex, uint64_t deadline_ms) {
  // A deadline already reached returns at once, without releasing the mutex.
  if (platform_clock_ms() >= deadline_ms) return platform_wait_result::timed_out;
  uint64_t slice_ns = platform_clock_wait_slice_ns(deadline_ms);
  if (slice_ns == 0) return platform_wait_result::timed_out;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  // Seconds and nanoseconds apart: a saturated slice (a deadline centuries ahead) must not
  // wrap when the current nanoseconds are added.
  uint64_t nanoseconds = static_cast<uint64_t>(until.tv_nsec) + slice_ns % 1'000'000'000u;
  // With 900,000,000 ns on the clock and a slice of 2,300,000,000 ns, nanoseconds is
  // 1,200,000,000: the seconds grow by 2 + 1 and tv_nsec becomes 200,000,000, below the one second
  // that pthread_cond_timedwait requires.
  until.tv_sec += static_cast<time_t>(slice_ns / 1'000'000'000u + nanoseconds / 1'000'000'000u);
  until.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000u);
  int result = pthread_cond_timedwait(&condition_, mutex.native(), &until);
  if (result != 0 && result != ETIMEDOUT) check(result, "pthread_cond_timedwait");
  // A manual-clock slice that ran out is not the deadline: look at the clock.
  return platform_clock_ms() >= deadline_ms ? platform_wait_result::timed_out
                                            : platform_wait_result::signalled;
}

platform_wait_result platform_condition::wait_for_ms(platform_mutex& mutex, uint64_t timeout_ms) {
  return wait_until_ms(mutex, platform_clock_ms() + timeout_ms);
}

void platform_condition::signal() { pthread_cond_signal(&condition_); }

void platform_condition::broadcast() { pthread_cond_broadcast(&condition_); }
