// platform/thread.h: named threads over POSIX threads.
// The OS name is cut to the 15 bytes pthread_setname_np takes; the full name is
// kept in the thread's record. Every thread gets a 32-bit display id (the kernel
// thread id) for logs and status pages ("%08X").
// Threads: any thread may start threads; join from one other thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct platform_crash_guard;  // platform/crash_guard.h

struct platform_thread;  // defined in thread.cpp

using platform_thread_function = void (*)(void* argument);

constexpr size_t platform_thread_os_name_bytes = 15;

// Starts `function(argument)` on a new joinable thread named `name`. Returns null
// when the thread cannot be started. platform_thread_join frees the record.
platform_thread* platform_thread_start(const char* name, platform_thread_function function,
                                       void* argument);
void platform_thread_join(platform_thread* thread);
// Starts a detached thread, which frees its own record at its end. The thread
// has its id and OS name before this returns.
[[nodiscard]] bool platform_thread_start_detached(const char* name,
                                                  platform_thread_function function,
                                                  void* argument);

// The crash guard every thread started from now on runs its function under (null: none),
// so that a fault on the device and window threads reaches the application's crash filter
// as on its own threads. The guard must stay valid for the rest of the process.
void platform_thread_set_crash_guard(const platform_crash_guard* guard);

// The name the thread was started with (full length).
const char* platform_thread_name(const platform_thread* thread);
uint32_t platform_thread_display_id(const platform_thread* thread);

// The calling thread.
uint32_t platform_thread_current_id();
void platform_thread_set_os_name(const char* name);
void platform_thread_yield();

// Test accessor: thread records not yet freed (joinable ones not yet joined,
// detached ones still running).
uint32_t platform_thread_live_records();
