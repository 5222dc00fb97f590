// A connected TCP socket as a ByteStream.
#pragma once

#include <atomic>
#include <string>

#include "stream.h"
#include "unique_fd.h"

namespace tw {

// A connected TCP socket in non-blocking mode; deadlines are kept with poll.
class TCPStream : public ByteStream {
 public:
  TCPStream(UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}

  Result<size_t> readSome(char* buf, size_t len) override;
  Result<size_t> writeSome(const char* data, size_t len) override;
  Result<size_t> sendFile(int fd, uint64_t offset, size_t len) override;
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }
  void setCork(bool on) override;
  void interrupt() override;
  void closeWrite() override;
  std::string remoteAddr() const override { return remote_; }

 private:
  UniqueFd fd_;
  std::string remote_;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  std::atomic<bool> interrupted_{false};
};

}  // namespace tw
