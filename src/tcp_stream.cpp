#include "tcp_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tw {

namespace {

// Output held in memory per connection beyond what the socket takes: enough
// for a page, small enough for thousands of slow readers.
constexpr size_t kMaxPendingBytes = 128 * 1024;
// A client that reads keeps its socket draining: only one that lets it stay
// full this long has the rest of its response deferred.
constexpr auto kStallBeforeDeferring = std::chrono::milliseconds(10);
// The step of sendfile, as in the serving path: one file cannot hog the socket.
constexpr size_t kFileStep = 2 << 20;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

Result<size_t> TCPStream::readSome(char* buf, size_t len) {
  for (;;) {
    if (interrupted_) return closedError();
    ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return sysError("read tcp", remote_);
    if (auto st = waitReady(fd_.get(), POLLIN, readDeadline_); !st) return st.error();
  }
}

Result<size_t> TCPStream::writeSome(const char* data, size_t len) {
  for (;;) {
    if (interrupted_) return closedError();
    if (!pending_.empty()) {
      uint64_t sent = 0;
      auto drained = flushPending(sent);
      if (!drained) return drained.error();
      if (!*drained) {
        if (queueBytes(data, len)) return len;
        if (auto st = waitWritable(); !st) return st.error();
        continue;
      }
    }
    ssize_t n = ::send(fd_.get(), data, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return sysError("write tcp", remote_);
    if (drainsSoon()) continue;
    if (queueBytes(data, len)) return len;
    if (auto st = waitWritable(); !st) return st.error();
  }
}

Result<size_t> TCPStream::sendFile(int fd, uint64_t offset, size_t len) {
#ifdef __linux__
  for (;;) {
    if (interrupted_) return closedError();
    if (!pending_.empty()) {
      uint64_t sent = 0;
      auto drained = flushPending(sent);
      if (!drained) return drained.error();
      if (!*drained) {
        if (queueFile(fd, offset, len)) return len;
        if (auto st = waitWritable(); !st) return st.error();
        continue;
      }
    }
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(fd_.get(), fd, &off, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) return Error{"sendfile unsupported", ENOSYS};
    if (!wouldBlock(errno)) return sysError("sendfile", remote_);
    if (drainsSoon()) continue;
    if (queueFile(fd, offset, len)) return len;
    if (auto st = waitWritable(); !st) return st.error();
  }
#else
  return ByteStream::sendFile(fd, offset, len);
#endif
}

// Takes as much of data as the memory bound allows; len becomes that count.
bool TCPStream::queueBytes(const char* data, size_t& len) {
  if (!deferring_ || pendingBytes_ >= kMaxPendingBytes) return false;
  len = std::min(len, kMaxPendingBytes - pendingBytes_);
  if (pending_.empty() || pending_.back().file || pending_.back().feed) pending_.emplace_back();
  pending_.back().bytes.append(data, len);
  pendingBytes_ += len;
  return true;
}

bool TCPStream::queueFile(int fd, uint64_t offset, uint64_t len) {
  if (!deferring_) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The serving path sends a file in steps: one piece covers them all.
  if (!pending_.empty()) {
    Piece& last = pending_.back();
    if (last.file && last.dev == st.st_dev && last.ino == st.st_ino && last.offset + last.len == offset) {
      last.len += len;
      return true;
    }
  }
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return false;  // short of descriptors: the caller waits instead
  Piece p;
  p.file = std::move(dup);
  p.offset = offset;
  p.len = len;
  p.dev = st.st_dev;
  p.ino = st.st_ino;
  pending_.push_back(std::move(p));
  return true;
}

bool TCPStream::queueGrowing(const std::shared_ptr<GrowingFile>& file, bool chunked) {
  if (!deferring_) return false;
  Piece p;
  p.feed = std::make_unique<Feed>();
  p.feed->file = file;
  p.feed->chunked = chunked;
  pending_.push_back(std::move(p));
  return true;
}

bool TCPStream::notifyWhenFed(std::function<void()> wake) {
  if (pending_.empty() || !pending_.front().feed) return false;
  Feed& f = *pending_.front().feed;
  f.waiter = f.file->notifyPast(f.sent, std::move(wake));
  return f.waiter != 0;
}

// Chunk framing and file bytes by turns: a chunk is what the file allowed
// when it began, so that one call of sendfile never waits on the file.
Result<bool> TCPStream::flushFeed(Feed& f, uint64_t& sent) {
  for (;;) {
    if (!f.frame.empty()) {
      ssize_t n = ::send(fd_.get(), f.frame.data(), f.frame.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) return false;
        return sysError("write tcp", remote_);
      }
      f.frame.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (f.chunkLeft > 0) {
      off_t off = static_cast<off_t>(f.sent);
      ssize_t n = ::sendfile(fd_.get(), f.file->fd(), &off,
                             static_cast<size_t>(std::min<uint64_t>(f.chunkLeft, kFileStep)));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) return false;
        return sysError("sendfile", remote_);
      }
      if (n == 0) return makeError("sendfile: file shrank");
      sent += static_cast<uint64_t>(n);
      f.sent += static_cast<uint64_t>(n);
      f.chunkLeft -= static_cast<uint64_t>(n);
      if (f.chunkLeft == 0 && f.chunked) f.frame = "\r\n";
      continue;
    }
    GrowingFile::Extent e = f.file->extent();
    if (e.state == GrowingFile::State::Failed) return makeError("the file being sent failed");
    if (e.sendable > f.sent) {
      f.chunkLeft = e.sendable - f.sent;
      if (f.chunked) f.frame = chunkHeader(f.chunkLeft);
      continue;
    }
    if (e.state == GrowingFile::State::Growing) {
      waitsOnSource_ = true;
      return false;
    }
    if (!f.chunked || f.lastChunkQueued) return true;
    f.frame = "0\r\n\r\n";
    f.lastChunkQueued = true;
  }
}

Result<bool> TCPStream::flushPending(uint64_t& sent) {
  waitsOnSource_ = false;
  while (!pending_.empty()) {
    Piece& p = pending_.front();
    if (p.feed) {
      auto done = flushFeed(*p.feed, sent);
      if (!done || !*done) return done;
      pending_.pop_front();
      continue;
    }
    ssize_t n;
    if (p.file) {
      off_t off = static_cast<off_t>(p.offset);
      n = ::sendfile(fd_.get(), p.file.get(), &off,
                     static_cast<size_t>(std::min<uint64_t>(p.len, kFileStep)));
      if (n == 0) return makeError("sendfile: file shrank");
    } else {
      n = ::send(fd_.get(), p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return false;
      return sysError("write tcp", remote_);
    }
    sent += static_cast<uint64_t>(n);
    if (p.file) {
      p.offset += static_cast<uint64_t>(n);
      p.len -= static_cast<uint64_t>(n);
      if (p.len == 0) pending_.pop_front();
    } else {
      p.bytes.erase(0, static_cast<size_t>(n));
      pendingBytes_ -= static_cast<size_t>(n);
      if (p.bytes.empty()) pending_.pop_front();
    }
  }
  return true;
}

bool TCPStream::drainsSoon() {
  if (!deferring_) return false;
  return waitReady(fd_.get(), POLLOUT, std::min(writeDeadline_, Clock::now() + kStallBeforeDeferring)).ok();
}

Status TCPStream::waitWritable() { return waitReady(fd_.get(), POLLOUT, writeDeadline_); }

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
