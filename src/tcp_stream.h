// A connected TCP socket as a ByteStream.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "stream.h"
#include "unique_fd.h"

namespace tw {

// A connected TCP socket in non-blocking mode; deadlines are kept with poll.
//
// With deferring on, output the socket cannot take at once is queued instead
// of waited for (file ranges by a duplicate of their descriptor, bytes up to a
// small bound), so that the serving thread can move on while the event loop
// sends the rest as the client reads it.
class TCPStream : public ByteStream {
 public:
  TCPStream(UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}

  Result<size_t> readSome(char* buf, size_t len) override;
  Result<size_t> writeSome(const char* data, size_t len) override;
  Result<size_t> sendFile(int fd, uint64_t offset, size_t len) override;
  bool queueGrowing(const std::shared_ptr<GrowingFile>& file, bool chunked) override;
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }
  void setCork(bool on) override;
  void interrupt() override;
  void closeWrite() override;
  std::string remoteAddr() const override { return remote_; }

  int fd() const { return fd_.get(); }
  void setDeferring(bool on) { deferring_ = on; }
  bool hasPending() const { return !pending_.empty(); }
  // Sends queued output until the socket is full; true once the queue is
  // empty. sent counts the bytes that went out.
  Result<bool> flushPending(uint64_t& sent);
  // After a flush that did not empty the queue: whether it waits on a growing
  // file rather than on the socket.
  bool waitsOnSource() const { return waitsOnSource_; }
  // Calls wake once, from another thread, when the growing file has more;
  // false, calling nothing, when it has more already.
  bool notifyWhenFed(std::function<void()> wake);

 private:
  // A growing file being sent; the wake it asked for is revoked with it.
  struct Feed {
    std::shared_ptr<GrowingFile> file;
    bool chunked = false;
    uint64_t sent = 0;       // file bytes out
    uint64_t chunkLeft = 0;  // file bytes of the chunk (or stretch) under way
    std::string frame;       // chunk framing still to send
    bool lastChunkQueued = false;
    uint64_t waiter = 0;
    ~Feed() {
      if (waiter) file->cancel(waiter);
    }
  };

  // One queued piece of output: bytes, a range of a file, or a growing file.
  struct Piece {
    std::string bytes;
    UniqueFd file;
    uint64_t offset = 0, len = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::unique_ptr<Feed> feed;
  };

  // Sends what the growing file allows; true once it ended and all is out.
  Result<bool> flushFeed(Feed& f, uint64_t& sent);

  bool queueBytes(const char* data, size_t& len);
  bool queueFile(int fd, uint64_t offset, uint64_t len);
  // With deferring on: whether a full socket takes more within a moment.
  bool drainsSoon();
  // Waits until the socket takes more, flushing the queue first.
  Status waitWritable();

  UniqueFd fd_;
  std::string remote_;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  std::atomic<bool> interrupted_{false};
  bool deferring_ = false;
  std::deque<Piece> pending_;
  size_t pendingBytes_ = 0;  // bytes of the queue held in memory
  bool waitsOnSource_ = false;
};

}  // namespace tw
