#include "pkgdir_answer.h"

#include "durable.h"
#include "log.h"
#include "settings.h"

namespace tw {

bool ensurePkgDir(ResponseWriter& w, const Request& r, PkgName& pkg) {
  PkgDirStatus made = mkdirForPkg(rootPkgDir(pkg), pkg);
  if (!made.ok()) {
    TW_LOG("error", r.remoteAddr, made.failedStep, pkg, made.error);
    httpError(w, made.error.text(), 500);
    return false;
  }
  if (made.created) TW_LOG(r.remoteAddr, "mkdir", pkg);
  return true;
}

}  // namespace tw
