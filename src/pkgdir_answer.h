// A request's side of making a package directory: the store reports what it
// did, this logs it and answers a failure.
#pragma once

#include "http.h"
#include "pkgname.h"

namespace tw {

// Makes sure pkg's directory exists below the root; on failure it has
// answered 500 and logged, and returns false.
bool ensurePkgDir(ResponseWriter& w, const Request& r, PkgName& pkg);

}  // namespace tw
