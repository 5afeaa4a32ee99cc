// tests/support/x11_wait.h: what a screen test on a private X server waits for, through the
// shared bounded wait (tests/support/eventually.h): a window found by its name, and a window's
// properties once they hold what the test needs (a window manager takes a moment to manage a
// new window); and a window's line in `xwininfo -root -tree` with the place it gives. The bound only ends a broken run: a client under AddressSanitizer on a loaded
// machine takes seconds over what an idle one does in milliseconds.
#pragma once
#include <cstdio>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"

constexpr int kX11WaitMs = 60'000;

// The first window whose name matches the regular expression `pattern` as xdotool finds it
// (its decimal id); "" when none came.
inline std::string x11_window_matching(const std::string& pattern) {
  return eventually_read(
      [&] {
        std::string found;
        if (oracle_tool_run({"xdotool", "search", "--name", pattern}, &found) != 0)
          return std::string();
        return found.substr(0, found.find('\n'));
      },
      [](const std::string& id) { return !id.empty(); }, kX11WaitMs);
}

// The window named `name` exactly; "" when it never came.
inline std::string x11_window_named(const std::string& name) {
  return x11_window_matching("^" + name + "$");
}

// What xprop tells of the window `id` (an X id in hex or decimal).
inline std::string x11_xprop(const std::string& id) {
  std::string output;
  if (oracle_tool_run({"xprop", "-id", id}, &output) != 0) return "(xprop failed)";
  return output;
}

// xprop of the window `id` once `ready` holds of it; its last reading otherwise.
template <typename Ready>
std::string x11_xprop_when(const std::string& id, Ready ready) {
  return eventually_read([&] { return x11_xprop(id); }, ready, kX11WaitMs);
}

// The line of `xwininfo -root -tree` naming the window `name`, "" while there is none.
inline std::string x11_tree_line(const std::string& name) {
  std::string tree;
  if (oracle_tool_run({"xwininfo", "-root", "-tree"}, &tree) != 0) return "";
  const size_t at = tree.find("\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t start = tree.rfind('\n', at) + 1;
  return tree.substr(start, tree.find('\n', at) - start);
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
