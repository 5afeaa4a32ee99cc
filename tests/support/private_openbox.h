// tests/support/private_openbox.h: a real window manager (openbox) on the test's private X
// server (DISPLAY) for as long as the object lives, with a home of its own so that no user
// configuration reaches it. running() once it manages the screen (it published
// _NET_SUPPORTING_WM_CHECK); a test that needs it skips, saying why, when it cannot start.
#pragma once
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"

class private_openbox {
 public:
  private_openbox();
  ~private_openbox();  // stops it; the windows it managed stay, unframed
  private_openbox(const private_openbox&) = delete;
  private_openbox& operator=(const private_openbox&) = delete;

  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }

 private:
  scratch_directory home_;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
  std::string failure_;
};
