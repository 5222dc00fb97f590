// The static-file responder: content type, Last-Modified, conditional
// requests and byte ranges as HTTP/1.1 defines them.
#pragma once

#include <string>

#include "http.h"

namespace tw {

// Sends the file at path (already cleaned), or the responder's own error
// answer (404 when absent or a directory, 403 when unreadable, 500 otherwise).
// cache holds fields (a strong ETag, Cache-Control) that only a found file
// carries, so that an error answer is never cached as the file.
void serveFile(ResponseWriter& w, const Request& r, const std::string& path, const Headers& cache = {});

}  // namespace tw
