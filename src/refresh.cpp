// Placeholder until upstream mirroring lands: nothing to refresh from.
#include "refresh.h"

namespace tw {

bool refreshDir(ResponseWriter& w, Request&, PkgName&, const std::string& filename) {
  if (filename.empty()) return true;
  httpError(w, "404 page not found", 404);
  return false;
}

}  // namespace tw
