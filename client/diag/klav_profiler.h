// client/diag/klav_profiler.h: the client's one thread profiler and what the crash path reads
// of it: made at start-up (5000 ms period), its report mask, start, the calling thread's name,
// the report (the thread list) and stop; the crashing thread's name; and the stack walk's
// start.
// Threads: any; klav_crash_thread_name runs inside the fault handler and is async-signal-safe.
#pragma once
#include <cstdint>

struct ThreadProfiler;

// Makes the profiler (once; later calls change nothing); its report goes to the client's log.
void klav_profiler_create();
// The report classes that reach the log: errors always, others when they share a bit.
void klav_profiler_set_mask(uint32_t mask);
void klav_profiler_start();
void klav_profiler_name_thread(const char* name);
void klav_profiler_report();
void klav_profiler_stop();
// The profiler klav_profiler_create made (null before); for status and tests.
ThreadProfiler* klav_profiler_instance();
// The crashing thread's name from the profiler's table (null: not known).
const char* klav_crash_thread_name();
// The stack-walk support ("STACKWALK", the unwinder, the crash log's path); an error line
// when backtraces are not available.
void klav_stack_walk_init();
