// The byte stream a connection is served over (TCP, TLS, or the UCSPI
// stdin/stdout pair), and the helpers its implementations share.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace tw {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// A bidirectional byte stream with read and write deadlines. Reads and
// writes block until done, the deadline passes (error "i/o timeout", code
// ETIMEDOUT) or interrupt() is called.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Returns 0 at the end of the stream.
  virtual Result<size_t> readSome(char* buf, size_t len) = 0;
  virtual Result<size_t> writeSome(const char* data, size_t len) = 0;
  // Sends up to len bytes of fd from offset without copying them through
  // user space; fails with code ENOSYS where the stream cannot.
  virtual Result<size_t> sendFile(int fd, uint64_t offset, size_t len);
  // While corked, a response head waits to go out in full segments with the
  // file data that follows it.
  virtual void setCork(bool) {}
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  // Safe from any thread: pending and later operations fail at once.
  virtual void interrupt() = 0;
  // Ends the sending direction (TCP half-close) before a lingering close.
  virtual void closeWrite() {}
  // The client's address as request logs show it.
  virtual std::string remoteAddr() const = 0;
  virtual bool tls() const { return false; }
};

// Writes all of data; false on the first failure.
Status writeAll(ByteStream& s, std::string_view data);

// The errors every stream reports alike.
Error timeoutError();  // "i/o timeout", ETIMEDOUT
Error closedError();   // "use of closed connection", ECANCELED

// The poll(2) timeout that ends at deadline: -1 without one, the timeout
// error once it has passed.
Result<int> pollTimeoutMs(Clock::time_point deadline);

// Waits until fd is ready for events or the deadline passes.
Status waitReady(int fd, short events, Clock::time_point deadline);

// "a.b.c.d:port" or "[v6]:port"; IPv4-mapped IPv6 addresses show as IPv4.
std::string formatAddr(const sockaddr* sa);

}  // namespace tw
