/*
 * Formats misuse reports through the print engine onto the standard output, then either returns to
 * the caller or ends the process.
 */
#include "shared/misc/runtime_misuse.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "shared/misc/print_engine.h"

namespace {
void stdout_sink(void*, const char* bytes, size_t count) {
  std::fwrite(bytes, 1, count, stdout);
}

// Through our own engine, like every other text of the runtime.
void print_to_stdout(const char* format, va_list arguments) {
  vprint_to_sink(stdout_sink, nullptr, format, arguments);
  // _exit does not flush stdio, so without this a report still in the buffer would be lost.
  std::fflush(stdout);
}
}  // namespace

void runtime_misuse_exit(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_to_stdout(format, arguments);
  va_end(arguments);
  _exit(1);
}

void runtime_misuse_report(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_to_stdout(format, arguments);
  va_end(arguments);
}
