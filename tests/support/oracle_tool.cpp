/*
 * Runs external tools and handles their files. A run collects the child's output before taking its
 * exit code, with -1 for one that did not start or timed out. The readers return empty contents
 * when a file cannot be opened.
 */
#include "tests/support/oracle_tool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/child_process.h"

int oracle_tool_run(const std::vector<std::string>& arguments, std::string* output) {
  ChildProcess child(arguments);
  if (!child.started()) return -1;
  // Read before waiting: a child that fills the pipe would block and never exit.
  std::string collected = child.read_all();
  if (output != nullptr) *output = std::move(collected);
  // A tool silent past the bound may be blocked writing to the pipe nobody reads any more:
  // waiting for it would hang, so it is killed (by the destructor) and the run fails.
  if (child.timed_out()) return -1;
  return child.wait();
}

scratch_directory::scratch_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tb_scratch_XXXXXX";
  // mkdtemp fills in the X's in place; on failure path_ stays empty, which the destructor takes as
  // nothing to remove.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

scratch_directory::~scratch_directory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> oracle_read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

std::string oracle_read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string oracle_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xAB gives 10 and 11,
  // so "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void oracle_write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
