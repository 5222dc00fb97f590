// The TCP server: a listener, optionally with TLS, whose connections an event
// loop watches while they wait, with at most -maxclients requests served at
// once on threads of their own; it shuts down gracefully.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http.h"
#include "http_conn.h"
#include "result.h"
#include "stream.h"

namespace tw {

// Waiting connections cost no thread; at most maxClients requests are served at once.
class Server {
 public:
  // Connection threads block the signals of blockedSignals, when given, so
  // that they reach only the thread that waits for them.
  Server(const Mux& mux, ConnConfig cfg, std::optional<sigset_t> blockedSignals = std::nullopt);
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

// Raises the soft limit of open files to the hard one: every waiting
// connection holds a descriptor.
void raiseOpenFilesLimit();
// The most connections kept open: 80% of the soft limit of open files.
size_t connectionBound();

}  // namespace tw
