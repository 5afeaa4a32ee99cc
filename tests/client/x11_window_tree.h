// tests/client/x11_window_tree.h: a window of a client on the test's private X server as
// xwininfo lists it: its line in the root's tree, found by its name (a child window's name is
// its text), polled a bounded number of times, and the size and absolute position on it.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/oracle_tool.h"

// The line of `xwininfo -root -tree` naming the window `name`, "" while there is none.
inline std::string x11_tree_line(const std::string& name) {
  std::string tree;
  if (oracle_tool_run({"xwininfo", "-root", "-tree"}, &tree) != 0) return "";
  const size_t at = tree.find("\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t start = tree.rfind('\n', at) + 1;
  return tree.substr(start, tree.find('\n', at) - start);
}

// Polls until `done` holds for the line of the window `name` (the count only guards against a
// hang); the last line read.
template <typename Done>
std::string x11_poll_tree_line(const std::string& name, Done done) {
  std::string line;
  for (int poll = 0; poll < 1500; ++poll) {
    line = x11_tree_line(name);
    if (done(line)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return line;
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
