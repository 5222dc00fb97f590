// Owners of descriptors and directory streams: closed on every path.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <utility>

namespace tw {

// Holds one descriptor, or -1 for none; a move leaves the source at -1, so one owner closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Passing the descriptor already held would close it and then keep its dead number.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // The caller must now close the result; the destructor finds -1 and does nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class UniqueDir {
 public:
  explicit UniqueDir(DIR* d) : d_(d) {}
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() {
    // Null comes from a failed opendir; closedir also closes the stream's underlying descriptor.
    if (d_) ::closedir(d_);
  }

  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  DIR* d_;
};

}  // namespace tw
