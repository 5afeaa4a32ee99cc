// shared/misc/pthread_support_debug.h: named debug mutexes and named threads.
// Every mutex of the signalling side is registered here under its name ("&" and
// the variable as the writer spells it, e.g. "&log_output_mutex"), and every
// lock and unlock passes the caller's file and line, so that the layer knows who
// holds each mutex, since when, and who is waiting for it. From that record it
// answers the watchdog (is a mutex held too long?), reports long holds to a hook
// and writes status pages. Threads started here get a name, a record of their
// creator, a start hook and a crash guard that hands faults to the crash hook.
//
// Start-up, once, before any other runtime module runs:
//   list_module_init(); debug_pthread_init(); debug_pthread_thread_init(); hooks.
// Threads: any thread may call anything once the layer is initialised.
// Lock order: any debug mutex -> "ThreadDebugMutex" -> the layer's own lock. The
// layer's own lock is held only for bookkeeping, never while a registered mutex
// is being locked; hooks run with it released.
// Ownership: the caller owns each platform_mutex and platform_condition (their
// constructors create and their destructors destroy the library objects); the
// layer keeps a record per registered mutex, keyed by its address. Names and
// file names are kept by pointer: pass texts that outlive the registration
// (string literals, __FILE__).
// Misuse (an unregistered or doubly registered mutex, destroying a held mutex, a
// failed count assertion, a condition wait below the outermost level, locking out
// of rank order) prints one line on the standard output and ends the process with
// exit code 1; creating a thread before debug_pthread_thread_init does the same on
// the standard error.
#pragma once
#include <cstdint>

#include "platform/crash_guard.h"
#include "platform/mutex.h"
#include "platform/thread.h"

struct TextBuffer;

// A hold longer than this is reported to the slow-lock hook when it ends.
constexpr uint32_t debug_pthread_slow_lock_ms = 2000;

// --- Initialisation ---
void debug_pthread_init();
void debug_pthread_thread_init();

// --- Mutexes (all return 0 unless said otherwise) ---

// Ranks catch locks taken out of order before they deadlock: while a thread
// holds ranked mutexes, it may block on a ranked mutex only of a higher rank
// (relocking one it holds is always fine). Rank 0 is unranked and never checked.
struct debug_pthread_mutex_attributes {
  uint32_t rank;
};

int debug_pthread_mutex_init(platform_mutex* mutex, const char* name, const char* file,
                             unsigned line);
int debug_pthread_mutex_init_attr(platform_mutex* mutex,
                                  const debug_pthread_mutex_attributes* attributes,
                                  const char* name, const char* file, unsigned line);
int debug_pthread_mutex_lock(platform_mutex* mutex, const char* file, unsigned line);
// 0, or EBUSY when another thread holds the mutex.
[[nodiscard]] int debug_pthread_mutex_trylock(platform_mutex* mutex, const char* file,
                                              unsigned line);
// 1 without unlocking (and without touching the counts) when the calling thread
// does not hold the mutex.
int debug_pthread_mutex_unlock(platform_mutex* mutex, const char* file, unsigned line);
// Forgets the registration. The mutex must be unlocked, with no lock call waiting
// and no thread inside a condition wait with it: any of these ends the process.
int debug_pthread_mutex_destroy(platform_mutex* mutex, const char* file, unsigned line);
// Ends the process unless the mutex's hold count equals `expected_hold_count`.
void debug_pthread_mutex_assert_count(platform_mutex* mutex, int expected_hold_count,
                                      const char* file, unsigned line);

// Condition waits release the mutex's bookkeeping around the wait. The caller
// holds the mutex exactly once (a wait releases one level only, which at a
// deeper level would leave the signaller locked out). 1 without waiting when the
// calling thread does not hold the mutex.
int debug_pthread_cond_wait(platform_condition* condition, platform_mutex* mutex, const char* file,
                            unsigned line);
// `deadline_ms` is absolute, on the platform's monotonic clock. 0 or ETIMEDOUT.
int debug_pthread_cond_timedwait(platform_condition* condition, platform_mutex* mutex,
                                 uint64_t deadline_ms, const char* file, unsigned line);

// Locks a registered mutex for a scope, noting where the scope began.
class debug_pthread_scoped_lock {
 public:
  debug_pthread_scoped_lock(platform_mutex* mutex, const char* file, unsigned line)
      : mutex_(mutex), file_(file), line_(line) {
    debug_pthread_mutex_lock(mutex_, file_, line_);
  }
  ~debug_pthread_scoped_lock() { debug_pthread_mutex_unlock(mutex_, file_, line_); }
  debug_pthread_scoped_lock(const debug_pthread_scoped_lock&) = delete;
  debug_pthread_scoped_lock& operator=(const debug_pthread_scoped_lock&) = delete;

 private:
  platform_mutex* mutex_;
  const char* file_;
  unsigned line_;
};

// --- Threads ---

enum class debug_pthread_thread_kind { joinable, detached };

// Starts function(argument) on a new thread named `name` (null: unnamed), under
// the crash guard. A joinable thread is handed out in *thread for
// platform_thread_join; a detached one frees itself (*thread becomes null).
// Returns 0, 1 when the start record cannot be allocated, or EAGAIN when the
// thread cannot be started (counted as a create failure).
[[nodiscard]] int debug_pthread_create(platform_thread** thread, debug_pthread_thread_kind kind,
                                       platform_thread_function function, void* argument,
                                       const char* file, unsigned line, const char* name);
[[nodiscard]] int debug_pthread_create_unnamed(platform_thread** thread,
                                               debug_pthread_thread_kind kind,
                                               platform_thread_function function, void* argument,
                                               const char* file, unsigned line);
// Lists the calling thread as "MAIN THREAD" at the front of the thread list.
void debug_pthread_register_main_thread(const char* file);

// The crash guard's verdict for a fault on a debug thread: the crash hook's, or
// continue_search when no hook is set. On execute_handler the process ends with
// exit code 255.
platform_crash_verdict debug_pthread_exception_filter(const platform_crash_info* info);
constexpr int debug_pthread_crash_exit_code = 255;

// --- Hooks (each null until set; any thread may set them) ---

// Called on the unlocking thread after the mutex was released (or before a
// condition wait) when it had been held more than debug_pthread_slow_lock_ms.
using debug_pthread_slow_lock_hook = void (*)(platform_mutex* mutex, const char* name,
                                              uint32_t held_ms, const char* locker_file,
                                              unsigned locker_line);
// Called on each new debug thread, before its function, with its name (or null).
using debug_pthread_thread_start_hook = void (*)(const char* name);
// Called inside the fault handler of a debug thread (see platform/crash_guard.h).
using debug_pthread_crash_hook = platform_crash_verdict (*)(const platform_crash_info* info);

void debug_pthread_set_slow_lock_hook(debug_pthread_slow_lock_hook hook);
void debug_pthread_set_thread_start_hook(debug_pthread_thread_start_hook hook);
// Returns the previous hook.
debug_pthread_crash_hook debug_pthread_set_crash_hook(debug_pthread_crash_hook hook);

// --- Status ---

// True when a mutex is held and its outermost lock is more than `limit_ms` old;
// with `print` each such mutex is written on the standard output.
bool debug_pthread_report_long_locks(uint32_t limit_ms, int print);

// Status pages append to a TextBuffer through `print` (text_buffer_printf when
// null), so that a caller can flush and empty the buffer as lines complete. The
// html flag chooses HTML (1) or text lines ending "\r\n" (0). They copy what they
// show under the layer's own lock (one row per mutex with its waiting lock calls,
// at most 100 current-lock rows) and print the copy after releasing it, so `print`
// may log or lock any debug mutex; the page shows the moment of the copy.
using debug_pthread_page_print = int32_t (*)(TextBuffer* buffer, const char* format, ...);
// Statistics (HTML only), the current-locks table, one row per mutex (every
// registered one with `all`, else those with a lock count) and, with `all`, the
// lengths of the hash buckets.
void debug_pthread_mutex_status_page(TextBuffer* buffer, debug_pthread_page_print print, int all,
                                     int html);
// Every holder and every waiting lock call, sorted by thread and then by age.
void debug_pthread_current_locks_page(TextBuffer* buffer, debug_pthread_page_print print, int html);
// Thread counts and one row per running debug thread, through `print(argument, ...)`.
using debug_pthread_thread_page_print = int32_t (*)(void* argument, const char* format, ...);
void debug_pthread_thread_status_page(debug_pthread_thread_page_print print, void* argument,
                                      int html);

// One mutex's bookkeeping, for tests and diagnostics.
struct debug_pthread_mutex_state {
  const char* name;
  uint32_t lock_count;  // lock calls begun (waiters included) minus unlocks
  uint32_t hold_count;  // successful locks minus unlocks
  uint32_t hold_depth;  // nesting level of the current holder
  uint32_t pending_count;
  const char* locker_file;  // the last outermost lock; kept after the unlock
  unsigned locker_line;
  uint32_t locker_thread;
  uint64_t locker_time_ms;
  const char* first_waiting_file;  // the oldest lock call still waiting, or null
  unsigned first_waiting_line;
  uint32_t condition_waiters;  // threads inside a condition wait with this mutex
};
// False when the mutex is not registered.
[[nodiscard]] bool debug_pthread_mutex_query(platform_mutex* mutex,
                                             debug_pthread_mutex_state* state);

struct debug_pthread_statistics {
  uint32_t lock_calls;
  uint32_t active_mutexes;
  uint32_t max_active_mutexes;
  uint32_t free_lockers;  // pending-locker entries kept for reuse
  uint32_t max_free_lockers;
};
debug_pthread_statistics debug_pthread_mutex_statistics();

struct debug_pthread_thread_statistics {
  uint32_t started;
  uint32_t finished;
  uint32_t create_failures;
  uint32_t max_active;
};
debug_pthread_thread_statistics debug_pthread_thread_counts();
