// The idle/active state of one connection, shared between its own thread
// and a graceful shutdown, which closes idle connections and lets active
// ones finish their request.
#pragma once

#include <mutex>

#include "stream.h"

namespace tw {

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

}  // namespace tw
