/*
 * Spawns a program with its standard output on a pipe and buffers what arrives. Both readers draw
 * on pending_, which fill() extends by one chunk per call until end of output, an error or the
 * time bound. Reaping clears pid_, so the destructor kills and collects only a child not yet
 * waited for.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// Real time a read waits for a silent child before giving up: generous, since a python3
// model on a loaded two-core machine can think for a minute between lines.
constexpr int kReadBoundMs = 120'000;
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate loses close-on-exec, so only standard output survives into the program.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, reads would never see end of file.
  close(fds[1]);
  output_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
}

bool ChildProcess::fill() {
  if (output_fd_ < 0) return false;
  pollfd fd{output_fd_, POLLIN, 0};
  int ready;
  do ready = poll(&fd, 1, kReadBoundMs);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    // Zero from poll means the bound passed; a negative result is an error.
    timed_out_ = ready == 0;
    return false;
  }
  char chunk[4096];
  ssize_t length = read(output_fd_, chunk, sizeof chunk);
  if (length <= 0) return false;
  pending_.append(chunk, static_cast<size_t>(length));
  return true;
}

std::string ChildProcess::read_line() {
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      // With "ab\ncd" pending, "ab" is returned and "cd" stays for the next call.
      pending_.erase(0, end + 1);
      return line;
    }
    if (!fill()) {
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
  }
}

std::string ChildProcess::read_all() {
  while (fill()) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t result;
  do result = waitpid(pid_, &status, 0);
  while (result < 0 && errno == EINTR);
  // The reaped id may be reused by the system, so it must not be signalled later.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
