// Placeholder until the file responder lands.
#include "fileserve.h"

namespace tw {

void serveFile(ResponseWriter& w, const Request&, const std::string&) {
  httpError(w, "404 page not found", 404);
}

}  // namespace tw
