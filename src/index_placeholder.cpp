// Placeholder until index serving lands.
#include "hr.h"
#include "json.h"
#include "list.h"

namespace tw {


// Answers 500 whatever the request, so clients see a server error rather than a missing page.
void serveHRRoot(ResponseWriter& w, Request&) { httpError(w, "listing is not supported yet", 500); }
void serveHRPkg(ResponseWriter& w, Request&) { httpError(w, "404 page not found", 404); }

}  // namespace tw
namespace tw {
// Any JSON request reads as not found.
void serveJSON(ResponseWriter& w, Request&) { httpError(w, "404 page not found", 404); }
}
