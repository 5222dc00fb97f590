// Test helper: collects what a piece of code writes to a file descriptor
// (the logger writes with write(2), so stdio buffering plays no part).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tw::testing {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/tw-capture-XXXXXX";
    file_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() {
    restore();
    ::close(file_);
    ::unlink(path_.c_str());
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Stops capturing and returns everything written meanwhile.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace tw::testing
