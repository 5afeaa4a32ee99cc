// client/diag/thread_profiler.h: the table of the client's threads with their names, and
// their processor load measured every period from /proc.
// A record is keyed by the kernel thread id. Linux keeps no usage count of a thread, so
// every thread counts as one user: an ended thread is reported once and no longer sampled.
// Threads: the profiler thread samples; every thread names itself; the watchdog and the main
// thread dump; the crash filter looks a name up (thread_profiler_crash_name, try-lock only).
// Lock order: the map lock is innermost; report call-ups run without it.
#pragma once
#include <cstdarg>
#include <cstdint>

struct ThreadProfiler;  // defined in thread_profiler.cpp

// Report classes (the second argument of the call-up).
constexpr uint32_t thread_profiler_class_error = 0x80000000u;
constexpr uint32_t thread_profiler_class_load = 2;   // load lines, the sampling header
constexpr uint32_t thread_profiler_class_ended = 8;  // the stop, ended threads
constexpr uint32_t thread_profiler_class_list = 16;  // the thread list
constexpr uint32_t thread_profiler_class_times = 0;  // a thread's times unreadable

// The platform's code of a thread that still runs; an ended thread reads 0.
constexpr uint32_t thread_profiler_still_active = 259;
constexpr uint32_t thread_profiler_period_ms = 5000;
constexpr int thread_profiler_name_bytes = 128;

using thread_profiler_report_fn = void (*)(void* user, uint32_t report_class, const char* format,
                                           va_list arguments);

// --- Lifetime ---

// `process_id` 0 is this process (the only one /proc/self describes).
ThreadProfiler* thread_profiler_create(uint32_t period_ms, void* user,
                                       thread_profiler_report_fn report, uint32_t process_id);
void thread_profiler_destroy(ThreadProfiler* profiler);
void start_thread_profiler(ThreadProfiler* profiler);
void stop_thread_profiler(ThreadProfiler* profiler);

// --- Operations ---

// Adds the calling thread when unknown, names it, and notes its threads-library identity.
void thread_profiler_set_current_thread_name(ThreadProfiler* profiler, const char* name);
// One class-16 line per record in id order: "%s: %08x %08X %s:%u".
void thread_profiler_dump(ThreadProfiler* profiler);
// Signal-safe: the record's name of `thread_id` copied into `name` (thread_profiler_name_bytes),
// taking the map lock only by trying; false when unknown or the lock stays taken.
bool thread_profiler_crash_name(ThreadProfiler* profiler, uint32_t thread_id, char* name);

// Whether a report of `report_class` passes `mask` (the client's report rule): errors
// always, class 0 never, others when they share a bit with the mask.
bool thread_profiler_report_passes(uint32_t mask, uint32_t report_class);

// --- Tests ---

// Samples completed by the profiler thread so far.
uint32_t thread_profiler_samples(ThreadProfiler* profiler);
// Holds or releases the map lock as a sampling thread would.
void thread_profiler_hold_for_tests(ThreadProfiler* profiler, bool hold);
