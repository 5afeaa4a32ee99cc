// tests/support/private_xvfb.h: a private X server (Xvfb) for one test, on a display number
// the server picks itself (-displayfd), never a fixed one. While it runs, DISPLAY names it.
// A test that needs it skips (saying why) only when Xvfb cannot start at all.
#pragma once
#include <string>
#include <sys/types.h>

class private_xvfb {
 public:
  // `screen` as Xvfb's -screen 0 takes it ("1024x768x24").
  explicit private_xvfb(const char* screen);
  ~private_xvfb();  // stops the server and restores DISPLAY
  private_xvfb(const private_xvfb&) = delete;
  private_xvfb& operator=(const private_xvfb&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
  bool had_display_ = false;
  std::string old_display_;
};
