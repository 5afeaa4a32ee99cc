// tests/client/x11_window_tree.h: a window of a client on the test's private X server as
// xwininfo lists it (tests/support/x11_wait.h: its line in the root's tree, found by its name,
// a child window's name being its text, and the size and absolute position on it), read again
// through the shared bounded wait until it holds what the test needs.
#pragma once
#include <string>

#include "tests/support/x11_wait.h"

// The line of the window `name` once `done` holds of it (the wait's bound only guards against
// a hang); the last line read.
template <typename Done>
std::string x11_poll_tree_line(const std::string& name, Done done) {
  return eventually_read([&] { return x11_tree_line(name); }, done, kX11WaitMs);
}
