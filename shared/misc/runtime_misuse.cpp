#include "shared/misc/runtime_misuse.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {
void print_to_stdout(const char* format, va_list arguments) {
  std::vfprintf(stdout, format, arguments);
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
