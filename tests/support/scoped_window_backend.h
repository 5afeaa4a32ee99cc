// tests/support/scoped_window_backend.h: chooses the window backend for a scope and puts back
// the one it found, so that a test drawing on a private X server leaves the next test of the
// program (the tests of one folder share a process when run together) the backend it had.
// Made after the server and before the windows, it ends once the test has destroyed them and
// while the server still runs. The backend can only change while no window exists: a window
// left behind fails the test here.
#pragma once
#include <gtest/gtest.h>

#include "platform/window.h"

class ScopedWindowBackend {
 public:
  explicit ScopedWindowBackend(platform_backend backend)
      : found_(platform_window_backend()), chosen_(platform_window_use_backend(backend)) {}
  ~ScopedWindowBackend() {
    if (platform_window_backend() != found_)
      EXPECT_TRUE(platform_window_use_backend(found_)) << "a window outlived the test";
  }
  ScopedWindowBackend(const ScopedWindowBackend&) = delete;
  ScopedWindowBackend& operator=(const ScopedWindowBackend&) = delete;

  // Whether the backend asked for is the one in use.
  bool chosen() const { return chosen_; }

 private:
  platform_backend found_;
  bool chosen_;
};
