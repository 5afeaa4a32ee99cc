/*
 * Runs shell commands for tests through popen and gives them a temporary directory that lives as
 * long as its object.
 */
#include "tests/support/shell_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

shell_command_result shell_command_run(const std::string& command) {
  shell_command_result result{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  // The result still holds -1 here, the same value a command killed by a signal ends with below.
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
  const int status = pclose(pipe);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool shell_command_has_tool(const std::string& tool) {
  return shell_command_run("command -v " + tool + " >/dev/null 2>&1").exit_status == 0;
}

scratch_directory::scratch_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tb_scratch_XXXXXX";
  // mkdtemp rewrites the six X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

scratch_directory::~scratch_directory() {
  if (path_.empty()) return;
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
