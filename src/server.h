// The HTTP/1.1 server: a TCP listener with a client limit, optionally with
// TLS, and a connection loop that runs over any byte stream (TCP, TLS, or
// the UCSPI stdin/stdout pair of ucspi.h). Beast stays in server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http.h"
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

struct ConnConfig {
  // The whole request, body included; also the idle limit between requests.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  // From the end of the request head to the end of the response.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  bool keepAlive = true;
};

// The idle/active state of one connection, shared between its own thread
// and a graceful shutdown, which closes idle connections and lets active
// ones finish their request.
class ConnState {
 public:
  explicit ConnState(ByteStream& s) : stream_(s) {}
  // The first byte of a request arrived; false when the connection is to close instead.
  bool beginRequest();
  // The response is done; false when the connection is to close instead of waiting.
  bool endRequest();
  bool closing() const;
  // Marks the connection for closing; an idle one is woken at once.
  // Returns true when it was idle.
  bool closeWhenIdle();

 private:
  mutable std::mutex mu_;
  ByteStream& stream_;
  bool active_ = false;
  bool closing_ = false;
};

// Serves HTTP/1.x requests on one stream until the client closes it, a limit
// passes, keep-alive ends, or state (when given) is closed. Never throws.
void serveConnection(ByteStream& s, const Mux& mux, const ConnConfig& cfg, ConnState* state = nullptr);

// The TCP server: one thread per accepted connection, at most maxClients
// connections open at once.
class Server {
 public:
  Server(const Mux& mux, ConnConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on bind ("host:port", "[v6]:port"; an empty host or "[::]" is
  // every local address, IPv4 included).
  Status listen(const std::string& bind, int maxClients);
  // The bound address (useful with port 0).
  std::string localAddr() const;
  // Accepts and serves until shutdown() stops it: success then; an error
  // means the listener failed.
  Status serve();
  // As serve(), with TLS: the certificate chain (PEM, leaf first) and the
  // private key are loaded first, and a pair that does not load is the error.
  // ALPN offers "http/1.1" only.
  Status serveTLS(const std::string& certFile, const std::string& keyFile);
  // Stops accepting, closes the listener and idle connections, waits for
  // requests in progress; fails when connections are still busy after limit.
  Status shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw
