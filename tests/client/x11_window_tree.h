// tests/client/x11_window_tree.h: a window of a client on the test's private X server as
// xwininfo lists it: its line in the root's tree, found by its name (a child window's name is
// its text), read again through the shared bounded wait until it holds what the test needs,
// and the size and absolute position on it.
#pragma once
#include <cstdio>
#include <string>

#include "tests/support/oracle_tool.h"
#include "tests/support/x11_wait.h"

// The line of `xwininfo -root -tree` naming the window `name`, "" while there is none.
inline std::string x11_tree_line(const std::string& name) {
  std::string tree;
  if (oracle_tool_run({"xwininfo", "-root", "-tree"}, &tree) != 0) return "";
  const size_t at = tree.find("\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t start = tree.rfind('\n', at) + 1;
  return tree.substr(start, tree.find('\n', at) - start);
}

// The line of the window `name` once `done` holds of it (the wait's bound only guards against
// a hang); the last line read.
template <typename Done>
std::string x11_poll_tree_line(const std::string& name, Done done) {
  return eventually_read([&] { return x11_tree_line(name); }, done, kX11WaitMs);
}

// Where a line puts its window: "... 92x24+10+20  +531+464" gives width 92, height 24 and
// the absolute 531, 464; all -1 when the line has no such figures.
struct x11_tree_place {
  int width = -1, height = -1, x = -1, y = -1;
};
inline x11_tree_place x11_place_of(const std::string& line) {
  x11_tree_place place;
  const size_t plus = line.rfind(" +");
  if (plus == std::string::npos) return place;
  if (std::sscanf(line.c_str() + plus, " +%d+%d", &place.x, &place.y) != 2) place.x = place.y = -1;
  const size_t size = line.rfind(' ', line.find_last_not_of(' ', plus));
  if (size == std::string::npos ||
      std::sscanf(line.c_str() + size, " %dx%d", &place.width, &place.height) != 2)
    place.width = place.height = -1;
  return place;
}
