#include "tests/support/private_openbox.h"

#include <signal.h>

#include <chrono>
#include <thread>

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
  if (!running_) failure_ = "openbox never managed the screen";
}

private_openbox::~private_openbox() {
  if (process_ && process_->started()) {
    ::kill(process_->pid(), SIGTERM);
    (void)process_->wait();
  }
}
