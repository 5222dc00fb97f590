// Placeholder until uploads land.
#include "upload.h"

namespace tw {

void serveUpload(ResponseWriter& w, Request&) { httpError(w, "uploads are not supported yet", 500); }

}  // namespace tw
