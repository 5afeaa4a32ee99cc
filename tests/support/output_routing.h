// tests/support/output_routing.h: for death tests, which match the child's
// standard error only. Called first inside the dying statement, these make the
// matched text come from exactly one of the two streams, so a test also proves
// which stream a message was written to (stdout_to_stderr.h only adds the
// standard output to what is matched).
#pragma once

// The standard output goes where the standard error went; the standard error is
// discarded.
void output_route_stdout_only();
// The standard output is discarded.
void output_route_stderr_only();
