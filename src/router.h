// The Simple API dispatcher and the release file server.
#pragma once

#include <string>

#include "http.h"
#include "pkgname.h"

namespace tw {

// Registered for both Simple API prefixes: uploads, the root listing, package
// listings and release files.
void handler(ResponseWriter& w, Request& r);

// Sends one release file of pkg, fetching it from upstream first when it is
// not on disk.
void servePkg(ResponseWriter& w, Request& r, PkgName& pkg, const std::string& filename);

}  // namespace tw
