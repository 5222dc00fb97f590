#include "stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tw {

using namespace std::chrono_literals;

Result<size_t> ByteStream::sendFile(int, uint64_t, size_t) { return Error{"sendfile unsupported", ENOSYS}; }

std::string chunkHeader(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx\r\n", static_cast<unsigned long long>(n));
  return buf;
}

Status writeAll(ByteStream& s, std::string_view data) {
  while (!data.empty()) {
    auto n = s.writeSome(data.data(), data.size());
    if (!n) return n.error();
    if (*n == 0) return makeError("write: no progress");
    data.remove_prefix(*n);
  }
  return {};
}

void ProgressWindow::restart() {
  start_ = Clock::now();
  bytes_ = 0;
}

void ProgressWindow::account(size_t n) {
  bytes_ += n;
  if (bytes_ < minBytes_) return;
  // Enough for this window: the next one opens now.
  start_ = Clock::now();
  bytes_ = 0;
}

Result<size_t> ProgressStream::readSome(char* buf, size_t len) {
  inner_.setReadDeadline(std::min(readLimit_, read_.deadline()));
  auto n = inner_.readSome(buf, len);
  if (n) read_.account(*n);
  return n;
}

Result<size_t> ProgressStream::writeSome(const char* data, size_t len) {
  inner_.setWriteDeadline(write_.deadline());
  auto n = inner_.writeSome(data, len);
  if (n) write_.account(*n);
  return n;
}

Result<size_t> ProgressStream::sendFile(int fd, uint64_t offset, size_t len) {
  inner_.setWriteDeadline(write_.deadline());
  auto n = inner_.sendFile(fd, offset, len);
  if (n) write_.account(*n);
  return n;
}

Error timeoutError() { return Error{"i/o timeout", ETIMEDOUT}; }
Error closedError() { return Error{"use of closed connection", ECANCELED}; }

Result<int> pollTimeoutMs(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return timeoutError();
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

Status waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto timeoutMs = pollTimeoutMs(deadline);
    if (!timeoutMs) return timeoutMs.error();
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, *timeoutMs);
    if (r > 0) return {};  // readiness or an error state: the next call reports which
    if (r < 0 && errno != EINTR) return sysError("poll", "");
  }
}

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN + 1] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const int port = ntohs(in6->sin6_port);
    // Dual-stack sockets see IPv4 clients as ::ffff:a.b.c.d; show them as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

}  // namespace tw
