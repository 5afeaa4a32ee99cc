// tests/support/oracle_tool.h: runs an outside tool that serves a test as its
// oracle (ffmpeg, ffprobe, ...) to its end, and gives it a scratch directory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Runs the program (looked up on PATH) with `arguments`, collects its standard
// output into `output` (may be null) and returns its exit code; -1 when it could
// not be started or did not exit normally. Built on ChildProcess, so a tool
// that stops answering fails the test rather than hanging it.
int oracle_tool_run(const std::vector<std::string>& arguments, std::string* output);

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

// A whole file's bytes (empty when it cannot be read), and a file written with `bytes`.
std::vector<uint8_t> oracle_read_file(const std::string& path);
// The same as text.
std::string oracle_read_text(const std::string& path);
// Bytes as lower-case hexadecimal, two digits a byte (as the peers print payloads).
std::string oracle_hex(std::string_view bytes);
void oracle_write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// The non-empty lines of a tool's output, without their newlines.
inline std::vector<std::string> oracle_output_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
