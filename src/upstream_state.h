// A package's memory of upstream, the dot file ".upstream": the validators of
// the JSON document and the page, and what the refresh settled for each
// linked file, so that an unchanged upstream answers 304 and the links are
// replayed from here. Its modification time is the last successful refresh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace tw {

// Upstream's validators of one document; both empty: none known.
struct Validators {
  std::string etag;          // ETag, sent back as If-None-Match
  std::string lastModified;  // Last-Modified, sent back as If-Modified-Since
  bool empty() const { return etag.empty() && lastModified.empty(); }
  bool operator==(const Validators&) const = default;
};

// What the per-line step settled for one linked file.
struct RememberedLink {
  std::string file;
  std::string url;                    // fragment removed
  std::string algo;                   // the expected digest's algorithm
  std::string digest;                 // raw bytes
  std::optional<int64_t> uploadTime;  // seconds; none: the refresh's own time
  int64_t size = 0;                   // advertised; 0: unknown
  std::string reqPy;                  // Requires-Python; empty: none
  // Further marks of the line (name, value), kept in the order settled; the
  // state file stores any of them, so a new mark needs no format change.
  std::vector<std::pair<std::string, std::string>> marks;
  bool operator==(const RememberedLink&) const = default;
};

struct UpstreamState {
  Validators json;
  Validators page;
  std::vector<RememberedLink> links;  // in page order
  const RememberedLink* find(std::string_view file) const;
  bool operator==(const UpstreamState&) const = default;
};

std::string encodeUpstreamState(const UpstreamState& s);
Result<UpstreamState> decodeUpstreamState(std::string_view text);

// The state of the package directory dir and when it was last refreshed; a
// missing or unreadable state file is an empty state, never refreshed.
struct StoredState {
  UpstreamState state;
  std::optional<std::chrono::system_clock::time_point> refreshed;
};
StoredState loadUpstreamState(const std::string& dir);

// Replaces the state file durably, dated t.
Status saveUpstreamState(const std::string& dir, const UpstreamState& s,
                         std::chrono::system_clock::time_point t, mode_t mask);

// Dates the state file t without touching any directory entry, so that the
// package serial stays as it is.
Status markRefreshed(const std::string& dir, std::chrono::system_clock::time_point t);

}  // namespace tw
