// tests/support/private_xvfb.h: a private X server (Xvfb) for one test, on a display number
// the server picks itself (-displayfd), never a fixed one. While it runs, DISPLAY names it.
// A test that needs it skips (saying why) only when Xvfb cannot start at all.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class private_xvfb {
 public:
  // `screen` as Xvfb's -screen 0 takes it ("1024x768x24"). The server keeps its state when
  // its last client leaves (-noreset) unless `resets_when_idle`, as an X server does by
  // default: it then resets (its root's properties gone) each time no client is left.
  explicit private_xvfb(const char* screen, bool resets_when_idle = false);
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

// What the server shows of a window (`window_id` as "0x..."; empty for the whole screen), read
// by xwd and turned into raw `pixel_format` pixels by ffmpeg, through files in `directory`.
// Empty when either tool fails, so a test that waits for a paint can simply try again.
std::vector<uint8_t> xvfb_screenshot(const std::string& display, const std::string& window_id,
                                     const std::string& directory,
                                     const char* pixel_format = "bgr0");
