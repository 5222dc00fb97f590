// The event loop over the server's sockets. It accepts clients, reads request
// heads, and hands each complete head to the serving threads; it finishes
// responses the client is slow to read and closes connections that linger,
// so that a connection waiting on its client holds no thread.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http.h"
#include "http_conn.h"
#include "result.h"
#include "stream.h"
#include "unique_fd.h"

namespace tw {

struct LoopConfig {
  ConnConfig conn;
  int maxServing = 128;    // requests served at once (-maxclients)
  size_t maxConns = 1024;  // open connections; the one idle longest gives way
  std::optional<sigset_t> blockedSignals;
};

// The stream of an accepted socket; null, logged, when none can be made.
using StreamMaker = std::function<std::unique_ptr<ByteStream>(UniqueFd fd, const std::string& remote)>;

class EventLoop {
 public:
  EventLoop(const Mux& mux, LoopConfig cfg);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Status open();
  // Serves clients of listenFd until stop() and the end of the last
  // connection. listenerDone runs, on the loop's thread, once the listener is
  // no longer used: with the error that broke it, or success after stop().
  void run(int listenFd, StreamMaker make, std::function<void(Status)> listenerDone);
  // Safe from any thread: stops accepting, closes idle connections, lets
  // requests in progress finish with "Connection: close".
  void stop();
  // Safe from any thread.
  size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
