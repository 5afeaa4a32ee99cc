#include "tests/support/output_routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

void output_route_stdout_only() {
  std::fflush(stdout);
  std::fflush(stderr);
  int discard = open("/dev/null", O_WRONLY);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  dup2(discard, STDERR_FILENO);
  close(discard);
}

void output_route_stderr_only() {
  std::fflush(stdout);
  int discard = open("/dev/null", O_WRONLY);
  dup2(discard, STDOUT_FILENO);
  close(discard);
}
