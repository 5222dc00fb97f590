/*
 * Serves the one connection that a super-server passes in as a pair of descriptors, with its
 * addresses taken from the environment. UCSPI::accept hands it out once and then fails with the
 * already-accepted error, which serveUCSPI takes as the end of its loop. UCSPIConn waits in poll
 * on the descriptor and on two pipes of its own, one written by interrupt() and one by
 * setReadDeadline when it queues a token. In both cases an atomic flag carries the meaning and the
 * byte in the pipe merely ends the poll, so the flag is set before the byte is written.
 */
#include "ucspi.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "text.h"

namespace tw {

namespace {

// The reset to -1 makes a second call harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Relies on the pipe being non-blocking: read fails once it is empty, which ends the loop.
void drainPipe(int fd) {
  char scratch[64];
  while (::read(fd, scratch, sizeof scratch) > 0) {
  }
}

}  // namespace

UCSPIAddr UCSPIAddr::fromEnv(const char* ipVar, const char* portVar) {
  return {envOrEmpty(ipVar), envOrEmpty(portVar)};
}

Error UCSPIAlreadyAccepted() { return Error{"already accepted", EALREADY}; }

// EALREADY can also come from a system call, so the message is compared too.
bool isUCSPIAlreadyAccepted(const Error& e) { return e.code == EALREADY && e.msg == "already accepted"; }

// ---- UCSPIConn ----

UCSPIConn::UCSPIConn(int in, int out)
    : in_(in),
      out_(out),
      inKind_(kindOf(in)),
      outKind_(kindOf(out)),
      readDeadline_(kNoDeadline.time_since_epoch().count()),
      writeDeadline_(kNoDeadline.time_since_epoch().count()) {
  // Non-blocking ends, so that neither queuing a token nor waking ever blocks.
  if (::pipe2(tokenPipe_, O_CLOEXEC | O_NONBLOCK) < 0) tokenPipe_[0] = tokenPipe_[1] = -1;
  // After a failure both ends are -1, which poll ignores.
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) < 0) wakePipe_[0] = wakePipe_[1] = -1;
}

UCSPIConn::~UCSPIConn() {
  (void)close();
  for (int* fd : {&tokenPipe_[0], &tokenPipe_[1], &wakePipe_[0], &wakePipe_[1]}) closeFd(*fd);
}

// The kind decides how a descriptor is used: sockets get per-call non-blocking flags, pipes get
// short writes, and regular files are not polled. One that fstat rejects counts as Other.
UCSPIConn::Kind UCSPIConn::kindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Kind::Other;
  if (S_ISSOCK(st.st_mode)) return Kind::Socket;
  if (S_ISFIFO(st.st_mode)) return Kind::Fifo;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

bool UCSPIConn::takeToken() {
  // The exchange lets one caller take the token, and a token yields one empty read.
  if (!token_.exchange(false)) return false;
  drainPipe(tokenPipe_[0]);
  return true;
}

// Polls fd (and the wake-ups) until it is ready or the deadline passes. The
// descriptors' own flags stay as they are: they may be shared with the
// super-server or a terminal.
Status UCSPIConn::waitReady(int fd, short events, const std::atomic<Clock::rep>& deadline, bool watchTokens) {
  for (;;) {
    if (interrupted_) return closedError();
    // The flag is tested before each poll, because the byte that belongs to it may already have
    // been drained.
    if (watchTokens && token_.load()) return {};
    auto timeoutMs = pollTimeoutMs(Clock::time_point{Clock::duration(deadline.load())});
    if (!timeoutMs) return timeoutMs.error();
    // poll skips negative descriptors, so a wait to write is not woken by tokens.
    pollfd pfds[3] = {
        {fd, events, 0}, {wakePipe_[0], POLLIN, 0}, {watchTokens ? tokenPipe_[0] : -1, POLLIN, 0}};
    int r = ::poll(pfds, 3, *timeoutMs);
    if (r < 0 && errno != EINTR) return sysError("poll", "");
    // A timeout or a signal is not judged here; the next pass checks the flags and the deadline
    // again.
    if (r <= 0) continue;
    // A wake-up byte whose token a previous read already took: drop it and
    // look again (the flag, checked above, is what counts).
    if (pfds[2].revents && !token_.load()) drainPipe(tokenPipe_[0]);
    // Hang-up and error conditions count as ready as well, so that the following read or write
    // reports what happened.
    if (pfds[0].revents) return {};
  }
}

Result<size_t> UCSPIConn::readSome(char* buf, size_t len) {
  for (;;) {
    if (interrupted_ || inClosed_) return closedError();
    // A queued token comes before waiting data and gives a zero-length result, the same as end of
    // input.
    if (takeToken()) return size_t{0};
    if (inKind_ != Kind::Regular) {
      if (auto st = waitReady(in_, POLLIN, readDeadline_, true); !st) return st.error();
      // waitReady also returns for a token that arrived during the wait; reading without this
      // second test could block on an input that has nothing.
      if (takeToken()) return size_t{0};
    }
    // MSG_DONTWAIT applies to this one call and leaves the flags of the shared descriptor alone.
    ssize_t n = inKind_ == Kind::Socket ? ::recv(in_, buf, len, MSG_DONTWAIT) : ::read(in_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return sysError("read", "/dev/stdin");
  }
}

// May write less than len: with a PIPE_BUF of 4096, a call with 10000 bytes on a pipe sends at
// most 4096 and the caller passes the rest again.
Result<size_t> UCSPIConn::writeSome(const char* data, size_t len) {
  // After POLLOUT a pipe takes PIPE_BUF bytes without blocking; more could
  // block past the deadline.
  if (outKind_ == Kind::Fifo) len = std::min<size_t>(len, PIPE_BUF);
  for (;;) {
    if (interrupted_ || outClosed_) return closedError();
    if (outKind_ != Kind::Regular) {
      if (auto st = waitReady(out_, POLLOUT, writeDeadline_, false); !st) return st.error();
    }
    // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error instead of a SIGPIPE
    // signal.
    ssize_t n = outKind_ == Kind::Socket ? ::send(out_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                         : ::write(out_, data, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return sysError("write", "/dev/stdout");
  }
}

void UCSPIConn::setReadDeadline(Clock::time_point t) {
  // Repeated markers merge into one token until it is taken. Setting the flag first matters:
  // waitReady could otherwise drain the byte while the flag is still false and go back to sleep.
  if (t == kReadDeadlineMarker && !token_.exchange(true)) (void)!::write(tokenPipe_[1], "x", 1);
  readDeadline_ = t.time_since_epoch().count();
}

void UCSPIConn::setWriteDeadline(Clock::time_point t) { writeDeadline_ = t.time_since_epoch().count(); }

void UCSPIConn::interrupt() {
  // The byte written next is not read back, so later polls return at once too and find this flag
  // set.
  interrupted_ = true;
  (void)!::write(wakePipe_[1], "x", 1);
}

void UCSPIConn::closeWrite() {
  if (outClosed_) return;
  if (outKind_ == Kind::Socket) {
    ::shutdown(out_, SHUT_WR);
    // outClosed_ stays false, because shutdown does not release the descriptor; close() still has
    // to.
    return;
  }
  ::close(out_);
  // A pipe signals its end by being closed, so the flag keeps close() from closing the same number
  // again.
  outClosed_ = true;
}

Status UCSPIConn::close() {
  if (!inClosed_) {
    // Set before the call, so that a failed close is not repeated. If this one fails, the output
    // is still open and the next close(), at the latest the destructor's, deals with it.
    inClosed_ = true;
    if (::close(in_) != 0) return sysError("close", "/dev/stdin");
  }
  if (!outClosed_) {
    outClosed_ = true;
    if (::close(out_) != 0) return sysError("close", "/dev/stdout");
  }
  return {};
}

UCSPIAddr UCSPIConn::localAddr() const { return UCSPIAddr::fromEnv("TCPLOCALIP", "TCPLOCALPORT"); }

UCSPIAddr UCSPIConn::remote() const { return UCSPIAddr::fromEnv("TCPREMOTEIP", "TCPREMOTEPORT"); }

// ---- UCSPI ----

Result<std::unique_ptr<UCSPIConn>> UCSPI::accept() {
  if (accepted) return UCSPIAlreadyAccepted();
  accepted = true;
  return std::make_unique<UCSPIConn>(in_, out_);
}

UCSPIAddr UCSPI::addr() const { return UCSPIAddr::fromEnv("TCPLOCALIP", "TCPLOCALPORT"); }

// ---- the connection counter ----

void ConnCounter::add(int delta) {
  std::lock_guard lock(mu_);
  n_ += delta;
  // Waiters are woken at zero alone, the one value waitZero looks for.
  if (n_ == 0) cv_.notify_all();
}

int ConnCounter::value() const {
  std::lock_guard lock(mu_);
  return n_;
}

void ConnCounter::waitZero() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

// Other events leave the count as it is, so each New needs exactly one Closed for waitZero to
// return.
void connStater(ConnCounter& open, ConnEvent state) {
  if (state == ConnEvent::New) open.add(1);
  if (state == ConnEvent::Closed) open.add(-1);
}

Status serveUCSPI(UCSPI& listener, const Mux& mux, const ConnConfig& cfg) {
  ConnCounter open;
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      // The second pass normally ends here: the already-accepted error leaves the loop, and a
      // different one goes to the caller.
      if (!isUCSPIAlreadyAccepted(conn.error())) return conn.error();
      break;
    }
    connStater(open, ConnEvent::New);
    // The one connection is served right here: there is nothing else to wait for.
    serveConnection(**conn, mux, cfg);
    (void)(*conn)->close();
    connStater(open, ConnEvent::Closed);
  }
  // The count went from 0 to 1 and back while the connection was served above, so this returns at
  // once.
  open.waitZero();
  return {};
}

}  // namespace tw
