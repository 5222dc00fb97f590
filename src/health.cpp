#include "health.h"

#include <fcntl.h>
#include <unistd.h>

#include "metrics.h"
#include "settings.h"

namespace tw {

Status rootWritable(const std::string& root) {
  // AT_EACCESS: the rights the process acts with, which are what a write meets.
  if (::faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return sysError("root not writable: access", root);
  return {};
}

void serveHealth(ResponseWriter& w, Request&) {
  // A cached "ok" would hide a root that has since gone read-only.
  w.header().set("Cache-Control", "no-store");
  if (Status st = rootWritable(settings().root); !st) return httpError(w, st.error().text(), 503);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", "3");
  w.writeHeader(200);
  w.write("ok\n");
}

void serveMetrics(ResponseWriter& w, Request&) {
  const std::string body = metrics().render();
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", kMetricsContentType);
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace tw
