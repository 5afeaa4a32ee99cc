// tests/support/stderr_capture.h: everything written on standard error between construction
// and text(), read back from a temporary file (the descriptor itself is redirected, so
// writes from any thread and from C stdio alike are caught).
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/stderr_capture_XXXXXX";
    file_ = mkstemp(path);
    path_ = path;
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() {
    restore();
    return text_;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
    saved_ = -1;
    std::ifstream in(path_);
    text_.assign(std::istreambuf_iterator<char>(in), {});
    unlink(path_.c_str());
  }
  int file_ = -1, saved_ = -1;
  std::string path_, text_;
};
