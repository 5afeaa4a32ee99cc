// tests/client/x11_window_tree.h: a window of a client on the test's private X server as
// xwininfo lists it (tests/support/x11_wait.h: its line in the root's tree, found by its name,
// a child window's name being its text, and the size and absolute position on it), read again
// through the shared bounded wait until it holds what the test needs; and the frame a window
// manager tells of in xprop's words.
#pragma once
#include <cstdio>
#include <string>

#include "tests/support/x11_wait.h"

// The line of the window `name` once `done` holds of it (the wait's bound only guards against
// a hang); the last line read.
template <typename Done>
std::string x11_poll_tree_line(const std::string& name, Done done) {
  return eventually_read([&] { return x11_tree_line(name); }, done, kX11WaitMs);
}

// The frame a window manager adds around a window, as its _NET_FRAME_EXTENTS in xprop's
// `properties` tell (all 0 when they tell none).
struct frame_extents {
  int left = 0, right = 0, top = 0, bottom = 0;
};
inline frame_extents frame_of(const std::string& properties) {
  frame_extents frame;
  const std::string label = "_NET_FRAME_EXTENTS(CARDINAL) = ";
  const size_t at = properties.find(label);
  if (at != std::string::npos)
    std::sscanf(properties.c_str() + at + label.size(), "%d, %d, %d, %d", &frame.left, &frame.right,
                &frame.top, &frame.bottom);
  return frame;
}
