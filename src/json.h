// The package metadata document and the JSON API.
#pragma once

#include "http.h"

namespace tw {

void serveJSON(ResponseWriter& w, Request& r);

}  // namespace tw
