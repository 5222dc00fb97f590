#include "tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <cerrno>

namespace tw {

Result<size_t> TCPStream::readSome(char* buf, size_t len) {
  for (;;) {
    if (interrupted_) return closedError();
    ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read tcp", remote_);
    if (auto st = waitReady(fd_.get(), POLLIN, readDeadline_); !st) return st.error();
  }
}

Result<size_t> TCPStream::writeSome(const char* data, size_t len) {
  for (;;) {
    if (interrupted_) return closedError();
    ssize_t n = ::send(fd_.get(), data, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write tcp", remote_);
    if (auto st = waitReady(fd_.get(), POLLOUT, writeDeadline_); !st) return st.error();
  }
}

Result<size_t> TCPStream::sendFile(int fd, uint64_t offset, size_t len) {
#ifdef __linux__
  for (;;) {
    if (interrupted_) return closedError();
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(fd_.get(), fd, &off, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) return Error{"sendfile unsupported", ENOSYS};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("sendfile", remote_);
    if (auto st = waitReady(fd_.get(), POLLOUT, writeDeadline_); !st) return st.error();
  }
#else
  return ByteStream::sendFile(fd, offset, len);
#endif
}

void TCPStream::setCork(bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void TCPStream::interrupt() {
  interrupted_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes a poll in the connection's thread
}

void TCPStream::closeWrite() { ::shutdown(fd_.get(), SHUT_WR); }

}  // namespace tw
