// The upstream HTTP client: one process-wide transport (a pool of libcurl
// handles sharing TLS sessions and DNS), the request every upstream fetch is
// built from, optional public-key pinning, and the upstream base URL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http.h"
#include "result.h"

namespace tw {

inline constexpr const char* kPinMismatch = "certificate's SPKI digest mismatch";

// Sets up the transport from -pypi and -pypi-cert-hash. Start-up calls it once
// before serving; a failure is fatal there (log the error's text, exit 1).
// Calling it again (tests) replaces the configuration and drops idle handles.
Status upstreamInit(const std::string& pypiURL, const std::string& certHashHex);

// The -pypi value as parsed by upstreamInit.
const std::string& upstreamBase();

// A GET with our User-Agent, not tied to any client request and without deadline.
struct UpstreamRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
};
UpstreamRequest agentedReq(std::string url);

// An upstream answer whose headers have arrived; the body is pulled with read.
// Destroying it closes the body (an unfinished transfer is aborted) and hands
// the handle back to the pool.
class UpstreamResponse {
 public:
  virtual ~UpstreamResponse() = default;
  virtual int status() const = 0;                     // 200, 404, ...
  virtual const std::string& statusText() const = 0;  // "404 Not Found"
  virtual const Headers& headers() const = 0;         // of the final answer
  // Up to len decoded body bytes; 0 at the end of the body.
  virtual Result<size_t> read(char* buf, size_t len) = 0;
  // The rest of the body at once: for pages and documents, read whole anyway.
  virtual Result<std::string> readAll();
};

// Sends the request and waits for the final answer's headers (redirects are
// followed up to nine times). Errors are transport errors: refused or dropped
// connections, TLS and pin failures, too many redirects, malformed URLs.
Result<std::unique_ptr<UpstreamResponse>> upstreamSend(const UpstreamRequest& req);

// RFC 3986 reference resolution; dot segments that climb above the root are
// dropped as section 5.2.4 says.
Result<std::string> resolveURL(std::string_view base, std::string_view ref);

// A link target of an upstream page: its fragment (decoded) and the URL to
// fetch (fragment removed; resolved against the upstream base unless it
// carries its own scheme and host).
struct LinkTarget {
  std::string fragment;
  std::string url;
};
Result<LinkTarget> parseLinkTarget(std::string_view href);

}  // namespace tw
