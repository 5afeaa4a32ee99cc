#include "tests/support/private_openbox.h"

#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace {

// openbox publishes its check window before its start-up has ended, and a window mapped in
// between can be lost: its map request is never answered, so a test's first window waited
// for its map for ever (about half the runs of a test whose process makes its window at
// once). The screen is managed once openbox maps a probe window of our own; the probe asks
// again while it is not. The counts only guard a hang.
bool maps_a_probe_window() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window probe =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, StructureNotifyMask);
  bool mapped = false;
  for (int request = 0; request < 100 && !mapped; ++request) {
    XMapWindow(display, probe);
    XFlush(display);
    for (int poll = 0; poll < 10 && !mapped; ++poll) {
      while (!mapped && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        mapped = event.type == MapNotify;
      }
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
  return mapped;
}

}  // namespace

private_openbox::private_openbox() {
  if (home_.path().empty()) {
    failure_ = "no home for openbox";
    return;
  }
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "env", "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path(), "openbox"});
  if (!process_->started()) {
    failure_ = "openbox did not start (is the openbox package installed?)";
    return;
  }
  // It manages the screen once it publishes its check window; the count only guards a hang.
  for (int poll = 0; poll < 1500 && !running_; ++poll) {
    std::string root;
    running_ = oracle_tool_run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &root) == 0 &&
               root.find("window id #") != std::string::npos;
    if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!running_) {
    failure_ = "openbox never managed the screen";
    return;
  }
  running_ = maps_a_probe_window();
  if (!running_) failure_ = "openbox never mapped a window";
}

private_openbox::~private_openbox() {
  if (process_ && process_->started()) {
    ::kill(process_->pid(), SIGTERM);
    (void)process_->wait();
  }
}
