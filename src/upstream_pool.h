// The pool of libcurl easy handles behind the upstream client: handles
// configured from the -pypi settings, checked out per transfer and given
// back, and a reaper that closes those idle too long. Private to upstream.cpp.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "upstream.h"

namespace tw::upstream_pool {

struct Config {
  std::string base;
  std::string pinnedKey;  // "sha256//<base64>", empty without a pin
  std::string caInfo;     // SSL_CERT_FILE
  std::string caPath;     // SSL_CERT_DIR
  UpstreamTuning tuning;
};

// One easy handle driven through a multi handle of its own (so its body can be
// pulled), together with that multi's connection cache.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  unsigned generation = 0;
  std::chrono::steady_clock::time_point idleSince;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Installs a new configuration: handles made under the old one are dropped,
// idle ones now and those in use when they are given back.
void reconfigure(Config cfg);

// The configuration in use.
const Config& config();

// An idle handle, else a new one; null when libcurl cannot make one.
std::unique_ptr<Handle> checkout();

// A handle whose transfer ended cleanly, kept for the next one.
void giveBack(std::unique_ptr<Handle> h);

size_t idleCount();

// Started before the server blocks its termination signals: the reaper
// blocks every signal itself, or SIGTERM could land on it and end the process.
void startIdleReaper();

}  // namespace tw::upstream_pool
