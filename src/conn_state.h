// What the event loop and the thread serving a request tell each other about
// one connection while the request is in service.
#pragma once

#include <atomic>

namespace tw {

class ConnState {
 public:
  // Shutdown began: the response says "Connection: close" and no other request follows.
  bool closing() const { return closing_.load(std::memory_order_relaxed); }
  void markClosing() { closing_ = true; }
  // The client closed or reset its side while its request was served.
  bool clientGone() const { return clientGone_.load(std::memory_order_relaxed); }
  void markClientGone() { clientGone_ = true; }
  const std::atomic<bool>* clientGoneFlag() const { return &clientGone_; }
  void resetClientGone() { clientGone_ = false; }

 private:
  std::atomic<bool> closing_{false};
  std::atomic<bool> clientGone_{false};
};

}  // namespace tw
