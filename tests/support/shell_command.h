// tests/support/shell_command.h: runs an outside tool (ffmpeg, ffprobe, ...) that
// serves a test as its oracle, in a scratch directory of its own.
#pragma once
#include <string>

struct shell_command_result {
  int exit_status;     // -1 when the shell could not be started
  std::string output;  // the standard output
};

// Runs `command` with /bin/sh and collects its standard output.
shell_command_result shell_command_run(const std::string& command);

// True when `tool` is found on PATH.
bool shell_command_has_tool(const std::string& tool);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when
// the object goes out of scope. path() is empty when it could not be made.
class scratch_directory {
 public:
  scratch_directory();
  ~scratch_directory();
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
