// tests/support/x11_window_id.h: a window's X id as the X tools take it ("0x2a00003"), for
// xwininfo, xdotool and xwd in tests on a private X server.
#pragma once
#include <cstdio>
#include <string>

#include "platform/window.h"

inline std::string x11_window_id(const platform_window* window) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx",
                static_cast<unsigned long long>(platform_window_native_id(window)));
  return id;
}
