// tests/support/stdout_to_stderr.h: for death tests of code that reports on standard output.
// GoogleTest matches a dying child's standard error only; calling this first in the death
// statement sends the child's standard output there as well.
#pragma once
#include <unistd.h>

#include <cstdio>

inline void stdout_to_stderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}
