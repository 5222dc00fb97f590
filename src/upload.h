// The upload endpoint for private packages (twine's multipart form).
#pragma once

#include "http.h"

namespace tw {

void serveUpload(ResponseWriter& w, Request& r);

}  // namespace tw
