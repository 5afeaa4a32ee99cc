// media/base/os.h: the media library's operating-system layer. The media side reaches the
// system only through these `os_` operations: aligned memory, named media threads with a trace
// ring each, sleeping and millisecond time, named recursive mutexes with an owner-checked lock
// count, counting semaphores with a maximum, the non-fatal and fatal error prints, and the
// platform hooks (empty here; they mark where a signal-processor port would disable
// interrupts or write back caches).
// Threads: any thread may call anything here. Time follows platform/clock.h, so the manual
// clock drives sleeps and timed waits in tests.
// Ownership: media threads are never joined and their table never shrinks; mutexes and
// semaphores belong to whoever created them.
#pragma once
#include "platform/crash_guard.h"
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "media/base/custom_format.h"

struct dbg_buffer;    // media/base/dbg.h
struct os_mutex;      // defined in os_mutex.cpp
struct os_semaphore;  // defined in os_semaphore.cpp

// --- Memory ---

constexpr size_t os_alignment_bytes = 128;

// A block aligned to 128 bytes, its size rounded up to a multiple of 128 (at least 128);
// null when memory is exhausted. The second word is accepted and ignored.
[[nodiscard]] void* os_aligned_malloc(size_t size, uint32_t ignored = 0);
void os_aligned_free(void* block);

// --- Time and console ---

void os_sleep(uint32_t milliseconds);
// Milliseconds on the platform's monotonic clock, wrapping at 2^32 like a tick counter.
uint32_t os_time_ms();
// Waits, looking every 10 ms, until a byte arrives on standard input and returns it;
// -1 when standard input is closed.
int os_getch();
// The console key waiting now, or -1 at once: keys injected by tests first, then standard
// input when it is a terminal, polled with a zero timeout (its flags are left alone: a
// non-blocking flag would be the shell's too).
int os_console_key();
void os_console_key_inject_for_tests(int key);

// Formatted texts of this layer are cut to this many characters (terminator included).
constexpr int os_message_bytes = 240;

// Prints "os_printf:<text>\n" to standard output.
void os_printv(const char* format, custom_args arguments);
template <typename... Args>
void os_printf(custom_format_for<Args...> format, const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  os_printv(format.text(), list);
}

// --- Media threads ---

constexpr int os_thread_max = 8;

using os_thread_function = void (*)(void* argument);
using os_thread_named_fn = void (*)(const char* name);

// The application's thread-start hook: every media thread calls it with its name as it
// starts, before its function runs. Set it before the engines start their threads.
extern std::atomic<os_thread_named_fn> os_thread_named_callback;

// Starts `function(argument)` on a new media thread named `name`, with `ring` as its trace
// ring (may be null), and returns its id (platform_thread_current_id of the thread). The
// entry is complete and the id stored before this returns. A ninth thread, or a thread
// the system cannot start, ends the process through os_exitf. A nonzero `time_critical`
// asks for real-time priority; where the system refuses it the thread runs at normal
// priority and the refusal is reported once.
uint32_t os_thread_create(const char* name, os_thread_function function, void* argument,
                          int time_critical, uint32_t ignored, dbg_buffer* ring);

// Raises the calling thread to real-time priority. Where the system refuses it the thread
// runs on at normal priority and the refusal is reported once for the whole process.
void os_thread_raise_to_time_critical(const char* name);

// The calling thread's table index, -1 on a thread not made by os_thread_create.
int os_thread_index();
// The calling thread's name, "Unknown" on a thread not made by os_thread_create.
const char* os_thread_name();
// The calling thread's trace ring, null on other threads.
dbg_buffer* os_thread_ring();
// The number of table entries used, and an entry's thread id (0 for a bad index).
int os_thread_count();
uint32_t os_thread_id(int index);

// Whether os_exitf has run (the process is on its way out).
bool os_exiting();
// After os_exitf: prints "*** Thread [<name>] now sleeping due to earlier exit!\n" and never
// returns. Otherwise returns at once. The engines call it at the start of every tick.
void os_thread_park_after_exit();

// --- Mutexes ---
// Recursive. The lock count is the holder's depth and the holder is recorded, so that an
// unlock by a thread that does not hold the mutex is caught instead of passing. All ignore
// a null mutex.

// Null when memory is exhausted. The name is copied.
[[nodiscard]] os_mutex* os_mutex_create(const char* name);
void os_mutex_lock(os_mutex* mutex);
// Same as os_mutex_lock; the entry the video run loop and the connect operations use.
void os_mutex_lock2(os_mutex* mutex);
// Fatal ("os_mutex_unlock mutex=<name> count=<n>") when the caller does not hold the mutex.
void os_mutex_unlock(os_mutex* mutex);
// The partner of os_mutex_lock2. Releasing a mutex one does not hold would corrupt it, so
// this checks the holder exactly as os_mutex_unlock does.
void os_mutex_unlock_nocheck(os_mutex* mutex);
// A mutex still held is reported with os_errorf and not freed (another thread may be in it).
void os_mutex_destroy(os_mutex* mutex);
// The current lock depth (0 when free); for status output.
int32_t os_mutex_count(const os_mutex* mutex);
// Whether the calling thread holds the mutex (false for null): for modules without a lock
// of their own that rely on a caller's lock.
[[nodiscard]] bool os_mutex_held_by_caller(const os_mutex* mutex);

// --- Semaphores ---

constexpr uint32_t os_wait_forever = 0xFFFFFFFFu;

// Results of the semaphore operations.
constexpr int os_semaphore_taken = 0;          // wait: a count was taken; post: posted
constexpr int os_semaphore_timed_out = 1;      // wait
constexpr int os_semaphore_at_maximum = 2;     // post: the count is at its maximum, unchanged
constexpr int os_semaphore_not_signalled = 3;  // test

// Null when memory is exhausted or the figures are impossible (maximum below 1, initial
// below 0 or above the maximum). The count starts at `initial`.
[[nodiscard]] os_semaphore* os_semaphore_create(int32_t initial, int32_t maximum);
// Takes one count, waiting up to `timeout_ms` on the platform clock (0: do not wait;
// os_wait_forever: no limit). A null semaphore answers taken.
[[nodiscard]] int os_semaphore_wait(os_semaphore* semaphore, uint32_t timeout_ms);
// Adds one count; at the maximum answers os_semaphore_at_maximum and leaves the count.
[[nodiscard]] int os_semaphore_post(os_semaphore* semaphore);
// The exact count (the engines read it as their tick backlog); 0 for null.
int32_t os_semaphore_count(os_semaphore* semaphore);
// Whether a count is available, without taking it: taken (0) or not_signalled (3).
int os_semaphore_test(os_semaphore* semaphore);
int os_semaphore_destroy(os_semaphore* semaphore);

// --- Errors ---
// os_errorf prints "*** os_errorf: [thread <name>] <text>\n" to standard output and returns.
// os_exitf marks the process as exiting, prints "*** os_exitf: [thread <name>] <text>\n" and
// "Crashing...\n", writes an "exit" record into the caller's trace ring, then hands the text
// to the fatal handler and never returns.

// The process's exit code after a crash.
constexpr int os_crash_exit_code = 3;

using os_fatal_fn = void (*)(const char* message);

// The application's crash-log writer (it dumps every trace ring, dbg_buffer_dump_all); the
// default fatal handler runs it first. Null: none.
void os_set_crash_hook(os_fatal_fn hook);
// The fault filter media threads run under (platform/crash_guard.h): a hardware fault on a
// thread that os_thread_create starts after this call goes to `filter`, as on the
// application's own threads. Null (the default) leaves them unguarded.
void os_set_thread_crash_filter(platform_crash_filter filter);
// Replaces the fatal handler; null restores the default, which runs the crash hook and then
// ends the process with _exit(os_crash_exit_code): exit's destructors would race the media
// threads that are still running. Should a handler return, the process ends the same way.
void os_set_fatal_handler(os_fatal_fn handler);

void os_errorv(const char* format, custom_args arguments);
[[noreturn]] void os_exitv(const char* format, custom_args arguments);

template <typename... Args>
void os_errorf(custom_format_for<Args...> format, const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  os_errorv(format.text(), list);
}

template <typename... Args>
[[noreturn]] void os_exitf(custom_format_for<Args...> format, const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  os_exitv(format.text(), list);
}

// --- Platform hooks ---
// Empty on this platform. They stand at fixed points of the memory, picture, codec and audio
// code so that a port to a signal-processor platform knows where to act.

// Before codec processing (video encoder create, video decoder run, H.264 entry points).
inline void os_hook_enter() {}
// Around console output: a saved interrupt state, here a constant.
constexpr uint32_t os_interrupt_state = 0xBEEFBEEFu;
inline uint32_t os_interrupts_disable() {
  return os_interrupt_state;
}
inline void os_interrupts_restore(uint32_t) {}
// After algorithm-host and buffer state changes.
inline void os_hook_barrier(const void*, size_t) {}
// By the video packet buffers.
inline void os_hook_empty() {}
// Between register-style accesses (sample store, codec support code, bitstream reader).
inline void os_hook_sync(const void*, size_t) {}
// Address translation for the audio codec, resampler and jitter buffer: the same address.
template <typename T>
inline T* os_addr_identity(T* address) {
  return address;
}
template <typename T>
inline T* os_addr_identity2(T* address) {
  return address;
}
// By the audio jitter buffer.
inline void as_hook_empty() {}
// After writing buffers that another unit reads (bitmaps, audio heaps, resampler, borders).
inline void os_cache_writeback(const void*, size_t, int) {}
// Every 64th video tick.
inline void os_hook_periodic() {}
// Platform figures this platform does not have: all four set to 0.
inline void os_platform_query_zero(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  for (uint32_t* word : {a, b, c, d})
    if (word) *word = 0;
}
inline void os_platform_query_zero2(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  os_platform_query_zero(a, b, c, d);
}
