/*
 * Redirects the process's own output descriptors, and nothing here puts them back.
 */
#include "tests/support/output_routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/stdout_to_stderr.h"

namespace {
void discard(int descriptor) {
  int null_device = open("/dev/null", O_WRONLY);
  dup2(null_device, descriptor);
  close(null_device);
}
}  // namespace

void output_route_stdout_only() {
  std::fflush(stderr);
  // Standard output must take over standard error's target before that descriptor is discarded.
  stdout_to_stderr();
  discard(STDERR_FILENO);
}

void output_route_stderr_only() {
  std::fflush(stdout);
  discard(STDOUT_FILENO);
}
