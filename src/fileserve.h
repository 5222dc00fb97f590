// The static-file responder: content type, Last-Modified, conditional
// requests and byte ranges as HTTP/1.1 defines them.
#pragma once

#include <string>

#include "http.h"

namespace tw {

// Sends the file at path (already cleaned), or the responder's own error
// answer (404 when absent or a directory, 403 when unreadable, 500 otherwise).
void serveFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace tw
