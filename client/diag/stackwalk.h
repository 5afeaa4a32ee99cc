// client/diag/stackwalk.h: the crash log ("crash.log" in the settings folder) and its later
// annotation. At a crash the log gets numbers only: the fault, a raw backtrace, the base of
// every mapped file and the media engine's trace rings; symbols are added afterwards by the
// same build of the program ("-annot FILE"), which maps each program counter to a file and an
// offset in it and resolves that offset in its own copy of the file, so that address-space
// randomisation does not matter.
// Threads: write_crash_log and write_crash_log_text run on the crashing thread inside the
// fault handler (or the fatal path): they write with write(2) into a path prepared by
// stackwalk_init, allocate nothing and take no lock. The annotation runs on the main thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct platform_crash_info;  // platform/crash_guard.h

constexpr const char* stackwalk_crash_log_name = "crash.log";

struct stackwalk_module {
  std::string image_path;
  std::string module_name;
  uintptr_t base;  // where the file's first byte is mapped
  uint64_t size;   // bytes from the base to the end of its last segment
};

// --- Lifetime ---

// Registers the log category "STACKWALK", loads the unwinder and prepares the crash log's
// path (creating the settings folders). 0 when backtraces are available, 1 otherwise.
int stackwalk_init();
bool stackwalk_available();
// Nothing to free on this platform; kept for the interface's symmetry.
void stackwalk_release();

// --- The crash log ---

// The fault of `info` (signal-safe). Both writers return whether the crash log was written,
// at stackwalk_crash_log_path(); false when there is no path or the file was refused.
bool write_crash_log(const platform_crash_info* info, const char* version, const char* thread_name);
// A fatal stop without a fault (os_exitf): `text` stands in place of the fault's lines.
bool write_crash_log_text(const char* text, const char* version, const char* thread_name);
// The prepared path ("" before stackwalk_init or when the folder cannot be made).
const char* stackwalk_crash_log_path();

// --- Annotation ---

// Prints the crash log's backtrace with symbols to standard output.
void backtrace_annotate(const char* path);
// The modules of this process (process id 0: this one; others are not readable here): from
// the dynamic loader, else from /proc/self/maps.
std::vector<stackwalk_module> process_module_list(uint32_t process_id);
