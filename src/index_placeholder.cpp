// Placeholder until index serving lands.
#include "hr.h"
#include "json.h"
#include "list.h"

namespace tw {

void listRoot(ResponseWriter& w, Request&) { httpError(w, "listing is not supported yet", 500); }
void serveListDir(ResponseWriter& w, Request&, PkgName, bool) {
  httpError(w, "listing is not supported yet", 500);
}
void serveJSON(ResponseWriter& w, Request&) { httpError(w, "404 page not found", 404); }
void serveHRRoot(ResponseWriter& w, Request&) { httpError(w, "listing is not supported yet", 500); }
void serveHRPkg(ResponseWriter& w, Request&) { httpError(w, "404 page not found", 404); }

}  // namespace tw
