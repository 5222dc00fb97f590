// What a refresh step hands back when the refresh cannot go on: the answer
// the client gets and the line the log gets. Only refreshDir answers, so the
// mirroring steps never touch the client's response.
#pragma once

#include <optional>
#include <string>

#include "log.h"

namespace tw {

struct RefreshFailure {
  int status = 500;
  std::string text;     // the plain-text answer
  std::string logLine;  // empty: nothing is logged
  SourceLoc where{};    // where the failure was found, for the log
  // Set when upstream could not be reached, timed out, stalled or answered
  // 5xx: what went wrong, for the line that says the disk copy is served.
  std::string upstreamError;
};

// A step's outcome: nothing when it succeeded.
using Failed = std::optional<RefreshFailure>;

}  // namespace tw

// A failure answered with status and text, logged with the items that follow.
#define TW_REFRESH_FAILURE(status, text, ...)                 \
  ::tw::RefreshFailure {                                      \
    (status), (text), ::tw::logJoin(__VA_ARGS__), TW_HERE, {} \
  }
