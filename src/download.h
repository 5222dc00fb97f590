// The verified download of one release file from upstream: streamed through
// its hashes into a temporary file, checked against the expected digest, then
// renamed into place with its two computed digest side files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "refresh_failure.h"
#include "unique_fd.h"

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

class UpstreamResponse;  // upstream.h

// Upstream's answer to a release request, up to its headers: the body to
// store, or the failure the requester gets.
struct ReleaseAnswer {
  std::unique_ptr<UpstreamResponse> body;
  Failed failed;
  int64_t length = -1;  // upstream's Content-Length, else the JSON size; -1: unknown
};

// Asks upstream for link.url (addr is the client's address for the log
// lines); the transfer fails once *abort is true.
ReleaseAnswer requestRelease(const Link& link, std::string_view addr, const std::atomic<bool>* abort);

// What storing a body tells those who send it on while it lands.
class Landing {
 public:
  virtual ~Landing() = default;
  // The temporary file is made: a descriptor to read it by.
  virtual void opened(UniqueFd readFd) = 0;
  // landed bytes of the body are in the file.
  virtual void landed(uint64_t landed) = 0;
  // Verified, in place under its own name durably, and listed through a
  // digest side file of its own bytes.
  virtual void placed() = 0;
};

// Stores the body of a 200 answer as link.path inside dir: hashed as it is
// written, verified, renamed into place with its two computed digest side
// files. A failure has been counted but not logged.
Failed storeRelease(const Link& link, const std::string& dir, std::string_view addr, UpstreamResponse& body,
                    Landing& landing);

// Fetches the core metadata of link's wheel (link.url + ".metadata", PEP 658)
// and stores it beside the release with the digest side files of its bytes,
// once its SHA-256 digest is sha256 (raw bytes).
Failed downloadCoreMetadata(const Link& link, const std::string& sha256, const std::string& dir,
                            std::string_view addr);

}  // namespace tw
