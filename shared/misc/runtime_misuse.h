// shared/misc/runtime_misuse.h: how the runtime layers (lists, debug mutexes,
// queues) report being used wrongly. The line goes to the standard output,
// where the application's console and crash triage look for it, formatted
// by the print engine (print_engine.h).
// Threads: any thread.
#pragma once

// Prints the formatted line and ends the process with exit code 1 at once:
// no exit handlers or static destructors run, since other threads may still be
// using what they would tear down.
[[noreturn]] void runtime_misuse_exit(const char* format, ...);
// Prints the formatted line and returns (misuse the caller survives).
void runtime_misuse_report(const char* format, ...);
