/*
 * Starts an Xvfb child, learns its display number through a pipe and points DISPLAY at it until
 * the destructor stops the server. A failed start leaves only a reason in failure_, with DISPLAY
 * untouched. Screenshots work apart from the object: they need just a display name and a directory
 * for two intermediate files.
 */
#include "tests/support/private_xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

private_xvfb::private_xvfb(const char* screen, bool resets_when_idle) {
  int pipe_fds[2];
  // Plain pipe() sets no close-on-exec flag, so the write end survives execvp and the number given
  // to -displayfd stays valid in the server.
  if (pipe(pipe_fds) != 0) {
    failure_ = "no pipe";
    return;
  }
  // Made before the fork: the child only closes, duplicates and executes.
  const std::string fd = std::to_string(pipe_fds[1]);
  std::vector<const char*> arguments = {"Xvfb",   "-displayfd", fd.c_str(), "-screen",
                                        "0",      screen,       "-nolisten", "tcp"};
  if (!resets_when_idle) arguments.push_back("-noreset");
  arguments.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    failure_ = "fork failed";
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp("Xvfb", const_cast<char* const*>(arguments.data()));
    // Reached only when execvp fails. Exiting closes the child's write end, so the parent reads
    // end of file and reports the failure at once.
    _exit(127);
  }
  // With the parent's copy closed, the child's death leaves no writer, and the loop below ends
  // without sitting out its timeout.
  close(pipe_fds[1]);
  // The server writes its display number once it accepts connections. A loaded machine may
  // take a while, hence the generous bound.
  std::string number;
  pollfd wait_for{pipe_fds[0], POLLIN, 0};
  for (;;) {
    // The 60 s bound each wait for a byte, not the whole start.
    if (poll(&wait_for, 1, 60000) <= 0) break;
    char c = 0;
    // For "99\n" the loop gathers "99" and stops at the newline; end of file stops it too.
    if (read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(pipe_fds[0]);
  if (number.empty()) {
    failure_ = "Xvfb did not start (is the xvfb package installed?)";
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return;
  }
  // Set only after a complete start, so running() and the destructor ignore a server that failed.
  pid_ = child;
  display_ = ":" + number;
  const char* old = std::getenv("DISPLAY");
  had_display_ = old != nullptr;
  if (old != nullptr) old_display_ = old;
  setenv("DISPLAY", display_.c_str(), 1);
}

private_xvfb::~private_xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaps the child, so the server is gone before DISPLAY changes back.
  waitpid(pid_, nullptr, 0);
  if (had_display_)
    setenv("DISPLAY", old_display_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

std::vector<uint8_t> xvfb_screenshot(const std::string& display, const std::string& window_id,
                                     const std::string& directory, const char* pixel_format) {
  std::string shot = directory + "/screenshot.xwd", raw = directory + "/screenshot.raw";
  std::vector<std::string> xwd = {"xwd", "-display", display, "-out", shot};
  if (window_id.empty()) {
    xwd.push_back("-root");
  } else {
    xwd.push_back("-id");
    xwd.push_back(window_id);
  }
  if (oracle_tool_run(xwd, nullptr) != 0) return {};
  // -y lets a repeated call overwrite the raw file of the previous one in the same directory.
  if (oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-i", shot, "-f", "rawvideo", "-pix_fmt",
                       pixel_format, raw},
                      nullptr) != 0)
    return {};
  return oracle_read_file(raw);
}
