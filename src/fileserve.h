// The static-file responder: content type, Last-Modified, conditional
// requests and byte ranges as HTTP/1.1 defines them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "growing_file.h"
#include "http.h"

namespace tw {

// Sends the file at path (already cleaned), or the responder's own error
// answer (404 when absent or a directory, 403 when unreadable, 500 otherwise).
// cache holds fields (a strong ETag, Cache-Control) that only a found file
// carries, so that an error answer is never cached as the file.
void serveFile(ResponseWriter& w, const Request& r, const std::string& path, const Headers& cache = {});

// Sends a file that is still being written at path (whose name gives the
// content type) as it grows: 200 with the whole body whatever the request's
// preconditions and ranges, since what they would be checked against is not
// there yet; with a Content-Length of length unless it is -1.
void serveGrowingFile(ResponseWriter& w, const Request& r, const std::string& path,
                      const std::shared_ptr<GrowingFile>& file, int64_t length);

}  // namespace tw
