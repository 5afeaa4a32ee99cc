// platform/diag.h: what a crash logger and a thread profiler need to know about the
// process: the fault record of the crash guard taken apart, a backtrace of the faulting
// thread, the map of mapped files, the threads and their processor times.
// Threads: any thread. Everything marked "signal-safe" may run inside a fault handler: it
// reads with open/read, writes with write, allocates nothing and takes no lock (the
// backtrace is signal-safe once diag_init has run, which loads the unwinder beforehand).
#pragma once
#include <cstddef>
#include <cstdint>

struct platform_crash_info;  // platform/crash_guard.h

// The kind of access that faulted, from the page-fault error word of the context.
enum class diag_access { read, write, execute };

struct diag_crash_record {
  int signal_number;
  int signal_code;        // si_code
  uintptr_t address;      // si_addr: the accessed address, or the faulting instruction
  uintptr_t instruction;  // RIP
  uintptr_t frame;        // RBP
  uintptr_t stack;        // RSP
  diag_access access;     // meaningful for SIGSEGV and SIGBUS
};

constexpr int diag_backtrace_frames_max = 64;
constexpr size_t diag_module_path_bytes = 256;
constexpr int diag_modules_max = 128;

struct diag_module {
  uintptr_t base;  // start of the mapping at file offset 0
  uintptr_t end;   // end of the last mapping of the same file
  char path[diag_module_path_bytes];
};

// --- Lifetime ---

// Loads the unwinder by taking one backtrace, so that none is loaded inside a handler.
// Returns whether backtraces are available.
bool diag_init();
bool diag_backtrace_available();

// --- The fault (signal-safe) ---

void diag_read_crash(const platform_crash_info* info, diag_crash_record* record);
// The backtrace of the faulting thread into `frames` (program counters, innermost first),
// starting at the faulting instruction: the handler's own frames are cut off. Returns the
// number of frames (0 without diag_init). Without a record (a fatal stop that is no fault):
// the calling thread's backtrace from the caller of this function's caller on.
int diag_backtrace(const diag_crash_record* record, uintptr_t* frames, int capacity);
// The files mapped into this process, in address order, one entry per file. Returns the
// number of entries.
int diag_read_modules(diag_module* modules, int capacity);
// The entry whose range holds `address`, or null.
const diag_module* diag_find_module(const diag_module* modules, int count, uintptr_t address);

// --- Threads (for the profiler; not signal-safe) ---

// Kernel ids of this process's threads, at most `capacity`; returns the count, -1 when the
// task folder cannot be read.
int diag_thread_ids(uint32_t* ids, int capacity);
// User plus system time of one thread, in microseconds; false when the thread is gone.
bool diag_thread_time_us(uint32_t thread_id, uint64_t* time_us);
// Whether the thread still exists (its task folder is there).
bool diag_thread_alive(uint32_t thread_id);

// --- Text for handlers (signal-safe) ---

// A fixed buffer that collects text and writes it to a descriptor when full or flushed.
struct diag_writer {
  int fd;
  int used;
  char buffer[512];
};

void diag_writer_start(diag_writer* writer, int fd);
void diag_write_text(diag_writer* writer, const char* text);
void diag_write_bytes(diag_writer* writer, const char* bytes, size_t count);
// `digits` upper- or lower-case hexadecimal digits, zero-padded.
void diag_write_hex(diag_writer* writer, uint64_t value, int digits, bool upper);
// "0X" and upper-case digits without padding; zero as "0".
void diag_write_hex_prefixed(diag_writer* writer, uint64_t value);
// Right-aligned in `width` characters, filled with `fill` ("%3d", "%.2d").
void diag_write_decimal(diag_writer* writer, int64_t value, int width = 0, char fill = ' ');
void diag_writer_flush(diag_writer* writer);
