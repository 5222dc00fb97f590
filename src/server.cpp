#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "conn_state.h"
#include "log.h"
#include "tcp_stream.h"
#include "tls_stream.h"
#include "unique_fd.h"

namespace tw {

using namespace std::chrono_literals;

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(const Mux& m, ConnConfig c, std::optional<sigset_t> blocked)
      : mux(m), cfg(c), blockedSignals(blocked) {}

  struct Conn {
    std::unique_ptr<ByteStream> stream;
    std::unique_ptr<ConnState> state;
  };

  // What woke the accept loop.
  enum class Wake { Client, Again, Stop };

  const Mux& mux;
  const ConnConfig cfg;
  const std::optional<sigset_t> blockedSignals;
  UniqueFd listener;
  UniqueFd wakeRead, wakeWrite;
  std::string boundAddr;
  int maxClients = 1;

  std::mutex mu;
  std::condition_variable cv;
  int slotsUsed = 0;
  int live = 0;  // connection threads not yet finished
  bool stopping = false;
  bool serving = false;
  bool listenerClosed = false;
  uint64_t nextId = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> finished;
  SSLCtxPtr tls;  // set while serving TLS

  bool takeSlot() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || slotsUsed < maxClients; });
    if (stopping) return false;
    ++slotsUsed;
    return true;
  }

  void freeSlot() {
    std::lock_guard lock(mu);
    --slotsUsed;
    cv.notify_all();
  }

  void joinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  // Sleeps for d unless shutdown begins; false when it did.
  bool pauseUnlessStopping(std::chrono::milliseconds d) {
    pollfd pfd{wakeRead.get(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(d.count()));
    std::lock_guard lock(mu);
    return !stopping;
  }

  void closeListener() {
    std::lock_guard lock(mu);
    listener.reset();
    listenerClosed = true;
    cv.notify_all();
  }

  void runConnection(uint64_t id, std::shared_ptr<Conn> conn) {
    if (blockedSignals) pthread_sigmask(SIG_BLOCK, &*blockedSignals, nullptr);
    serveConnection(*conn->stream, mux, cfg, conn->state.get());
    {
      std::lock_guard lock(mu);
      conns.erase(id);  // from here on shutdown cannot reach the stream
    }
    conn->state.reset();
    conn->stream.reset();  // closes the socket
    std::lock_guard lock(mu);
    --slotsUsed;
    --live;
    auto it = threads.find(id);
    if (it != threads.end()) {
      finished.push_back(std::move(it->second));
      threads.erase(it);
    }
    cv.notify_all();
  }

  // The stream of an accepted socket: TLS while serving TLS; null, logged,
  // when no TLS session can be made.
  std::unique_ptr<ByteStream> makeStream(UniqueFd fd, std::string remote) {
    if (!tls) return std::make_unique<TCPStream>(std::move(fd), std::move(remote));
    SSLPtr ssl(SSL_new(tls.get()));
    if (!ssl) {
      TW_LOG("error", remote, "accept", "tls:", takeSSLError());
      return nullptr;
    }
    return std::make_unique<TLSStream>(std::move(fd), std::move(remote), std::move(ssl));
  }

  // Registers and starts a connection, unless shutdown began meanwhile.
  void startConnection(UniqueFd fd, std::string remote) {
    auto conn = std::make_shared<Conn>();
    conn->stream = makeStream(std::move(fd), std::move(remote));
    if (!conn->stream) {
      freeSlot();
      return;
    }
    conn->state = std::make_unique<ConnState>(*conn->stream);
    std::lock_guard lock(mu);
    if (stopping) {
      --slotsUsed;
      cv.notify_all();
      return;
    }
    uint64_t id = nextId++;
    try {
      threads.emplace(id,
                      std::thread([self = shared_from_this(), id, conn] { self->runConnection(id, conn); }));
    } catch (const std::system_error& e) {
      TW_LOG("error", conn->stream->remoteAddr(), "accept", e.what());
      --slotsUsed;
      cv.notify_all();
      return;
    }
    conns.emplace(id, conn);
    ++live;
  }

  // Waits for a client on the listener or for the shutdown wake-up.
  Result<Wake> waitForClient() {
    pollfd pfds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    int r = ::poll(pfds, 2, -1);
    if (r < 0 && errno != EINTR) return sysError("poll", boundAddr);
    if (pfds[1].revents) return Wake::Stop;
    if (r <= 0 || !pfds[0].revents) return Wake::Again;
    return Wake::Client;
  }

  // After a failed accept: go on, at once or, short of descriptors or
  // memory, after a growing pause (Stop when shutdown began in it); any
  // other failure means the listener is broken.
  Result<Wake> afterAcceptError(int err, std::chrono::milliseconds& backoff) {
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO)
      return Wake::Again;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      TW_LOG("error", "accept", boundAddr, sysError("accept", boundAddr, err), "retrying");
      if (!pauseUnlessStopping(backoff)) return Wake::Stop;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      return Wake::Again;
    }
    return sysError("accept", boundAddr, err);
  }

  Status acceptLoop() {
    std::chrono::milliseconds backoff = 5ms;
    while (takeSlot()) {
      auto wake = waitForClient();
      if (!wake || *wake != Wake::Client) freeSlot();
      if (!wake) return wake.error();
      if (*wake == Wake::Stop) break;
      if (*wake == Wake::Again) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd =
          ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        freeSlot();
        auto next = afterAcceptError(err, backoff);
        if (!next) {
          closeListener();
          return next.error();
        }
        if (*next == Wake::Stop) break;
        continue;
      }
      backoff = 5ms;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      joinFinished();
      startConnection(UniqueFd(fd), formatAddr(reinterpret_cast<sockaddr*>(&ss)));
    }
    closeListener();
    return {};
  }
};

namespace {

struct HostPort {
  std::string host, port;
};

Result<HostPort> splitHostPort(const std::string& addr) {
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return makeError("address " + addr + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return makeError("address " + addr + ": missing port in address");
    hp.host = addr.substr(1, close - 1);
    hp.port = addr.substr(close + 2);
    return hp;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return makeError("address " + addr + ": missing port in address");
  hp.host = addr.substr(0, colon);
  hp.port = addr.substr(colon + 1);
  if (hp.host.find(':') != std::string::npos)
    return makeError("address " + addr + ": too many colons in address");
  return hp;
}

Result<UniqueFd> listenOn(const sockaddr* sa, socklen_t len, const std::string& bind) {
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("listen tcp " + bind + ": socket", "");
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "[::]" and an empty host take IPv4 clients too.
  if (sa->sa_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), sa, len) < 0)
    return Error{"listen tcp " + bind + ": bind: " + std::strerror(errno), errno};
  if (::listen(fd.get(), SOMAXCONN) < 0)
    return Error{"listen tcp " + bind + ": listen: " + std::strerror(errno), errno};
  return fd;
}

const char* portOrAny(const HostPort& hp) { return hp.port.empty() ? "0" : hp.port.c_str(); }

// Every local address: IPv6 taking IPv4 clients too, or IPv4 alone for an
// empty host on a machine without IPv6.
Result<UniqueFd> listenOnEveryAddress(const HostPort& hp, const std::string& bind) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(nullptr, portOrAny(hp), &hints, &res);
  if (rc != 0)
    return makeError("listen tcp " + bind + ": lookup port " + hp.port + ": " + ::gai_strerror(rc));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port;
  ::freeaddrinfo(res);
  auto fd = listenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6, bind);
  if (fd || !hp.host.empty() || fd.error().code != EAFNOSUPPORT) return fd;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = any6.sin6_port;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  return listenOn(reinterpret_cast<sockaddr*>(&any4), sizeof any4, bind);
}

// The host's first IPv4 address, else its first address.
Result<UniqueFd> listenOnHost(const HostPort& hp, const std::string& bind) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), portOrAny(hp), &hints, &res);
  if (rc != 0) return makeError("listen tcp " + bind + ": lookup " + hp.host + ": " + ::gai_strerror(rc));
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  auto fd = listenOn(pick->ai_addr, pick->ai_addrlen, bind);
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

Server::Server(const Mux& mux, ConnConfig cfg, std::optional<sigset_t> blockedSignals)
    : impl_(std::make_shared<Impl>(mux, cfg, blockedSignals)) {}

Server::~Server() {
  std::unique_lock lock(impl_->mu);
  if (impl_->live == 0) {
    lock.unlock();
    impl_->joinFinished();
    for (auto& [id, t] : impl_->threads) t.join();
    return;
  }
  // Connections outlived a failed shutdown; they keep Impl alive themselves.
  for (auto& t : impl_->finished) t.detach();
  for (auto& [id, t] : impl_->threads) t.detach();
}

Status Server::listen(const std::string& bind, int maxClients) {
  if (maxClients < 1) return makeError("-maxclients must be at least 1");
  auto hp = splitHostPort(bind);
  if (!hp) return makeError("listen tcp " + bind + ": " + hp.error().msg);
  auto fd = hp->host.empty() || hp->host == "::" ? listenOnEveryAddress(*hp, bind) : listenOnHost(*hp, bind);
  if (!fd) return fd.error();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) < 0) return sysError("pipe", "");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len);

  std::lock_guard lock(impl_->mu);
  impl_->wakeRead.reset(pipefd[0]);
  impl_->wakeWrite.reset(pipefd[1]);
  impl_->listener = std::move(*fd);
  impl_->boundAddr = formatAddr(reinterpret_cast<sockaddr*>(&ss));
  impl_->maxClients = maxClients;
  return {};
}

std::string Server::localAddr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundAddr;
}

Status Server::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->listener) return makeError("serve: not listening");
    if (impl_->stopping) return {};
    impl_->serving = true;
  }
  return impl_->acceptLoop();
}

Status Server::serveTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = loadTLSContext(certFile, keyFile);
  if (!ctx) return ctx.error();
  {
    std::lock_guard lock(impl_->mu);
    impl_->tls = std::move(*ctx);
  }
  return serve();
}

Status Server::shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  if (s.wakeWrite) (void)!::write(s.wakeWrite.get(), "x", 1);
  if (s.serving)
    s.cv.wait_until(lock, deadline, [&] { return s.listenerClosed; });
  else
    s.listener.reset();
  // Idle connections close now; busy ones close themselves after their response.
  for (auto& [id, conn] : s.conns) conn->state->closeWhenIdle();
  if (!s.cv.wait_until(lock, deadline, [&] { return s.live == 0; }))
    return makeError("shutdown: " + std::to_string(s.live) + " connections still busy after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  lock.unlock();
  s.joinFinished();
  return {};
}

}  // namespace tw
