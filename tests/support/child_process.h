// tests/support/child_process.h: runs a peer program (python3 scripts, curl) for
// a test, with its standard output readable line by line. Reads give up after
// a bound, so a peer that never answers fails the test instead of hanging it.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id (to signal it), -1 when it did not start.
  // Never 0 or -1, which kill() would take as a whole group or every process.
  pid_t pid() const { return pid_ > 0 ? pid_ : INT32_MAX; }
  // The next line without its newline; empty at the end or after the bound.
  std::string read_line();
  // Everything up to the end of the output.
  std::string read_all();
  // The exit code (waits), or -1 when the child did not exit normally.
  int wait();
  // Whether a read gave up on the bound (the child may still be running).
  bool timed_out() const { return timed_out_; }

 private:
  bool fill();
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string pending_;
  bool timed_out_ = false;
};

// The path of a test peer script under tools/test_peers. Inline: the source
// folder is known to test programs only.
#ifdef TB_SOURCE_DIR
inline std::string test_peer_script(const char* name) {
  return std::string(TB_SOURCE_DIR) + "/tools/test_peers/" + name;
}
#endif
