// The verified download of one release file from upstream: streamed through
// its hashes into a temporary file, checked against the expected digest, then
// renamed into place with its two computed digest side files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "refresh_failure.h"

namespace tw {

// A page link whose digest and time the refresh has settled.
struct Link {
  std::string file;                            // the release file name
  std::string path;                            // where it lives: the package directory joined with file
  std::string url;                             // the download URL, fragment removed
  std::string algo;                            // the expected digest's algorithm
  std::string digest;                          // the expected digest, raw bytes
  std::chrono::system_clock::time_point time;  // upload time, else the refresh start
  bool timeKnown = false;                      // time is upstream's upload time
  int64_t size = 0;                            // advertised by the JSON document; 0: unknown
};

// Fetches link.url into link.path inside dir; addr is the client's address
// for the log lines.
Failed downloadRelease(const Link& link, const std::string& dir, std::string_view addr);

// Fetches the core metadata of link's wheel (link.url + ".metadata", PEP 658)
// and stores it beside the release with the digest side files of its bytes,
// once its SHA-256 digest is sha256 (raw bytes).
Failed downloadCoreMetadata(const Link& link, const std::string& sha256, const std::string& dir,
                            std::string_view addr);

}  // namespace tw
