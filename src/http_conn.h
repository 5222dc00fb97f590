// The HTTP/1.x connection loop over any ByteStream: parses requests (the one
// place the parser library is used), hands them to the Mux and frames the
// answers with ConnWriter, until the connection ends.
#pragma once

#include <chrono>

#include "conn_state.h"
#include "http.h"
#include "stream.h"

namespace tw {

struct ConnConfig {
  // The whole request, body included; also the idle limit between requests.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  // From the end of the request head to the end of the response.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  bool keepAlive = true;
};

// Serves HTTP/1.x requests on one stream until the client closes it, a limit
// passes, keep-alive ends, or state (when given) is closed. Never throws.
void serveConnection(ByteStream& s, const Mux& mux, const ConnConfig& cfg, ConnState* state = nullptr);

}  // namespace tw
